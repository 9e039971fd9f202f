/*
 * A two-channel ring buffer addressed by running sample counts that are reduced modulo columns to
 * find a place in memory. Each block is pushed before it is read, since read() counts from the
 * start of the last push.
 */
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
    // A longer push is cut, so it cannot overwrite the delayed samples its own read() needs.
    n = std::min (n, columns - delaySamples);
    const float* rows[2] = { left, right };
    const uint64_t start = written % columns;
    // With 12 columns, start 10 and n 4, two samples go to the row's end and two to its front.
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
    // Position in the input stream of the first sample heard now; the earliest that is
    // heard at all (before it: silence).
    const uint64_t now = written - lastPush + from;
    const uint64_t heardFrom = validFrom + delaySamples;
    const uint64_t silent = now >= heardFrom ? 0 : std::min (n, heardFrom - now);
    // With delay 8, now 5 and nothing forgotten, 3 samples are silent and copying starts at 5 + 3
    // - 8 = 0.
    const uint64_t first = (now + silent - delaySamples) % columns;
    const uint64_t count = n - silent;
    const uint64_t run = std::min (count, columns - first);

    float* rows[2] = { left, right };
    for (uint64_t c = 0; c < 2; ++c)
    {
        if (rows[c] == nullptr)
            continue;
        const float* row = samples.get() + c * columns;
        std::fill_n (rows[c], silent, 0.0f);
        if (run > 0)
            std::memcpy (rows[c] + silent, row + first, run * sizeof (float));
        if (count > run)
            std::memcpy (rows[c] + silent + run, row, (count - run) * sizeof (float));
    }
}
