#pragma once

#include "QueueConditions.h"
#include "SignalTypes.h"
#include "StreamQueues.h"

#include <xtensor/xarray.hpp>

#include <chrono>
#include <cstdint>

// The engine's calls that may wait, for offline rendering, tests and benchmarks: they
// lock and sleep on condition variables until the worker has room or output, and
// every such wait ends once the worker cannot produce what is waited for. Never for
// the audio thread in real time, which has RealtimePort.
class OfflinePort
{
public:
    // largestOutputBlock: the most output samples the worker appends at once.
    OfflinePort (StreamQueues& shared, QueueConditions& conditions, uint64_t largestOutputBlock) noexcept;

    OfflinePort (const OfflinePort&) = delete;
    OfflinePort& operator= (const OfflinePort&) = delete;

    // Appends a 2 x n block, waiting as long as the input queue lacks room.
    void sendData (Signal block);

    // Copies the block into the input queue, waiting at most maxWait for room
    // (nanoseconds::max() = no limit). Returns false, queueing nothing, when there was
    // no room in time, the block can never fit, or the flow is stopping.
    bool sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait);

    // Waits until at least count output samples exist (or the worker cannot make
    // them), then takes count columns of both stems, or everything queued when all is
    // set. Returns 2 x m for vocalStem or instrumentalStem, 2 x 2 x m for bothStems,
    // and an array without samples for other stems or when nothing could be taken.
    xt::xarray<float> retrieveData (uint64_t count, int stem, bool all);

    // Waits at most maxWait until at least count samples exist (or the worker cannot
    // make them); then takes everything queued into stems (2 x 2 x m, vocal first) and
    // returns true. Otherwise takes nothing and returns false.
    bool retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems);

    // Waits until at least count output samples are queued. Returns false when that
    // cannot happen: the flow has finished, or the worker is waiting for input it has
    // not been given. Counts beyond what the output queue can hold are met by a queue
    // the worker cannot add to.
    bool waitForData (uint64_t count);

private:
    bool waitForOutput (uint64_t count, std::chrono::nanoseconds maxWait);
    void takeEverything (StemPair& stems);

    StreamQueues& queues;
    QueueConditions& conditions;
    uint64_t largestOutputBlock;
};
