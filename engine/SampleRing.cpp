#include "SampleRing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
 #include <sys/mman.h>
#endif

namespace
{
// memcpy must not see a null pointer, which empty arrays hand over, even for no bytes.
inline void copySamples (float* dest, const float* source, uint64_t n) noexcept
{
    if (n > 0)
        std::memcpy (dest, source, n * sizeof (float));
}

constexpr size_t hugePageBytes = size_t { 2 } << 20;

#if defined(__linux__) && ! defined(MADV_COLLAPSE)
 #define MADV_COLLAPSE 25
#endif

// Zeroed samples, every page touched here rather than on a real-time thread. Rings of
// megabytes go on huge pages where the system offers them: each block's copy then
// walks far fewer page-table entries. Whatever the first touch left on small pages is
// collapsed now, and then the range is barred from the kernel's background collapsing,
// which would otherwise rewrite its page tables during playback: every thread touching
// the ring then faults and waits for the kernel's memory-map lock.
float* allocateSamples (size_t count)
{
    size_t bytes = std::max<size_t> (count, 1) * sizeof (float);
    const bool huge = bytes >= hugePageBytes;
    const size_t alignment = huge ? hugePageBytes : 64;
    bytes = (bytes + alignment - 1) / alignment * alignment;
    auto* samples = static_cast<float*> (std::aligned_alloc (alignment, bytes));
    if (samples == nullptr)
        throw std::bad_alloc();
 #if defined(__linux__)
    if (huge)
        (void) madvise (samples, bytes, MADV_HUGEPAGE);
 #endif
    std::fill_n (samples, bytes / sizeof (float), 0.0f);
 #if defined(__linux__)
    if (huge)
    {
        (void) madvise (samples, bytes, MADV_COLLAPSE);
        (void) madvise (samples, bytes, MADV_NOHUGEPAGE);
    }
 #endif
    return samples;
}
}

void SampleRing::FreeSamples::operator() (float* samples) const noexcept
{
    std::free (samples);
}

SampleRing::SampleRing (uint64_t channelCount, uint64_t capacityColumns)
    : numChannels (channelCount),
      columns (std::max<uint64_t> (capacityColumns, 1)),
      data (allocateSamples (numChannels * columns))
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
    const uint64_t first = std::min (n, columns - start);
    for (uint64_t c = 0; c < numChannels; ++c)
    {
        float* row = data.get() + c * columns;
        copySamples (row + start, channelData[c], first);
        copySamples (row, channelData[c] + first, n - first);
    }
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
    consumed.store (consumed.load (std::memory_order_relaxed) + n, std::memory_order_release);
}

void SampleRing::read (float* const* channelData, uint64_t n) noexcept
{
    for (uint64_t c = 0; c < numChannels; ++c)
        peek (c, channelData[c], n);
    discard (n);
}
