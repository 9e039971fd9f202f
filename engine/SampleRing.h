#pragma once

#include "ResidentMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Ring of multi-channel float samples between exactly one writing thread and one
// reading thread. Neither side locks, waits or allocates: the storage is allocated
// once at construction, and the two sides meet only through two counters.
class SampleRing
{
public:
    SampleRing (uint64_t numChannels, uint64_t capacityColumns);

    SampleRing (const SampleRing&) = delete;
    SampleRing& operator= (const SampleRing&) = delete;

    uint64_t capacity() const noexcept { return columns; }
    uint64_t channels() const noexcept { return numChannels; }

    // Columns written and not yet read (exact on the reading side, a lower bound elsewhere).
    uint64_t available() const noexcept;

    // Writing side: room left (exact on the writing side, a lower bound elsewhere).
    uint64_t freeRoom() const noexcept;

    // Writing side: appends n columns, one pointer per channel; n must fit the free room.
    void write (const float* const* channelData, uint64_t n) noexcept;

    // Reading side: copies the oldest n columns of one channel (n <= available) without
    // removing them.
    void peek (uint64_t channel, float* dest, uint64_t n) const noexcept;

    // Reading side: removes the oldest n columns (n <= available).
    void discard (uint64_t n) noexcept;

    // Reading side: copies the oldest n columns of every channel (n <= available) and
    // removes them.
    void read (float* const* channelData, uint64_t n) noexcept;

    // Columns written and read since construction (exact on their own side).
    uint64_t writtenCount() const noexcept  { return written.load (std::memory_order_acquire); }
    uint64_t readCount() const noexcept     { return consumed.load (std::memory_order_acquire); }

    // The storage, for keeping it resident.
    const float* storage() const noexcept   { return data.get(); }
    size_t storageBytes() const noexcept    { return numChannels * columns * sizeof (float); }

private:
    uint64_t numChannels;
    uint64_t columns;
    ResidentMemory::SampleStorage data;

    // Counts since construction; each is written by one side only. Kept apart so that
    // the two threads do not share a cache line.
    alignas (64) std::atomic<uint64_t> written { 0 };
    alignas (64) std::atomic<uint64_t> consumed { 0 };
};
