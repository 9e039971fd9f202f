#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
 #include <xmmintrin.h>
#endif

// Treats subnormal floats as zero on the calling thread for the object's lifetime, and
// restores the previous mode after. Decaying tails and near-silence would otherwise make
// the filters and transforms many times slower on x86.
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() noexcept : saved (read())
    {
        write (saved | flushBits);
    }

    ~ScopedFlushDenormals() { write (saved); }

    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;

    // True when the calling thread flushes subnormal results and inputs to zero.
    static bool active() noexcept { return (read() & flushBits) == flushBits; }

private:
#if defined(__SSE__) || defined(__x86_64__)
    static constexpr uint64_t flushBits = 0x8040;   // MXCSR flush-to-zero and denormals-are-zero
    static uint64_t read() noexcept { return _mm_getcsr(); }
    static void write (uint64_t mode) noexcept { _mm_setcsr (static_cast<unsigned int> (mode)); }
#elif defined(__aarch64__)
    static constexpr uint64_t flushBits = uint64_t { 1 } << 24;   // FPCR.FZ
    static uint64_t read() noexcept { uint64_t mode; asm volatile ("mrs %0, fpcr" : "=r"(mode)); return mode; }
    static void write (uint64_t mode) noexcept { asm volatile ("msr fpcr, %0" : : "r"(mode)); }
#else
    static constexpr uint64_t flushBits = 0;
    static uint64_t read() noexcept { return 0; }
    static void write (uint64_t) noexcept {}
#endif

    uint64_t saved;
};
