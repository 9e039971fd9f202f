#include "InferenceFlow.h"
#include "ScopedFlushDenormals.h"

#include "Window.h"

#include <plog/Log.h>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace
{
constexpr uint64_t numChannels = 2;

// Records the audio thread may queue between two of the worker's wake-ups.
constexpr size_t audioLogCapacity = 4096;

// Nothing on the real-time side wakes the worker, so it looks at the rings on its own
// this often while it waits. Far below the engine's seconds of latency.
constexpr auto pollInterval = std::chrono::milliseconds (10);

uint64_t hostSamples (double hostRate, uint64_t modelRate, uint64_t modelSamples)
{
    return static_cast<uint64_t> (hostRate / static_cast<double> (modelRate) * static_cast<double> (modelSamples));
}

constexpr uint64_t generationBits = 16;
constexpr uint64_t generationMask = (uint64_t { 1 } << generationBits) - 1;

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

// A debug record from the audio thread: queued only when the logger would keep it.
void queueDebug (RealtimeLog& log, const char* function, int line, const char* text, uint64_t value) noexcept
{
    if (RealtimeLog::wants (plog::debug))
        log.push ({ plog::debug, function, line, text, value, nullptr, 0, nullptr, 1 });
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
      inputRing (numChannels, 4 * hostSamples (hostRate, flowConfig.modelSampleRate, preProcessor->segmentLength())),
      outputRing (2 * numChannels, static_cast<uint64_t> (hostRate * 10.0)),
      inputWanted (firstCycleInput()),
      audioLog (audioLogCapacity),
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

    // What the audio thread queued after the worker's last look.
    audioLog.drain();
}

uint64_t InferenceFlow::getLatency() const noexcept
{
    return hostSamples (hostSampleRate, config.modelSampleRate, currentSegmentLength.load());
}

uint64_t InferenceFlow::firstCycleInput() const noexcept
{
    // The first segment takes cycleThreshold() model-rate samples of input (the lead-in
    // makes up the rest). Below the model rate that is fewer host samples than the
    // threshold, and below about 10.2 kHz fewer than the latency: an offline host sends
    // no more than the latency before it waits for output, so waiting for the whole
    // threshold there would wait for ever.
    const double ratio = hostSampleRate / static_cast<double> (config.modelSampleRate);
    const auto needed = static_cast<uint64_t> (std::ceil (static_cast<double> (cycleThreshold()) * ratio));
    return std::max<uint64_t> (1, std::min (cycleThreshold(), needed));
}

//==============================================================================
void InferenceFlow::sendData (Signal block)
{
    const auto n = block.shape (1);
    sendData (block.data(), block.data() + n, n, std::chrono::nanoseconds::max());
}

bool InferenceFlow::sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait)
{
    const float* rows[numChannels] = { left, right };

    if (maxWait == std::chrono::nanoseconds::zero())
    {
        // The audio thread's form: the worker finds the input on its next look.
        queueDebug (audioLog, "InferenceFlow::sendData", __LINE__, "Wait to put data in input buffer: ", n);
        if (n > inputRing.capacity() || stopRequested.load() || finished.load() || inputRing.freeRoom() < n)
            return false;

        inputRing.write (rows, n);
        queueDebug (audioLog, "InferenceFlow::sendData", __LINE__, "Put data in input buffer: ", n);
        queueDebug (audioLog, "InferenceFlow::sendData", __LINE__, "Input buffer size: ", inputRing.available());
        return true;
    }

    PLOG_DEBUG << "Wait to put data in input buffer: " << n;

    // Could never fit: refuse at once rather than wait for room that never comes.
    if (n > inputRing.capacity())
        return false;

    std::unique_lock lock (inputMutex);

    // finished without stopRequested means the worker died; queueing would only fill up.
    const bool hasRoom = waitAtMost (inputCondition, lock, maxWait, [&]
    {
        return inputRing.freeRoom() >= n || stopRequested.load() || finished.load();
    });

    if (! hasRoom || stopRequested.load() || finished.load())
        return false;

    inputRing.write (rows, n);

    PLOG_DEBUG << "Put data in input buffer: " << n;
    PLOG_DEBUG << "Input buffer size: " << inputRing.available();

    // Wake the worker only once its next segment is complete.
    if (inputRing.available() >= inputWanted.load())
        inputCondition.notify_all();
    return true;
}

//==============================================================================
bool InferenceFlow::waitForOutput (uint64_t count, std::chrono::nanoseconds maxWait)
{
    // The worker stops appending once less than one output block fits, so a larger
    // count could never be met; a queue that full is the most there can be.
    const uint64_t capacity = outputRing.capacity();
    const uint64_t maxBlock = static_cast<uint64_t> (static_cast<double> (config.fftSize) * hostSampleRate
                                                     / static_cast<double> (config.modelSampleRate)) + 1;
    count = std::max<uint64_t> (1, std::min (count, capacity - std::min (maxBlock, capacity)));

    const auto ready = [&] { return freshOutput() >= count; };
    if (ready() || maxWait == std::chrono::nanoseconds::zero())
        return ready();

    // A worker that waits for input it has not been given makes no output either: a
    // caller that sends no more before this wait ends would otherwise wait for ever.
    // Waits with a limit keep it and end only by time.
    const bool unbounded = maxWait == std::chrono::nanoseconds::max();
    // Until the worker has answered a reset, its starved flag and wish are the old stream's.
    const auto hopeless = [&]
    {
        const bool restarted = servedGeneration.load() == (resetRequest.load() & generationMask);
        return finished.load() || (unbounded && restarted && starved.load() && inputRing.available() < inputWanted.load());
    };

    std::unique_lock lock (outputMutex);
    waitAtMost (outputCondition, lock, maxWait, [&] { return ready() || hopeless(); });
    return ready();
}

bool InferenceFlow::waitForData (uint64_t count)
{
    return waitForOutput (count, std::chrono::nanoseconds::max());
}

void InferenceFlow::takeEverything (StemPair& stems)
{
    skipStaleOutput();
    const uint64_t taken = freshOutput();
    if (stems.shape (0) != 2 || stems.shape (1) != numChannels || stems.shape (2) != taken)
        stems.resize ({ 2, numChannels, taken });

    float* rows[2 * numChannels] = { stems.data(), stems.data() + taken, stems.data() + 2 * taken, stems.data() + 3 * taken };
    outputRing.read (rows, taken);
}

bool InferenceFlow::retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems)
{
    PLOG_DEBUG << "Wait to get data from output buffer: " << count;

    // Once the flow has finished, what is left is all there will be.
    if (! waitForOutput (count, maxWait) && ! (finished.load() && freshOutput() > 0))
        return false;

    takeEverything (stems);
    PLOG_DEBUG << "Get data from output buffer: " << stems.shape (2);
    PLOG_DEBUG << "Output buffer size: " << outputRing.available();
    return true;
}

xt::xarray<float> InferenceFlow::retrieveData (uint64_t count, int stem, bool all)
{
    PLOG_DEBUG << "Wait to get data from output buffer: " << count;

    uint64_t m = 0;
    const bool ready = waitForOutput (count, std::chrono::nanoseconds::max());
    skipStaleOutput();
    if (ready)
        m = all ? freshOutput() : std::min (count, freshOutput());
    else if (finished.load())
        m = freshOutput();

    const auto copyRows = [&] (float* dest, uint64_t firstRow, uint64_t rowCount)
    {
        for (uint64_t r = 0; r < rowCount; ++r)
            outputRing.peek (firstRow + r, dest + r * m, m);
    };

    xt::xarray<float> result;
    switch (stem)
    {
        case vocalStem:
        case instrumentalStem:
            result = xt::xarray<float>::from_shape ({ numChannels, m });
            copyRows (result.data(), static_cast<uint64_t> (stem) * numChannels, numChannels);
            break;
        case bothStems:
            result = xt::xarray<float>::from_shape ({ 2, numChannels, m });
            copyRows (result.data(), 0, 2 * numChannels);
            break;
        default:
            result = xt::xarray<float>::from_shape ({ 0 });
            break;
    }
    // Both stems always move together.
    outputRing.discard (m);

    PLOG_DEBUG << "Get data from output buffer: " << m;
    PLOG_DEBUG << "Output buffer size: " << outputRing.available();
    return result;
}

uint64_t InferenceFlow::retrieveData (int stem, float* left, float* right, uint64_t n) noexcept
{
    queueDebug (audioLog, "InferenceFlow::retrieveData", __LINE__, "Wait to get data from output buffer: ", n);
    if (stem != vocalStem && stem != instrumentalStem)
        return 0;

    skipStaleOutput();
    const uint64_t m = std::min (n, freshOutput());
    if (m > 0)
    {
        const auto row = static_cast<uint64_t> (stem) * numChannels;
        if (left != nullptr)
            outputRing.peek (row, left, m);
        if (right != nullptr)
            outputRing.peek (row + 1, right, m);
        outputRing.discard (m);
    }

    queueDebug (audioLog, "InferenceFlow::retrieveData", __LINE__, "Get data from output buffer: ", m);
    queueDebug (audioLog, "InferenceFlow::retrieveData", __LINE__, "Output buffer size: ", outputRing.available());
    return m;
}

uint64_t InferenceFlow::retrieveData (float* const* rows, uint64_t n) noexcept
{
    skipStaleOutput();
    const uint64_t m = std::min (n, freshOutput());
    if (m > 0)
        outputRing.read (rows, m);
    return m;
}

uint64_t InferenceFlow::discardData (uint64_t n) noexcept
{
    skipStaleOutput();
    const uint64_t m = std::min (n, freshOutput());
    outputRing.discard (m);
    return m;
}

//==============================================================================
// Reset: the audio thread publishes where the new stream starts in the input ring; the
// worker drops what lies before, restarts its pipeline and publishes where its fresh
// output starts in the output ring. Until then the reading side sees no output, and
// afterwards it skips whatever lies before that point.

void InferenceFlow::requestReset() noexcept
{
    const uint64_t generation = (resetRequest.load (std::memory_order_relaxed) + 1) & generationMask;
    resetRequest.store ((inputRing.writtenCount() << generationBits) | generation, std::memory_order_release);
}

bool InferenceFlow::resetPending() const noexcept
{
    return (resetRequest.load (std::memory_order_acquire) & generationMask) != handledGeneration;
}

uint64_t InferenceFlow::freshOutput() const noexcept
{
    if (servedGeneration.load (std::memory_order_acquire) != (resetRequest.load (std::memory_order_relaxed) & generationMask))
        return 0;
    const uint64_t start = outputStart.load (std::memory_order_acquire);
    const uint64_t read = outputRing.readCount();
    const uint64_t written = outputRing.writtenCount();
    return written - std::max (read, start);
}

void InferenceFlow::skipStaleOutput() noexcept
{
    if (servedGeneration.load (std::memory_order_acquire) != (resetRequest.load (std::memory_order_relaxed) & generationMask))
        return;
    const uint64_t start = outputStart.load (std::memory_order_acquire);
    const uint64_t read = outputRing.readCount();
    if (start > read)
        outputRing.discard (start - read);
}

void InferenceFlow::restartPipeline (uint64_t request)
{
    const uint64_t inputMark = request >> generationBits;
    const uint64_t read = inputRing.readCount();
    if (inputMark > read)
        inputRing.discard (inputMark - read);

    (void) modelFifo.takeAll();
    padFirstChunk = true;
    leadInSource = Signal();
    firstSegment = true;
    preProcessor->reset();
    postProcessor->reset();
    inputResampler.reset();
    vocalResampler.reset();
    instrumentalResampler.reset();
    currentSegmentLength.store (preProcessor->segmentLength());
    inputWanted.store (firstCycleInput());
    handledGeneration = request & generationMask;
    PLOG_DEBUG << "[WORKER] Restarted for a new stream at input " << inputMark;

    {
        std::lock_guard lock (outputMutex);
        outputStart.store (outputRing.writtenCount(), std::memory_order_release);
        servedGeneration.store (handledGeneration, std::memory_order_release);
    }
    outputCondition.notify_all();
    {
        std::lock_guard lock (inputMutex);
    }
    inputCondition.notify_all();
}

std::vector<InferenceFlow::MemorySpan> InferenceFlow::realtimeMemory() const
{
    return { { this, sizeof (*this) },
             { inputRing.storage(), inputRing.storageBytes() },
             { outputRing.storage(), outputRing.storageBytes() },
             { audioLog.storage(), audioLog.storageBytes() } };
}

//==============================================================================
void InferenceFlow::setStarved (bool isStarved)
{
    {
        std::lock_guard lock (outputMutex);
        starved.store (isStarved);
    }
    outputCondition.notify_all();
}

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

void InferenceFlow::waitForInput()
{
    const auto enough = [&]
    {
        const uint64_t fill = inputRing.available();
        return (fill != 0 && fill >= inputWanted.load()) || stopRequested.load() || resetPending();
    };

    if (enough())
        return;

    setStarved (true);
    for (;;)
    {
        audioLog.drain();
        std::unique_lock lock (inputMutex);
        if (inputCondition.wait_for (lock, pollInterval, enough))
            break;
    }
    setStarved (false);
}

Signal InferenceFlow::takeInput()
{
    std::lock_guard lock (inputMutex);

    // The lead-in still to come needs room too, or the first chunk could overflow; so
    // does what the converter gives beyond this chunk's share (it hands out its filtered
    // blocks in steps of its own).
    const double ratio = hostSampleRate / static_cast<double> (config.modelSampleRate);
    const uint64_t converterBurst = inputResampler.isPassthrough() ? 0 : 2 * config.fftSize;
    const uint64_t reserved = (padFirstChunk ? config.fftSize : 0) + converterBurst;
    const uint64_t free = modelFifo.freeRoom();
    const uint64_t room = free > reserved ? free - reserved : 0;
    const auto k = static_cast<uint64_t> (std::min (static_cast<double> (room) * ratio, static_cast<double> (inputRing.available())));

    // k = 0 (model-rate queue full) takes nothing; this cycle's segments drain the queue.
    Signal chunk (Signal::shape_type { numChannels, k });
    float* rows[numChannels] = { chunk.data(), chunk.data() + k };
    inputRing.read (rows, k);

    // A sender waiting for room may go on.
    inputCondition.notify_all();
    return chunk;
}

void InferenceFlow::appendToModelFifo (Signal modelRate, bool inputDone)
{
    const uint64_t leadIn = config.fftSize;

    if (! padFirstChunk)
    {
        if (modelRate.shape (1) > modelFifo.freeRoom())
            PLOG_ERROR << "[WORKER] Model-rate queue overflow: " << modelRate.shape (1) - modelFifo.freeRoom() << " samples lost";
        modelFifo.append (modelRate);
        return;
    }

    // The lead-in mirrors the stream's first samples, gathered first however the input
    // arrived, so that a stream gives the same output whatever its first chunk was.
    leadInSource = leadInSource.shape (1) == 0 ? std::move (modelRate) : Signal (xt::concatenate (xt::xtuple (leadInSource, modelRate), 1));
    const uint64_t n = leadInSource.shape (1);
    if (n <= leadIn && ! inputDone)
        return;
    if (n == 0)
        return;

    // Mirror of samples fftSize ... 1 in front of the stream. A stream too short for that
    // (only when input ends early at teardown) mirrors what it has and fills the rest
    // with silence, so the lead-in keeps its length and the alignment.
    Signal mirrored (Signal::shape_type { numChannels, leadIn });
    for (uint64_t c = 0; c < numChannels; ++c)
        for (uint64_t j = 0; j < leadIn; ++j)
        {
            const uint64_t source = leadIn - j;
            mirrored (c, j) = source < n ? leadInSource (c, source) : 0.0f;
        }

    modelFifo.append (mirrored);
    modelFifo.append (leadInSource);
    leadInSource = Signal();
    padFirstChunk = false;
}

void InferenceFlow::workFunction()
{
    // Nothing may leave the thread body (that would terminate the host). A failure ends
    // the worker as if the stream had finished, so every waiter wakes up.
    const ScopedFlushDenormals flushDenormals;
    try
    {
        const double ratio = hostSampleRate / static_cast<double> (config.modelSampleRate);
        const uint64_t fftSize = config.fftSize;
        const uint64_t hopSize = config.hopSize;

        // Segments start at fixed stream positions: a cycle's worth of new hops plus the
        // overlap, however the input happened to arrive. A model that looks ahead then
        // sees the same windows in every run, so renders repeat exactly.
        const uint64_t segmentSize = cycleThreshold() + fftSize;

        while (! finished.load())
        {
            PLOG_INFO << "Start cycle";
            PLOG_INFO << "[WORKER] Wait for input data";
            waitForInput();

            if (resetPending())
            {
                restartPipeline (resetRequest.load (std::memory_order_acquire));
                continue;
            }

            if (stopRequested.load())
            {
                PLOG_INFO << "Input finished: input length: " << inputRing.available();
            }

            const uint64_t chunkStart = inputRing.readCount();
            Signal chunk = takeInput();
            PLOG_INFO << "[WORKER] Get input data: " << chunk.shape (1);

            // A reset that came while taking: only the input from its mark on belongs to
            // the new stream.
            if (resetPending())
            {
                const uint64_t request = resetRequest.load (std::memory_order_acquire);
                const uint64_t mark = request >> generationBits;
                const uint64_t length = chunk.shape (1);
                const uint64_t keepFrom = std::min (length, mark > chunkStart ? mark - chunkStart : 0);
                restartPipeline (request);
                if (keepFrom > 0)
                    chunk = Signal (xt::view (chunk, xt::all(), xt::range (keepFrom, length)));
            }
            const bool inputDone = inputRing.available() == 0 && stopRequested.load();

            if (chunk.shape (1) > 0 || (inputDone && padFirstChunk))
                appendToModelFifo (inputResampler.isPassthrough() ? std::move (chunk) : inputResampler.resample (chunk), inputDone);

            // Whole segments are all processed now; the rest waits for more input unless
            // the input has ended.
            while (! finished.load() && ! resetPending())
            {
                const uint64_t fill = modelFifo.fill();
                if (fill < segmentSize && ! inputDone)
                {
                    // The converter holds a few samples back, so this may take one more small wait.
                    const auto missing = static_cast<uint64_t> (std::ceil (static_cast<double> (segmentSize - fill) * ratio));
                    inputWanted.store (std::max<uint64_t> (missing, 1));
                    break;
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
            audioLog.drain();
        }
    }
    // The worker never comes back: what it queued is all the output there will be.
    catch (const ModelRunFailed&)
    {
        // The backend has logged the cause as an error.
        PLOG_WARNING << "[WORKER] Worker stopped: the model run failed";
        failed.store (true, std::memory_order_release);
        markFinished();
    }
    catch (const std::exception& e)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an error: " << e.what();
        failed.store (true, std::memory_order_release);
        markFinished();
    }
    catch (...)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an unknown error";
        failed.store (true, std::memory_order_release);
        markFinished();
    }
}

bool InferenceFlow::queueOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns)
{
    // The audio thread makes room without telling anyone, so look again every pollInterval.
    // A reset makes this output stale: the cycle is abandoned.
    while (outputRing.freeRoom() < columns && ! finished.load() && ! resetPending())
    {
        audioLog.drain();
        std::unique_lock lock (outputMutex);
        outputCondition.wait_for (lock, pollInterval, [&] { return outputRing.freeRoom() >= columns || finished.load() || resetPending(); });
    }

    if (finished.load() || resetPending())
        return false;

    const float* rows[2 * numChannels] = { vocal.data(), vocal.data() + vocal.shape (1),
                                           instrumental.data(), instrumental.data() + instrumental.shape (1) };
    outputRing.write (rows, columns);

    // Through the mutex, so that an offline reader between its check and its sleep
    // cannot miss the notification.
    {
        std::lock_guard lock (outputMutex);
    }
    outputCondition.notify_all();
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

        const Signal* vocalOut = &vocalBlock;
        const Signal* instrumentalOut = &instrumentalBlock;
        uint64_t columns = blockLength;
        Signal vocalResampled, instrumentalResampled;
        if (! vocalResampler.isPassthrough())
        {
            Signal vocalShort, instrumentalShort;
            if (blockLength < fftSize)
            {
                vocalShort = xt::view (vocalBlock, xt::all(), xt::range (0, blockLength));
                instrumentalShort = xt::view (instrumentalBlock, xt::all(), xt::range (0, blockLength));
            }
            vocalResampled = vocalResampler.resample (blockLength < fftSize ? vocalShort : vocalBlock);
            instrumentalResampled = instrumentalResampler.resample (blockLength < fftSize ? instrumentalShort : instrumentalBlock);
            vocalOut = &vocalResampled;
            instrumentalOut = &instrumentalResampled;
            columns = std::min (vocalResampled.shape (1), instrumentalResampled.shape (1));
        }

        if (! queueOutput (*vocalOut, *instrumentalOut, columns))
            return total;
        total += columns;

        PLOG_DEBUG << "[WORKER] Add output data: vocal " << columns << " instr " << columns;
        PLOG_DEBUG << "[WORKER] Output buffer size: " << outputRing.available();
    }

    return total;
}
