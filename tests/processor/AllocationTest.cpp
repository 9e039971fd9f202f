// Counts heap allocations made on the thread that runs processBlock. Every allocation
// of this program goes through the replacements below (the executable's malloc family
// comes before the C library's for every module), so nothing is missed. Not built
// under sanitizers, which replace malloc themselves.

#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);
}

namespace
{
// Initialised constant: no allocation on first use from inside malloc.
thread_local bool countThisThread = false;
std::atomic<uint64_t> audioThreadAllocations { 0 };

inline void noteAllocation() noexcept
{
    if (countThisThread)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

extern "C"
{
void* malloc (size_t n)
{
    noteAllocation();
    return __libc_malloc (n);
}
void* calloc (size_t count, size_t n)
{
    noteAllocation();
    return __libc_calloc (count, n);
}
void* realloc (void* p, size_t n)
{
    noteAllocation();
    return __libc_realloc (p, n);
}
void* memalign (size_t alignment, size_t n)
{
    noteAllocation();
    return __libc_memalign (alignment, n);
}
void* aligned_alloc (size_t alignment, size_t n)
{
    noteAllocation();
    return __libc_memalign (alignment, n);
}
int posix_memalign (void** out, size_t alignment, size_t n)
{
    noteAllocation();
    *out = __libc_memalign (alignment, n);
    return *out != nullptr ? 0 : ENOMEM;
}
void free (void* p)
{
    __libc_free (p);
}
}

void* operator new (size_t n)
{
    if (void* p = malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n) { return operator new (n); }
void* operator new (size_t n, std::align_val_t a)
{
    if (void* p = memalign (static_cast<size_t> (a), n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n, std::align_val_t a) { return operator new (n, a); }
void operator delete (void* p) noexcept { free (p); }
void operator delete[] (void* p) noexcept { free (p); }
void operator delete (void* p, size_t) noexcept { free (p); }
void operator delete[] (void* p, size_t) noexcept { free (p); }
void operator delete (void* p, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { free (p); }

namespace
{
struct CountedBlock
{
    uint64_t allocations = 0;
    bool fetched = false;
    bool reported = false;
};

std::vector<CountedBlock> countAllocations (AudioPluginAudioProcessor& processor, const StereoBuffer& input, int blockSize)
{
    std::vector<CountedBlock> blocks;
    blocks.reserve (input.size() / static_cast<size_t> (blockSize) + 1);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (size_t position = 0; position + static_cast<size_t> (blockSize) <= input.size(); position += static_cast<size_t> (blockSize))
    {
        buffer.copyFrom (0, 0, input.left.data() + position, blockSize);
        buffer.copyFrom (1, 0, input.right.data() + position, blockSize);
        const auto before = processor.getRealtimeStats();
        const auto counted = audioThreadAllocations.load();
        countThisThread = true;
        processor.processBlock (buffer, midi);
        countThisThread = false;
        const auto& after = processor.getRealtimeStats();
        blocks.push_back ({ audioThreadAllocations.load() - counted, after.fetches != before.fetches,
                            after.underrunBursts != before.underrunBursts });
    }
    return blocks;
}
} // namespace

TEST (AudioThreadAllocations, CountingSeesAllocations)
{
    const auto before = audioThreadAllocations.load();
    countThisThread = true;
    auto* p = new std::vector<float> (100);
    countThisThread = false;
    delete p;
    EXPECT_GE (audioThreadAllocations.load() - before, 2u);
}

// Real time, with the engine running beside: only blocks that take a fetch (which hands
// over a new array) or close an underrun burst (one log record) may allocate.
TEST (AudioThreadAllocations, SteadyStateBlocksAllocateNothing)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 44100.0, 512 }, Case { 48000.0, 64 }, Case { 96000.0, 4096 } })
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (false);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto latency = static_cast<size_t> (processor.getLatencySamples());
        const auto input = makeNoise (latency + static_cast<size_t> (4 * c.rate), 9);

        const auto blocks = countAllocations (processor, input, c.blockSize);
        size_t steady = 0, allocatingSteady = 0;
        uint64_t worst = 0;
        for (const auto& b : blocks)
        {
            if (b.fetched || b.reported)
                continue;
            ++steady;
            allocatingSteady += b.allocations > 0 ? 1 : 0;
            worst = std::max (worst, b.allocations);
        }
        EXPECT_GT (processor.getRealtimeStats().fetches, 0u) << c.rate << " Hz: stems were never fetched";
        EXPECT_GT (steady, blocks.size() * 8 / 10) << c.rate << " Hz";
        EXPECT_EQ (allocatingSteady, 0u) << c.rate << " Hz, " << c.blockSize << "-sample blocks: up to "
                                         << worst << " allocations in one block";
    }
}
