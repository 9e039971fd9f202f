#include "OfflinePort.h"

#include <plog/Log.h>

#include <algorithm>

namespace
{
constexpr uint64_t numChannels = 2;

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

OfflinePort::OfflinePort (StreamQueues& shared, QueueConditions& waits, uint64_t largestBlock) noexcept
    : queues (shared), conditions (waits), largestOutputBlock (largestBlock)
{
}

void OfflinePort::sendData (Signal block)
{
    const auto n = block.shape (1);
    sendData (block.data(), block.data() + n, n, std::chrono::nanoseconds::max());
}

bool OfflinePort::sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait)
{
    const float* rows[numChannels] = { left, right };
    auto& inputRing = queues.inputRing;

    PLOG_DEBUG << "Wait to put data in input buffer: " << n;

    // Could never fit: refuse at once rather than wait for room that never comes.
    if (n > inputRing.capacity())
        return false;

    std::unique_lock lock (conditions.inputMutex);

    // finished without stopRequested means the worker died; queueing would only fill up.
    const bool hasRoom = waitAtMost (conditions.inputCondition, lock, maxWait, [&]
    {
        return inputRing.freeRoom() >= n || queues.stopRequested.load() || queues.finished.load();
    });

    if (! hasRoom || queues.stopRequested.load() || queues.finished.load())
        return false;

    inputRing.write (rows, n);

    PLOG_DEBUG << "Put data in input buffer: " << n;
    PLOG_DEBUG << "Input buffer size: " << inputRing.available();

    // Wake the worker only once its next segment is complete.
    if (inputRing.available() >= queues.inputWanted.load())
        conditions.inputCondition.notify_all();
    return true;
}

bool OfflinePort::waitForOutput (uint64_t count, std::chrono::nanoseconds maxWait)
{
    // The worker stops appending once less than one output block fits, so a larger
    // count could never be met; a queue that full is the most there can be.
    const uint64_t capacity = queues.outputRing.capacity();
    count = std::max<uint64_t> (1, std::min (count, capacity - std::min (largestOutputBlock, capacity)));

    const auto ready = [&] { return queues.freshOutput() >= count; };
    if (ready() || maxWait == std::chrono::nanoseconds::zero())
        return ready();

    // A worker that waits for input it has not been given makes no output either: a
    // caller that sends no more before this wait ends would otherwise wait for ever.
    // Waits with a limit keep it and end only by time.
    const bool unbounded = maxWait == std::chrono::nanoseconds::max();
    // Until the worker has answered a reset, its starved flag and wish are the old stream's.
    const auto hopeless = [&]
    {
        const bool restarted = queues.servedGeneration.load() == StreamQueues::generationOf (queues.resetRequest.load());
        return queues.finished.load()
            || (unbounded && restarted && queues.starved.load() && queues.inputRing.available() < queues.inputWanted.load());
    };

    std::unique_lock lock (conditions.outputMutex);
    waitAtMost (conditions.outputCondition, lock, maxWait, [&] { return ready() || hopeless(); });
    return ready();
}

bool OfflinePort::waitForData (uint64_t count)
{
    return waitForOutput (count, std::chrono::nanoseconds::max());
}

void OfflinePort::takeEverything (StemPair& stems)
{
    queues.skipStaleOutput();
    const uint64_t taken = queues.freshOutput();
    if (stems.shape (0) != 2 || stems.shape (1) != numChannels || stems.shape (2) != taken)
        stems.resize ({ 2, numChannels, taken });

    float* rows[2 * numChannels] = { stems.data(), stems.data() + taken, stems.data() + 2 * taken, stems.data() + 3 * taken };
    queues.outputRing.read (rows, taken);
}

bool OfflinePort::retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems)
{
    PLOG_DEBUG << "Wait to get data from output buffer: " << count;

    // Once the flow has finished, what is left is all there will be.
    if (! waitForOutput (count, maxWait) && ! (queues.finished.load() && queues.freshOutput() > 0))
        return false;

    takeEverything (stems);
    PLOG_DEBUG << "Get data from output buffer: " << stems.shape (2);
    PLOG_DEBUG << "Output buffer size: " << queues.outputRing.available();
    return true;
}

xt::xarray<float> OfflinePort::retrieveData (uint64_t count, int stem, bool all)
{
    PLOG_DEBUG << "Wait to get data from output buffer: " << count;

    auto& outputRing = queues.outputRing;
    uint64_t m = 0;
    const bool ready = waitForOutput (count, std::chrono::nanoseconds::max());
    queues.skipStaleOutput();
    if (ready)
        m = all ? queues.freshOutput() : std::min (count, queues.freshOutput());
    else if (queues.finished.load())
        m = queues.freshOutput();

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
