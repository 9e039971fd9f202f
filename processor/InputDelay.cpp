#include "InputDelay.h"

#include <algorithm>
#include <cstring>

InputDelay::InputDelay (uint64_t delay, uint64_t maxBlock)
    : delaySamples (delay),
      columns (delay + std::max<uint64_t> (maxBlock, 1)),
      samples (ResidentMemory::allocateSamples (2 * columns))
{
}

void InputDelay::push (const float* left, const float* right, uint64_t n) noexcept
{
    n = std::min (n, columns - delaySamples);
    const float* rows[2] = { left, right };
    const uint64_t start = written % columns;
    const uint64_t first = std::min (n, columns - start);
    for (uint64_t c = 0; c < 2; ++c)
    {
        float* row = samples.get() + c * columns;
        if (first > 0)
            std::memcpy (row + start, rows[c], first * sizeof (float));
        if (n > first)
            std::memcpy (row, rows[c] + first, (n - first) * sizeof (float));
    }
    written += n;
    lastPush = n;
}

void InputDelay::read (uint64_t from, uint64_t n, float* left, float* right) const noexcept
{
    float* rows[2] = { left, right };
    for (uint64_t i = 0; i < n; ++i)
    {
        // Position in the input stream of the sample heard now.
        const uint64_t now = written - lastPush + from + i;
        const bool heard = now >= delaySamples && now - delaySamples >= validFrom;
        const uint64_t index = heard ? (now - delaySamples) % columns : 0;
        for (uint64_t c = 0; c < 2; ++c)
            if (rows[c] != nullptr)
                rows[c][i] = heard ? samples.get()[c * columns + index] : 0.0f;
    }
}
