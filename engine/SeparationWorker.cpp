#include "SeparationWorker.h"
#include "ScopedFlushDenormals.h"

#include "Window.h"

#include <plog/Log.h>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace
{
constexpr uint64_t numChannels = 2;

// Nothing on the real-time side wakes the worker, so it looks at the rings on its own
// this often while it waits. Far below the engine's seconds of latency.
constexpr auto pollInterval = std::chrono::milliseconds (10);

uint64_t hostSamples (double hostRate, uint64_t modelRate, uint64_t modelSamples)
{
    return static_cast<uint64_t> (hostRate / static_cast<double> (modelRate) * static_cast<double> (modelSamples));
}
}

SeparationWorker::SeparationWorker (const FlowConfig& flowConfig, double hostRate, std::shared_ptr<IInference> inference,
                                    StreamQueues& shared, QueueConditions& waits)
    : SeparationWorker (flowConfig, hostRate, std::move (inference), shared, waits,
                        makeWindow (WindowType::Blackman, static_cast<int32_t> (flowConfig.fftSize)))
{
}

SeparationWorker::SeparationWorker (const FlowConfig& flowConfig, double hostRate, std::shared_ptr<IInference> inference,
                                    StreamQueues& shared, QueueConditions& waits, const std::vector<float>& window)
    : config (flowConfig),
      hostSampleRate (hostRate),
      queues (shared),
      conditions (waits),
      inputResampler (numChannels, hostRate, static_cast<double> (flowConfig.modelSampleRate)),
      vocalResampler (numChannels, static_cast<double> (flowConfig.modelSampleRate), hostRate),
      instrumentalResampler (numChannels, static_cast<double> (flowConfig.modelSampleRate), hostRate),
      preProcessor (std::make_unique<PreProcessor> (numChannels, flowConfig.fftSize, flowConfig.hopSize, window,
                                                    std::move (inference), flowConfig.numFrames, true)),
      postProcessor (std::make_unique<PostProcessor> (numChannels, flowConfig.fftSize, flowConfig.hopSize, window)),
      currentSegmentLength (preProcessor->segmentLength()),
      modelFifo (numChannels, flowConfig.modelSampleRate * 10),
      vocalBlock (Signal::shape_type { numChannels, flowConfig.fftSize }),
      instrumentalBlock (Signal::shape_type { numChannels, flowConfig.fftSize }),
      worker ([this] { workFunction(); })
{
}

SeparationWorker::~SeparationWorker()
{
    // Each flag is set under the mutex its waiters hold, so no thread can check its
    // predicate, miss the change and then sleep through the notification.
    {
        std::lock_guard lock (conditions.inputMutex);
        queues.stopRequested.exchange (true);
    }
    {
        std::lock_guard lock (conditions.outputMutex);
        queues.finished.exchange (true);
    }

    if (worker.joinable())
    {
        conditions.inputCondition.notify_all();
        conditions.outputCondition.notify_all();
        worker.join();
    }

    // What the audio thread queued after the worker's last look.
    queues.audioLog.drain();
}

uint64_t SeparationWorker::inputQueueSize (const FlowConfig& flowConfig, double hostRate) noexcept
{
    const uint64_t segment = PreProcessor::segmentLengthFor (flowConfig.fftSize, flowConfig.hopSize, flowConfig.numFrames);
    return 4 * hostSamples (hostRate, flowConfig.modelSampleRate, segment);
}

uint64_t SeparationWorker::outputQueueSize (double hostRate) noexcept
{
    return static_cast<uint64_t> (hostRate * 10.0);
}

uint64_t SeparationWorker::largestOutputBlock (const FlowConfig& flowConfig, double hostRate) noexcept
{
    return static_cast<uint64_t> (static_cast<double> (flowConfig.fftSize) * hostRate
                                  / static_cast<double> (flowConfig.modelSampleRate)) + 1;
}

uint64_t SeparationWorker::getLatency() const noexcept
{
    return hostSamples (hostSampleRate, config.modelSampleRate, currentSegmentLength.load());
}

uint64_t SeparationWorker::firstCycleInput (const FlowConfig& flowConfig, double hostRate) noexcept
{
    // The first segment takes cycleThreshold model-rate samples of input (the lead-in
    // makes up the rest). Below the model rate that is fewer host samples than the
    // threshold, and below about 10.2 kHz fewer than the latency: an offline host sends
    // no more than the latency before it waits for output, so waiting for the whole
    // threshold there would wait for ever.
    const double ratio = hostRate / static_cast<double> (flowConfig.modelSampleRate);
    const uint64_t threshold = cycleThreshold (flowConfig);
    const auto needed = static_cast<uint64_t> (std::ceil (static_cast<double> (threshold) * ratio));
    return std::max<uint64_t> (1, std::min (threshold, needed));
}

//==============================================================================
// Reset: the audio thread publishes where the new stream starts in the input ring; the
// worker drops what lies before, restarts its pipeline and publishes where its fresh
// output starts in the output ring.

bool SeparationWorker::resetPending() const noexcept
{
    return StreamQueues::generationOf (queues.resetRequest.load (std::memory_order_acquire)) != handledGeneration;
}

void SeparationWorker::restartPipeline (uint64_t request)
{
    auto& inputRing = queues.inputRing;
    const uint64_t inputMark = StreamQueues::inputMarkOf (request);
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
    queues.inputWanted.store (firstCycleInput (config, hostSampleRate));
    handledGeneration = StreamQueues::generationOf (request);
    PLOG_DEBUG << "[WORKER] Restarted for a new stream at input " << inputMark;

    {
        std::lock_guard lock (conditions.outputMutex);
        queues.outputStart.store (queues.outputRing.writtenCount(), std::memory_order_release);
        queues.servedGeneration.store (handledGeneration, std::memory_order_release);
    }
    conditions.outputCondition.notify_all();
    {
        std::lock_guard lock (conditions.inputMutex);
    }
    conditions.inputCondition.notify_all();
}

//==============================================================================
void SeparationWorker::setStarved (bool isStarved)
{
    {
        std::lock_guard lock (conditions.outputMutex);
        queues.starved.store (isStarved);
    }
    conditions.outputCondition.notify_all();
}

void SeparationWorker::markFinished()
{
    {
        std::lock_guard lock (conditions.outputMutex);
        queues.finished.exchange (true);
    }
    // Passing through inputMutex orders the flag before any sender's next predicate check.
    {
        std::lock_guard lock (conditions.inputMutex);
    }
    conditions.outputCondition.notify_all();
    conditions.inputCondition.notify_all();
}

void SeparationWorker::waitForInput()
{
    const auto enough = [&]
    {
        const uint64_t fill = queues.inputRing.available();
        return (fill != 0 && fill >= queues.inputWanted.load()) || queues.stopRequested.load() || resetPending();
    };

    if (enough())
        return;

    setStarved (true);
    for (;;)
    {
        queues.audioLog.drain();
        std::unique_lock lock (conditions.inputMutex);
        if (conditions.inputCondition.wait_for (lock, pollInterval, enough))
            break;
    }
    setStarved (false);
}

Signal SeparationWorker::takeInput()
{
    std::lock_guard lock (conditions.inputMutex);

    // The lead-in still to come needs room too, or the first chunk could overflow; so
    // does what the converter gives beyond this chunk's share (it hands out its filtered
    // blocks in steps of its own).
    const double ratio = hostSampleRate / static_cast<double> (config.modelSampleRate);
    const uint64_t converterBurst = inputResampler.isPassthrough() ? 0 : 2 * config.fftSize;
    const uint64_t reserved = (padFirstChunk ? config.fftSize : 0) + converterBurst;
    const uint64_t free = modelFifo.freeRoom();
    const uint64_t room = free > reserved ? free - reserved : 0;
    const auto k = static_cast<uint64_t> (std::min (static_cast<double> (room) * ratio, static_cast<double> (queues.inputRing.available())));

    // k = 0 (model-rate queue full) takes nothing; this cycle's segments drain the queue.
    Signal chunk (Signal::shape_type { numChannels, k });
    float* rows[numChannels] = { chunk.data(), chunk.data() + k };
    queues.inputRing.read (rows, k);

    // A sender waiting for room may go on.
    conditions.inputCondition.notify_all();
    return chunk;
}

void SeparationWorker::appendToModelFifo (Signal modelRate, bool inputDone)
{
    const uint64_t leadIn = config.fftSize;

    if (! padFirstChunk)
    {
        if (modelRate.shape (1) > modelFifo.freeRoom())
        {
            PLOG_ERROR << "[WORKER] Model-rate queue overflow: " << modelRate.shape (1) - modelFifo.freeRoom() << " samples lost";
        }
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

void SeparationWorker::workFunction()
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
        const uint64_t segmentSize = cycleThreshold (config) + fftSize;

        while (! queues.finished.load())
        {
            PLOG_INFO << "Start cycle";
            PLOG_INFO << "[WORKER] Wait for input data";
            waitForInput();

            if (resetPending())
            {
                restartPipeline (queues.resetRequest.load (std::memory_order_acquire));
                continue;
            }

            if (queues.stopRequested.load())
            {
                PLOG_INFO << "Input finished: input length: " << queues.inputRing.available();
            }

            const uint64_t chunkStart = queues.inputRing.readCount();
            Signal chunk = takeInput();
            PLOG_INFO << "[WORKER] Get input data: " << chunk.shape (1);

            // A reset that came while taking: only the input from its mark on belongs to
            // the new stream.
            if (resetPending())
            {
                const uint64_t request = queues.resetRequest.load (std::memory_order_acquire);
                const uint64_t mark = StreamQueues::inputMarkOf (request);
                const uint64_t length = chunk.shape (1);
                const uint64_t keepFrom = std::min (length, mark > chunkStart ? mark - chunkStart : 0);
                restartPipeline (request);
                if (keepFrom > 0)
                    chunk = Signal (xt::view (chunk, xt::all(), xt::range (keepFrom, length)));
            }
            const bool inputDone = queues.inputRing.available() == 0 && queues.stopRequested.load();

            if (chunk.shape (1) > 0 || (inputDone && padFirstChunk))
                appendToModelFifo (inputResampler.isPassthrough() ? std::move (chunk) : inputResampler.resample (chunk), inputDone);

            // Whole segments are all processed now; the rest waits for more input unless
            // the input has ended.
            while (! queues.finished.load() && ! resetPending())
            {
                const uint64_t fill = modelFifo.fill();
                if (fill < segmentSize && ! inputDone)
                {
                    // The converter holds a few samples back, so this may take one more small wait.
                    const auto missing = static_cast<uint64_t> (std::ceil (static_cast<double> (segmentSize - fill) * ratio));
                    queues.inputWanted.store (std::max<uint64_t> (missing, 1));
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
            queues.audioLog.drain();
        }
    }
    // The worker never comes back: what it queued is all the output there will be.
    catch (const ModelRunFailed&)
    {
        // The backend has logged the cause as an error.
        PLOG_WARNING << "[WORKER] Worker stopped: the model run failed";
        queues.failed.store (true, std::memory_order_release);
        markFinished();
    }
    catch (const std::exception& e)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an error: " << e.what();
        queues.failed.store (true, std::memory_order_release);
        markFinished();
    }
    catch (...)
    {
        PLOG_ERROR << "[WORKER] Worker stopped by an unknown error";
        queues.failed.store (true, std::memory_order_release);
        markFinished();
    }
}

bool SeparationWorker::queueOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns)
{
    // The audio thread makes room without telling anyone, so look again every pollInterval.
    // A reset makes this output stale: the cycle is abandoned.
    while (queues.outputRing.freeRoom() < columns && ! queues.finished.load() && ! resetPending())
    {
        queues.audioLog.drain();
        std::unique_lock lock (conditions.outputMutex);
        conditions.outputCondition.wait_for (lock, pollInterval, [&] { return queues.outputRing.freeRoom() >= columns || queues.finished.load() || resetPending(); });
    }

    if (queues.finished.load() || resetPending())
        return false;

    const float* rows[2 * numChannels] = { vocal.data(), vocal.data() + vocal.shape (1),
                                           instrumental.data(), instrumental.data() + instrumental.shape (1) };
    queues.outputRing.write (rows, columns);

    // Through the mutex, so that an offline reader between its check and its sleep
    // cannot miss the notification.
    {
        std::lock_guard lock (conditions.outputMutex);
    }
    conditions.outputCondition.notify_all();
    return true;
}

uint64_t SeparationWorker::postProcessData (const Signal& modelOutput, const Signal& segment)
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
        PLOG_DEBUG << "[WORKER] Output buffer size: " << queues.outputRing.available();
    }

    return total;
}
