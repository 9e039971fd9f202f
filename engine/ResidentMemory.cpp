/*
 * Provides zeroed, page-aligned sample storage and maps the pages of existing objects ahead of
 * use, so that later accesses need not wait for a first-touch page fault. Requests of 2 MiB or
 * more are laid out for huge pages. The kernel calls are optional help: when one fails, the memory
 * remains usable.
 */
#include "ResidentMemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
 #include <sys/mman.h>
 #include <unistd.h>
 #if ! defined(MADV_COLLAPSE)
  // For headers that lack the constant; a kernel that does not know it returns an error, which is
  // tolerated below.
  #define MADV_COLLAPSE 25
 #endif
 #if ! defined(MADV_POPULATE_WRITE)
  #define MADV_POPULATE_WRITE 23
 #endif
#endif

namespace
{
constexpr size_t hugePageBytes = size_t { 2 } << 20;

size_t pageBytes() noexcept
{
#if defined(__linux__)
    static const auto bytes = static_cast<size_t> (sysconf (_SC_PAGESIZE));
    return bytes;
#else
    return 4096;
#endif
}
}

namespace ResidentMemory
{
void FreeSamples::operator() (float* samples) const noexcept
{
    std::free (samples);
}

SampleStorage allocateSamples (size_t count)
{
    // At least one float, so a null pointer can only mean failure.
    size_t bytes = std::max<size_t> (count, 1) * sizeof (float);
    const bool huge = bytes >= hugePageBytes;
    const size_t alignment = huge ? hugePageBytes : pageBytes();
    // Rounds up to whole pages: 1000 floats take 4096 bytes with 4 KiB pages, and 3 MiB becomes 4
    // MiB.
    bytes = (bytes + alignment - 1) / alignment * alignment;
    auto* samples = static_cast<float*> (std::aligned_alloc (alignment, bytes));
    if (samples == nullptr)
        throw std::bad_alloc();
#if defined(__linux__)
    // Must precede the fill, whose first touch can then map huge pages directly.
    if (huge)
        (void) madvise (samples, bytes, MADV_HUGEPAGE);
#endif
    // Covers the padding too, so every page gets touched.
    std::fill_n (samples, bytes / sizeof (float), 0.0f);
#if defined(__linux__)
    // Collapsing has to come before MADV_NOHUGEPAGE, which would rule it out; huge pages already
    // formed survive that call.
    if (huge)
        (void) madvise (samples, bytes, MADV_COLLAPSE);
    (void) madvise (samples, bytes, MADV_NOHUGEPAGE);
#endif
    return SampleStorage (samples);
}

void keepResident (const void* data, size_t bytes) noexcept
{
    if (data == nullptr || bytes == 0)
        return;
    const size_t page = pageBytes();
    // Rounds outward to whole pages: 100 bytes at address 5000 cover 4096 to 8192.
    const auto first = reinterpret_cast<uintptr_t> (data) / page * page;
    const auto end = (reinterpret_cast<uintptr_t> (data) + bytes + page - 1) / page * page;
#if defined(__linux__)
    auto* start = reinterpret_cast<void*> (first);
    (void) madvise (start, end - first, MADV_NOHUGEPAGE);
    // Faults the pages in as writable without changing their contents, so live objects can be
    // passed.
    if (madvise (start, end - first, MADV_POPULATE_WRITE) == 0)
        return;
#endif
    // Older kernels: a read maps each page; the objects were written when they were
    // made, so these pages are private already.
    for (auto address = first; address < end; address += page)
        (void) *reinterpret_cast<const volatile char*> (std::max (address, reinterpret_cast<uintptr_t> (data)));
}
}
