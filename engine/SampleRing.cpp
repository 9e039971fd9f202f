/*
 * Tracks positions with two counters that only grow: a counter modulo the column count gives the
 * storage position, and their difference is the fill. The writer publishes its counter after
 * copying in, the reader after copying out. Writes and reads don't check their counts, so callers
 * must ask freeRoom or available first.
 */
#include "SampleRing.h"

#include <algorithm>
#include <cstring>

namespace
{
// memcpy must not see a null pointer, which empty arrays hand over, even for no bytes.
inline void copySamples (float* dest, const float* source, uint64_t n) noexcept
{
    if (n > 0)
        std::memcpy (dest, source, n * sizeof (float));
}
}

// At least one column keeps the modulo from dividing by zero.
SampleRing::SampleRing (uint64_t channelCount, uint64_t capacityColumns)
    : numChannels (channelCount),
      columns (std::max<uint64_t> (capacityColumns, 1)),
      data (ResidentMemory::allocateSamples (numChannels * columns))
{
}

uint64_t SampleRing::available() const noexcept
{
    // Read the reader's counter first: the writer's can only have grown since.
    const uint64_t read = consumed.load (std::memory_order_acquire);
    return written.load (std::memory_order_acquire) - read;
}

uint64_t SampleRing::freeRoom() const noexcept
{
    const uint64_t wrote = written.load (std::memory_order_acquire);
    return columns - (wrote - consumed.load (std::memory_order_acquire));
}

void SampleRing::write (const float* const* channelData, uint64_t n) noexcept
{
    const uint64_t start = written.load (std::memory_order_relaxed) % columns;
    // With 8 columns, 14 written and n = 5, start is 6: two samples fill columns 6 and 7, three
    // wrap to column 0.
    const uint64_t first = std::min (n, columns - start);
    for (uint64_t c = 0; c < numChannels; ++c)
    {
        float* row = data.get() + c * columns;
        copySamples (row + start, channelData[c], first);
        copySamples (row, channelData[c] + first, n - first);
    }
    // Released only after the copies, so a reader that sees the new count also sees the samples.
    written.store (written.load (std::memory_order_relaxed) + n, std::memory_order_release);
}

void SampleRing::peek (uint64_t channel, float* dest, uint64_t n) const noexcept
{
    const uint64_t start = consumed.load (std::memory_order_relaxed) % columns;
    const uint64_t first = std::min (n, columns - start);
    const float* row = data.get() + channel * columns;
    copySamples (dest, row + start, first);
    copySamples (dest + first, row, n - first);
}

void SampleRing::discard (uint64_t n) noexcept
{
    // This hands the columns back to the writer, which may overwrite them at once, so copying must
    // be finished.
    consumed.store (consumed.load (std::memory_order_relaxed) + n, std::memory_order_release);
}

void SampleRing::read (float* const* channelData, uint64_t n) noexcept
{
    // Peeking leaves the counter alone, so each channel starts at the same column.
    for (uint64_t c = 0; c < numChannels; ++c)
        peek (c, channelData[c], n);
    discard (n);
}
