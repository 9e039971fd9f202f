#pragma once

#include "ResidentMemory.h"

#include <cstddef>
#include <cstdint>

// The host's input, two channels, delayed by a fixed number of samples: what the
// plug-in plays when its output must be the dry input in time with the stems (bypass,
// a failed model). Allocated once; pushing and reading never allocate, lock or wait.
class InputDelay
{
public:
    // Holds delay + maxBlock samples per channel; a push may be up to maxBlock long.
    InputDelay (uint64_t delay, uint64_t maxBlock);

    InputDelay (const InputDelay&) = delete;
    InputDelay& operator= (const InputDelay&) = delete;

    // Appends the next n input samples (n <= maxBlock). right may equal left.
    void push (const float* left, const float* right, uint64_t n) noexcept;

    // Copies, for the samples [from, from + n) of the last push, the input delay samples
    // earlier. Input from before the start or before the last forget() reads as silence.
    void read (uint64_t from, uint64_t n, float* left, float* right) const noexcept;

    // Input pushed so far is no longer heard.
    void forget() noexcept { validFrom = written; }

    uint64_t delay() const noexcept { return delaySamples; }
    const float* storage() const noexcept { return samples.get(); }
    size_t storageBytes() const noexcept { return 2 * columns * sizeof (float); }

private:
    uint64_t delaySamples;
    uint64_t columns;
    ResidentMemory::SampleStorage samples;   // left row, then right row
    uint64_t written = 0;                    // samples pushed since construction
    uint64_t lastPush = 0;
    uint64_t validFrom = 0;
};
