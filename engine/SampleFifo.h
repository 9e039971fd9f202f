#pragma once

#include "SignalTypes.h"

#include <cstdint>

// Fixed-capacity multi-channel sample queue whose valid columns always start at
// column 0. It has no lock: each instance is guarded by its owner.
class SampleFifo
{
public:
    SampleFifo (uint64_t numChannels, uint64_t capacityColumns);

    uint64_t capacity() const noexcept   { return data.shape (1); }
    uint64_t channels() const noexcept   { return data.shape (0); }
    uint64_t fill() const noexcept       { return filled; }
    uint64_t freeRoom() const noexcept   { return capacity() - filled; }

    // The caller makes sure the block fits into the free room (columns beyond it are dropped).
    void append (const Signal& block);

    // Same, from one pointer per channel; allocates nothing (audio thread).
    void append (const float* const* channelData, uint64_t n);

    // Returns the oldest n columns (n = 0: all) and removes n - keep of them, so the
    // last keep returned columns stay at the front. Returns a channels x 0 array,
    // leaving the queue unchanged, when fewer than n columns are queued.
    Signal take (uint64_t n, uint64_t keep);

    // Same, copying into one pointer per channel (each with room for the returned
    // count). Returns the number of columns copied, 0 when the take cannot be served.
    uint64_t takeInto (uint64_t n, uint64_t keep, float* const* channelData);

    // Returns all valid columns (possibly channels x 0) and empties the queue.
    Signal takeAll();

private:
    Signal data;
    uint64_t filled = 0;
};
