/*
 * Input and output are counted from 0 on one numbering, so a gap booked at an input position falls
 * due when outputPosition reaches the same number. A block's input is booked first, then
 * stemSamplesInBlock tells how much of it carries stems, nextRun splits that part, and gapPlayed
 * or enginePlayed moves the output on. Both of these can raise samplesOwed, which discarded pays
 * off.
 */
#include "StreamPositions.h"

#include <algorithm>

void StreamPositions::reset (uint64_t latency) noexcept
{
    *this = StreamPositions();
    engineLatency = latency;
}

void StreamPositions::inputSent (uint64_t n) noexcept
{
    inputPosition += n;
}

void StreamPositions::inputLeftOut (uint64_t n) noexcept
{
    recordGap (inputPosition, n);
    tally.droppedSamples += n;
    inputPosition += n;
}

uint64_t StreamPositions::stemSamplesInBlock (uint64_t n) noexcept
{
    if (samplesReceived > engineLatency)
        return n;
    samplesReceived += n;
    // With a latency of 1000 and blocks of 512, the first block gives 0, the second 1024 - 1000 =
    // 24 and later ones 512.
    return samplesReceived <= engineLatency ? 0 : std::min (n, samplesReceived - engineLatency);
}

void StreamPositions::recordGap (uint64_t start, uint64_t length) noexcept
{
    if (gapCount > 0)
    {
        Gap& newest = gaps[(firstGap + gapCount - 1) % maxGaps];
        const uint64_t newestEnd = newest.start + newest.length;
        if (newestEnd == start || gapCount == maxGaps)
        {
            // In a full ring, a newest gap at 100 of length 50 and a new one at 400 of length 50
            // become one of length 350 with 250 samples to skip.
            newest.skipAfter += start - newestEnd;
            newest.length = start + length - newest.start;
            return;
        }
    }
    gaps[(firstGap + gapCount) % maxGaps] = { start, length, 0 };
    ++gapCount;
}

StreamPositions::Run StreamPositions::nextRun (uint64_t count) const noexcept
{
    if (gapCount == 0)
        return { count, false };

    const Gap& gap = gaps[firstGap];
    if (outputPosition >= gap.start)
        return { std::min (count, gap.start + gap.length - outputPosition), true };
    return { std::min (count, gap.start - outputPosition), false };
}

void StreamPositions::gapPlayed (uint64_t n) noexcept
{
    tally.gapSamples += n;
    outputPosition += n;

    const Gap& gap = gaps[firstGap];
    if (gapCount > 0 && outputPosition == gap.start + gap.length)
    {
        samplesOwed += gap.skipAfter;
        firstGap = (firstGap + 1) % maxGaps;
        --gapCount;
    }
}

void StreamPositions::discarded (uint64_t n) noexcept
{
    n = std::min (n, samplesOwed);
    samplesOwed -= n;
    tally.discardedSamples += n;
}

void StreamPositions::enginePlayed (uint64_t n, uint64_t delivered) noexcept
{
    delivered = std::min (delivered, n);
    samplesOwed += n - delivered;
    tally.lateSamples += n - delivered;
    outputPosition += n;
}
