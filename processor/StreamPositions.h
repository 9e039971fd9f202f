#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The host stream's positions against the engine's output, for one preparation.
//
// Every host sample has an input position (counted whether or not the engine got it),
// and the stem sample played latency samples later belongs to that position. The
// engine's output holds one sample per input sample it was sent, in order. Two things
// break the one-to-one match, and both are booked here so that later samples stay
// aligned:
// - Input the engine had no room for is left out and recorded as a gap; when its
//   positions come up, silence is played and no engine output is used for them. Gaps
//   wait in a fixed ring; when it is full, the newest gap is widened over the input
//   sent since, and the engine's output for that input is thrown away after it.
// - Output that is not there in time is played as silence and owed: as many engine
//   samples are thrown away as soon as they arrive.
// Nothing here allocates, locks or knows about JUCE; the processor asks it what to play.
class StreamPositions
{
public:
    struct Counts
    {
        uint64_t lateSamples = 0;        // silence because the engine's output was late
        uint64_t droppedSamples = 0;     // input left out because the engine had no room
        uint64_t gapSamples = 0;         // silence played where input was left out
        uint64_t discardedSamples = 0;   // late output thrown away to stay aligned
    };

    // A stretch of output positions that is played one way.
    struct Run
    {
        uint64_t length = 0;
        bool gap = false;   // silence for input the engine never got; otherwise engine output
    };

    static constexpr size_t maxGaps = 256;

    // Starts again, priming, with this latency in host samples.
    void reset (uint64_t latency) noexcept;

    // The block's n input samples: sent to the engine, or left out.
    void inputSent (uint64_t n) noexcept;
    void inputLeftOut (uint64_t n) noexcept;

    // After a block's input is booked: how many of its n samples, its last ones, carry
    // stems. The input passes through until latency samples have been received.
    uint64_t stemSamplesInBlock (uint64_t n) noexcept;

    // The next run of at most count output positions.
    Run nextRun (uint64_t count) const noexcept;

    // A gap run of n positions was played as silence.
    void gapPlayed (uint64_t n) noexcept;

    // Engine samples still to throw away before the next one is played.
    uint64_t owed() const noexcept { return samplesOwed; }
    void discarded (uint64_t n) noexcept;

    // An engine run of n positions was played: the first delivered from the engine, the
    // rest as silence (owed from now on).
    void enginePlayed (uint64_t n, uint64_t delivered) noexcept;

    uint64_t latency() const noexcept { return engineLatency; }
    bool priming() const noexcept { return samplesReceived <= engineLatency; }
    const Counts& counts() const noexcept { return tally; }

private:
    struct Gap
    {
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t skipAfter = 0;   // engine samples to drop once the gap has been played
    };

    void recordGap (uint64_t start, uint64_t length) noexcept;

    uint64_t engineLatency = 0;
    uint64_t samplesReceived = 0;   // counted only until it passes the latency
    uint64_t inputPosition = 0;
    uint64_t outputPosition = 0;
    uint64_t samplesOwed = 0;
    std::array<Gap, maxGaps> gaps {};
    size_t firstGap = 0;
    size_t gapCount = 0;
    Counts tally;
};
