#pragma once

#include <cstddef>
#include <memory>

// Memory a real-time thread touches must never fault: its pages are mapped before the
// thread runs, and the kernel is kept from collapsing them into huge pages in the
// background, which rewrites their page tables while every thread touching them
// faults and waits for the memory-map lock.
namespace ResidentMemory
{
struct FreeSamples { void operator() (float* samples) const noexcept; };
using SampleStorage = std::unique_ptr<float[], FreeSamples>;

// count zeroed floats on pages of their own, mapped and protected as above. Storage of
// megabytes goes on huge pages where the system offers them, collapsed now: each copy
// then walks far fewer page-table entries.
SampleStorage allocateSamples (size_t count);

// Maps every page holding [data, data + bytes) for writing without changing its
// contents, and keeps those pages from background collapsing. For objects that live
// among others on the heap.
void keepResident (const void* data, size_t bytes) noexcept;
}
