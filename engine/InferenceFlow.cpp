#include "InferenceFlow.h"
#include "ScopedFlushDenormals.h"

#include "Window.h"

#include <plog/Log.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace
{
constexpr uint64_t numChannels = 2;

uint64_t hostSamples (double hostRate, uint64_t modelRate, uint64_t modelSamples)
{
    return static_cast<uint64_t> (hostRate / static_cast<double> (modelRate) * static_cast<double> (modelSamples));
}

// nanoseconds::max() means no limit; wait_for would overflow the clock with it.
template <typename Predicate>
bool waitAtMost (std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::nanoseconds maxWait, Predicate predicate)
{
    if (maxWait == std::chrono::nanoseconds::max())
    {
        condition.wait (lock, predicate);
        return true;
    }
    return condition.wait_for (lock, maxWait, predicate);
}
}

InferenceFlow::InferenceFlow (const FlowConfig& flowConfig, double hostRate, std::shared_ptr<IInference> inference)
    : InferenceFlow (flowConfig, hostRate, std::move (inference),
                     makeWindow (WindowType::Blackman, static_cast<int32_t> (flowConfig.fftSize)))
{
}

InferenceFlow::InferenceFlow (const FlowConfig& flowConfig, double hostRate, std::shared_ptr<IInference> inference,
                              const std::vector<float>& window)
    : config (flowConfig),
      hostSampleRate (hostRate),
      inputResampler (numChannels, hostRate, static_cast<double> (flowConfig.modelSampleRate)),
      vocalResampler (numChannels, static_cast<double> (flowConfig.modelSampleRate), hostRate),
      instrumentalResampler (numChannels, static_cast<double> (flowConfig.modelSampleRate), hostRate),
      preProcessor (std::make_unique<PreProcessor> (numChannels, flowConfig.fftSize, flowConfig.hopSize, window,
                                                    std::move (inference), flowConfig.numFrames, true)),
      postProcessor (std::make_unique<PostProcessor> (numChannels, flowConfig.fftSize, flowConfig.hopSize, window)),
      currentSegmentLength (preProcessor->segmentLength()),
      inputFifo (numChannels, 4 * hostSamples (hostRate, flowConfig.modelSampleRate, preProcessor->segmentLength())),
      inputWanted (cycleThreshold()),
      vocalFifo (numChannels, static_cast<uint64_t> (hostRate * 10.0)),
      instrumentalFifo (numChannels, static_cast<uint64_t> (hostRate * 10.0)),
      modelFifo (numChannels, flowConfig.modelSampleRate * 10),
      vocalBlock (Signal::shape_type { numChannels, flowConfig.fftSize }),
      instrumentalBlock (Signal::shape_type { numChannels, flowConfig.fftSize }),
      worker ([this] { workFunction(); })
{
}

InferenceFlow::~InferenceFlow()
{
    // Each flag is set under the mutex its waiters hold, so no thread can check its
    // predicate, miss the change and then sleep through the notification.
    {
        std::lock_guard lock (inputMutex);
        stopRequested.exchange (true);
    }
    {
        std::lock_guard lock (outputMutex);
        finished.exchange (true);
    }

    if (worker.joinable())
    {
        inputCondition.notify_all();
        outputCondition.notify_all();
        worker.join();
    }
}

uint64_t InferenceFlow::getLatency() const noexcept
{
    return hostSamples (hostSampleRate, config.modelSampleRate, currentSegmentLength.load());
}

//==============================================================================
void InferenceFlow::sendData (Signal block)
{
    const auto n = block.shape (1);
    sendData (block.data(), block.data() + n, n, std::chrono::nanoseconds::max());
}

bool InferenceFlow::sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait)
{
    PLOG_DEBUG << "Wait to put data in input buffer: " << n;

    std::unique_lock lock (inputMutex);

    // Could never fit: refuse at once rather than wait for room that never comes.
    if (n > inputFifo.capacity())
        return false;

    // finished without stopRequested means the worker died; queueing would only fill up.
    const bool hasRoom = waitAtMost (inputCondition, lock, maxWait, [&]
    {
        return inputFifo.freeRoom() >= n || stopRequested.load() || finished.load();
    });

    if (! hasRoom || stopRequested.load() || finished.load())
        return false;

    const float* rows[numChannels] = { left, right };
    inputFifo.append (rows, n);

    PLOG_DEBUG << "Put data in input buffer: " << n;
    PLOG_DEBUG << "Input buffer size: " << inputFifo.fill();

    // Only the worker waits here for data, and only for what completes its next segment:
    // waking it for every block would cost the audio thread a system call per block.
    if (inputFifo.fill() >= inputWanted)
        inputCondition.notify_one();
    return true;
}

//==============================================================================
bool InferenceFlow::takeOutput (uint64_t count, bool all, std::chrono::nanoseconds maxWait, StemPair& stems)
{
    PLOG_DEBUG << "Wait to get data from output buffer: " << count;

    uint64_t taken = 0;
    {
        std::unique_lock lock (outputMutex);

        // The worker stops appending once less than one output block fits, so a larger
        // count could never be met; a queue that full is the most there can be.
        const uint64_t maxBlock = static_cast<uint64_t> (static_cast<double> (config.fftSize) * hostSampleRate
                                                         / static_cast<double> (config.modelSampleRate)) + 1;
        count = std::min (count, vocalFifo.capacity() - std::min (maxBlock, vocalFifo.capacity()));

        const bool ready = waitAtMost (outputCondition, lock, maxWait, [&]
        {
            return (vocalFifo.fill() != 0 && vocalFifo.fill() >= count) || finished.load();
        });

        if (! ready)
            return false;

        if (finished.load())
        {
            if (vocalFifo.fill() == 0)
                return false;
            count = vocalFifo.fill();
        }

        uint64_t n = all ? 0 : count;
        if (n == 0 && vocalFifo.fill() != instrumentalFifo.fill())
        {
            PLOG_ERROR << "Sizes for output stems should be the same: " << vocalFifo.fill() << " vs " << instrumentalFifo.fill();
            n = std::min (vocalFifo.fill(), instrumentalFifo.fill());
        }

        taken = n == 0 ? vocalFifo.fill() : n;
        if (stems.shape (0) != 2 || stems.shape (1) != numChannels || stems.shape (2) != taken)
            stems.resize ({ 2, numChannels, taken });

        float* vocalRows[numChannels] = { stems.data(), stems.data() + taken };
        float* instrumentalRows[numChannels] = { stems.data() + 2 * taken, stems.data() + 3 * taken };
        if (taken > 0)
        {
            vocalFifo.takeInto (taken, 0, vocalRows);
            instrumentalFifo.takeInto (taken, 0, instrumentalRows);
        }

        PLOG_DEBUG << "Get data from output buffer: " << taken;
        PLOG_DEBUG << "Output buffer size: " << vocalFifo.fill();
    }

    // Lets a worker that waits for room go on.
    outputCondition.notify_one();
    return true;
}

bool InferenceFlow::retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems)
{
    return takeOutput (count, true, maxWait, stems);
}

xt::xarray<float> InferenceFlow::retrieveData (uint64_t count, int stem, bool all)
{
    StemPair stems;
    const bool gotData = takeOutput (count, all, std::chrono::nanoseconds::max(), stems);
    const auto m = gotData ? stems.shape (2) : 0;

    switch (stem)
    {
        case vocalStem:
        case instrumentalStem:
        {
            xt::xarray<float> result = xt::xarray<float>::from_shape ({ numChannels, m });
            if (m > 0)
                std::memcpy (result.data(), stems.data() + static_cast<uint64_t> (stem) * numChannels * m, numChannels * m * sizeof (float));
            return result;
        }
        case bothStems:
        {
            xt::xarray<float> result = xt::xarray<float>::from_shape ({ 2, numChannels, m });
            if (m > 0)
                std::memcpy (result.data(), stems.data(), 2 * numChannels * m * sizeof (float));
            return result;
        }
        default:
            return xt::xarray<float>::from_shape ({ 0 });
    }
}

uint64_t InferenceFlow::outputAvailable()
{
    std::lock_guard lock (outputMutex);
    return vocalFifo.fill();
}

//==============================================================================
void InferenceFlow::markFinished()
{
    {
        std::lock_guard lock (outputMutex);
        finished.exchange (true);
    }
    // Passing through inputMutex orders the flag before any sender's next predicate check.
    {
        std::lock_guard lock (inputMutex);
    }
    outputCondition.notify_all();
    inputCondition.notify_all();
}

void InferenceFlow::workFunction()
{
    // Nothing may leave the thread body (that would terminate the host). A failure ends
    // the worker as if the stream had finished, so every waiter wakes up.
    const ScopedFlushDenormals flushDenormals;
    try
    {
        while (! finished.load())
            runCycle();
    }
    catch (const std::exception& e)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an error: " << e.what();
        markFinished();
    }
    catch (...)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an unknown error";
        markFinished();
    }
}

void InferenceFlow::appendToModelFifo (Signal modelRate)
{
    const uint64_t n = modelRate.shape (1);
    const uint64_t leadIn = config.fftSize;

    if (padFirstChunk && n > 0)
    {
        // Mirror of samples fftSize ... 1 in front of the stream. A first chunk too short
        // for that (only when input ends early at teardown) mirrors what it has and
        // fills the rest with silence, so the lead-in keeps its length and the alignment.
        Signal mirrored (Signal::shape_type { numChannels, leadIn });
        for (uint64_t c = 0; c < numChannels; ++c)
            for (uint64_t j = 0; j < leadIn; ++j)
            {
                const uint64_t source = leadIn - j;
                mirrored (c, j) = source < n ? modelRate (c, source) : 0.0f;
            }

        modelFifo.append (mirrored);
        padFirstChunk = false;
    }

    modelFifo.append (modelRate);
}

void InferenceFlow::runCycle()
{
    const double ratio = hostSampleRate / static_cast<double> (config.modelSampleRate);
    const uint64_t fftSize = config.fftSize;
    const uint64_t hopSize = config.hopSize;

    PLOG_INFO << "Start cycle";
    PLOG_INFO << "[WORKER] Wait for input data";

    Signal chunk;
    bool inputDone = false;
    {
        std::unique_lock lock (inputMutex);
        inputCondition.wait (lock, [&]
        {
            return (inputFifo.fill() != 0 && inputFifo.fill() >= inputWanted) || stopRequested.load();
        });

        if (stopRequested.load())
        {
            PLOG_INFO << "Input finished: input length: " << inputFifo.fill();
        }

        // The lead-in still to come needs room too, or the first chunk could overflow.
        const uint64_t reserved = padFirstChunk ? fftSize : 0;
        const uint64_t free = modelFifo.freeRoom();
        const uint64_t room = free > reserved ? free - reserved : 0;
        const auto k = static_cast<uint64_t> (std::min (static_cast<double> (room) * ratio, static_cast<double> (inputFifo.fill())));

        // k = 0 (model-rate queue full) takes nothing: take (0) would mean "everything".
        // This cycle's segment then drains the queue.
        chunk = k > 0 ? inputFifo.take (k, 0) : Signal (Signal::shape_type { numChannels, 0 });
        PLOG_INFO << "[WORKER] Get input data: " << chunk.shape (1);

        inputDone = inputFifo.fill() == 0 && stopRequested.load();
        inputCondition.notify_one();
    }

    if (chunk.shape (1) > 0)
        appendToModelFifo (inputResampler.isPassthrough() ? std::move (chunk) : inputResampler.resample (chunk));

    // Segments start at fixed stream positions: a cycle's worth of new hops plus the
    // overlap, however the input happened to arrive. A model that looks ahead then sees
    // the same windows in every run, so renders repeat exactly. Whole segments are all
    // processed now; the rest waits for more input unless the input has ended.
    const uint64_t segmentSize = cycleThreshold() + fftSize;
    while (! finished.load())
    {
        const uint64_t fill = modelFifo.fill();
        if (fill < segmentSize && ! inputDone)
        {
            // The converter holds a few samples back, so this may take one more small wait.
            const auto missing = static_cast<uint64_t> (std::ceil (static_cast<double> (segmentSize - fill) * ratio));
            std::lock_guard lock (inputMutex);
            inputWanted = std::max<uint64_t> (missing, 1);
            return;
        }

        Signal segment;
        bool last = false;
        if (inputDone && fill <= segmentSize)
        {
            segment = modelFifo.takeAll();
            last = true;
        }
        else
        {
            segment = modelFifo.take (segmentSize, fftSize);
        }

        PLOG_INFO << "[WORKER] Run preprocessing on data: " << segment.shape (1);

        // After the first segment the first hop was already framed with the previous one.
        const Signal modelOutput = preProcessor->put (segment, firstSegment ? 0 : hopSize, last);
        currentSegmentLength.store (preProcessor->segmentLength());

        const uint64_t total = postProcessData (modelOutput, segment);
        PLOG_INFO << "Finish cycle: input " << segment.shape (1) << " / output " << total;

        if (last)
            markFinished();
    }
}

bool InferenceFlow::appendOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns)
{
    std::unique_lock lock (outputMutex);
    outputCondition.wait (lock, [&] { return vocalFifo.freeRoom() >= columns || finished.load(); });

    if (finished.load())
        return false;

    const float* vocalRows[numChannels] = { vocal.data(), vocal.data() + vocal.shape (1) };
    const float* instrumentalRows[numChannels] = { instrumental.data(), instrumental.data() + instrumental.shape (1) };
    vocalFifo.append (vocalRows, columns);
    instrumentalFifo.append (instrumentalRows, columns);

    PLOG_DEBUG << "[WORKER] Add output data: vocal " << columns << " instr " << columns;
    PLOG_DEBUG << "[WORKER] Output buffer size: " << vocalFifo.fill();

    outputCondition.notify_one();
    return true;
}

uint64_t InferenceFlow::postProcessData (const Signal& modelOutput, const Signal& segment)
{
    const uint64_t fftSize = config.fftSize;
    const uint64_t f = modelOutput.shape (1);
    const uint64_t segmentLength = segment.shape (1);

    PLOG_INFO << "[WORKER] Run postprocessing on data: " << f;

    uint64_t w = 0, e = 0, total = 0;

    for (uint64_t l = 0; l < f; l += fftSize)
    {
        postProcessor->process (modelOutput, l, hop);
        const uint64_t len = hop.shape (1);

        // Frame j's hop lines up with the segment's columns j * hopSize onwards.
        for (uint64_t c = 0; c < numChannels; ++c)
        {
            const double* piece = hop.data() + c * len;
            const float* mixture = segment.data() + c * segmentLength;
            float* vocal = vocalBlock.data() + c * fftSize + w;
            float* instrumental = instrumentalBlock.data() + c * fftSize + w;
            for (uint64_t i = 0; i < len; ++i)
            {
                const double mix = e + i < segmentLength ? static_cast<double> (mixture[e + i]) : 0.0;
                vocal[i] = static_cast<float> (piece[i]);
                instrumental[i] = static_cast<float> (mix - piece[i]);
            }
        }
        e += len;
        w += len;

        if (w != fftSize && l + fftSize < f)
            continue;

        const uint64_t blockLength = std::min (w, fftSize);
        w = 0;

        // The first block belongs to the mirrored lead-in.
        if (firstSegment)
        {
            firstSegment = false;
            continue;
        }

        if (vocalResampler.isPassthrough())
        {
            if (! appendOutput (vocalBlock, instrumentalBlock, blockLength))
                return total;
            total += blockLength;
            continue;
        }

        const Signal* vocalIn = &vocalBlock;
        const Signal* instrumentalIn = &instrumentalBlock;
        Signal vocalShort, instrumentalShort;
        if (blockLength < fftSize)
        {
            vocalShort = xt::view (vocalBlock, xt::all(), xt::range (0, blockLength));
            instrumentalShort = xt::view (instrumentalBlock, xt::all(), xt::range (0, blockLength));
            vocalIn = &vocalShort;
            instrumentalIn = &instrumentalShort;
        }

        const Signal vocalOut = vocalResampler.resample (*vocalIn);
        const Signal instrumentalOut = instrumentalResampler.resample (*instrumentalIn);
        const uint64_t columns = std::min (vocalOut.shape (1), instrumentalOut.shape (1));

        if (! appendOutput (vocalOut, instrumentalOut, columns))
            return total;
        total += columns;
    }

    return total;
}
