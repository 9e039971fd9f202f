/*
 * Gives the audio thread its ends of two rings: it produces into the input ring and consumes from
 * the output ring. The calls that take output first skip what is stale, then take at most what
 * freshOutput() reports, so a short or zero count is a normal result. Both stems share one read
 * position and therefore always advance together.
 */
#include "RealtimePort.h"

#include <algorithm>

namespace
{
constexpr uint64_t numChannels = 2;

// A debug record from the audio thread: queued only when the logger would keep it.
void queueDebug (RealtimeLog& log, const char* function, int line, const char* text, uint64_t value) noexcept
{
    // Checking first keeps records nobody wants from filling the queue.
    if (RealtimeLog::wants (plog::debug))
        log.push ({ plog::debug, function, line, text, value, nullptr, 0, nullptr, 1 });
}
}

bool RealtimePort::sendData (const float* left, const float* right, uint64_t n) noexcept
{
    const float* rows[numChannels] = { left, right };
    auto& inputRing = queues.inputRing;

    queueDebug (queues.audioLog, "RealtimePort::sendData", __LINE__, "Wait to put data in input buffer: ", n);
    // All or nothing: a block is never split. As long as this thread is the ring's one producer,
    // free room can only grow between this test and the write.
    if (n > inputRing.capacity() || queues.stopRequested.load() || queues.finished.load() || inputRing.freeRoom() < n)
        return false;

    inputRing.write (rows, n);
    queueDebug (queues.audioLog, "RealtimePort::sendData", __LINE__, "Put data in input buffer: ", n);
    queueDebug (queues.audioLog, "RealtimePort::sendData", __LINE__, "Input buffer size: ", inputRing.available());
    return true;
}

uint64_t RealtimePort::retrieveData (int stem, float* left, float* right, uint64_t n) noexcept
{
    auto& outputRing = queues.outputRing;
    queueDebug (queues.audioLog, "RealtimePort::retrieveData", __LINE__, "Wait to get data from output buffer: ", n);
    // An unknown stem returns before anything is removed from the ring.
    if (stem != vocalStem && stem != instrumentalStem)
        return 0;

    queues.skipStaleOutput();
    // Fixed once, so both copies and the discard use the same count even if the worker adds output
    // in between.
    const uint64_t m = std::min (n, queues.freshOutput());
    if (m > 0)
    {
        // Each stem takes two neighbouring rows: stem 1 has its left channel in row 2 and its
        // right in row 3.
        const auto row = static_cast<uint64_t> (stem) * numChannels;
        // peek() leaves the samples queued until both channels are copied; discarding earlier
        // would let the worker overwrite them. A null channel is skipped, yet its samples are
        // removed too.
        if (left != nullptr)
            outputRing.peek (row, left, m);
        if (right != nullptr)
            outputRing.peek (row + 1, right, m);
        outputRing.discard (m);
    }

    queueDebug (queues.audioLog, "RealtimePort::retrieveData", __LINE__, "Get data from output buffer: ", m);
    queueDebug (queues.audioLog, "RealtimePort::retrieveData", __LINE__, "Output buffer size: ", outputRing.available());
    return m;
}

uint64_t RealtimePort::retrieveData (float* const* rows, uint64_t n) noexcept
{
    queues.skipStaleOutput();
    const uint64_t m = std::min (n, queues.freshOutput());
    if (m > 0)
        queues.outputRing.read (rows, m);
    return m;
}

uint64_t RealtimePort::discardData (uint64_t n) noexcept
{
    // Same limit as retrieveData(), so copying and discarding calls can be mixed without the stems
    // drifting apart.
    queues.skipStaleOutput();
    const uint64_t m = std::min (n, queues.freshOutput());
    queues.outputRing.discard (m);
    return m;
}

void RealtimePort::requestReset() noexcept
{
    queues.requestReset();
}

bool RealtimePort::hasFailed() const noexcept
{
    return queues.failed.load (std::memory_order_acquire);
}

uint64_t RealtimePort::outputAvailable() const noexcept
{
    // Only counts; stale output stays queued until the next call that takes output.
    return queues.freshOutput();
}

RealtimeLog& RealtimePort::realtimeLog() noexcept
{
    return queues.audioLog;
}
