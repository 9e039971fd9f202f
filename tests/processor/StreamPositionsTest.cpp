// The host stream's bookkeeping on its own: tables of block sequences (sizes, input the
// engine had no room for, blocks in which the engine delivered nothing new) played
// against a model engine whose output is the positions it was sent, in order. Every
// played sample must be the input one latency earlier, or silence; never another one.

#include "StreamPositions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr int64_t passedThrough = -2;
constexpr int64_t silence = -1;

struct Block
{
    uint64_t size = 0;
    bool leftOut = false;   // the engine had no room for the block's input
    bool stalled = false;   // the engine delivered no new output before the block
};

struct Played
{
    std::vector<int64_t> samples;   // per host sample: passedThrough, silence or an input position
    StreamPositions::Counts counts;
};

// Drives StreamPositions as the processor does, with an engine that delivers everything
// it was sent unless stalled.
Played play (uint64_t latency, const std::vector<Block>& blocks)
{
    StreamPositions positions;
    positions.reset (latency);
    std::vector<int64_t> sent;      // engine input, in order
    size_t delivered = 0;           // how much of it the engine has turned into output
    std::deque<int64_t> output;     // delivered and not yet taken
    int64_t inputPosition = 0;
    Played played;

    for (const auto& block : blocks)
    {
        if (block.leftOut)
        {
            positions.inputLeftOut (block.size);
        }
        else
        {
            positions.inputSent (block.size);
            for (uint64_t i = 0; i < block.size; ++i)
                sent.push_back (inputPosition + static_cast<int64_t> (i));
        }
        inputPosition += static_cast<int64_t> (block.size);

        if (! block.stalled)
            for (; delivered < sent.size(); ++delivered)
                output.push_back (sent[delivered]);

        const uint64_t count = positions.stemSamplesInBlock (block.size);
        played.samples.insert (played.samples.end(), block.size - count, passedThrough);

        for (uint64_t left = count; left > 0;)
        {
            const auto run = positions.nextRun (left);
            if (run.gap)
            {
                played.samples.insert (played.samples.end(), run.length, silence);
                positions.gapPlayed (run.length);
            }
            else
            {
                while (positions.owed() > 0 && ! output.empty())
                {
                    const auto n = std::min<uint64_t> (positions.owed(), output.size());
                    output.erase (output.begin(), output.begin() + static_cast<long> (n));
                    positions.discarded (n);
                }
                uint64_t got = 0;
                if (positions.owed() == 0)
                    for (; got < run.length && ! output.empty(); ++got)
                    {
                        played.samples.push_back (output.front());
                        output.pop_front();
                    }
                played.samples.insert (played.samples.end(), run.length - got, silence);
                positions.enginePlayed (run.length, got);
            }
            left -= run.length;
        }
    }
    played.counts = positions.counts();
    return played;
}

std::string describe (const std::vector<int64_t>& samples)
{
    std::string s;
    for (const auto v : samples)
        s += v == passedThrough ? "P " : v == silence ? ". " : std::to_string (v) + " ";
    return s;
}

std::vector<Block> repeat (uint64_t size, size_t count, bool leftOut = false, bool stalled = false)
{
    return std::vector<Block> (count, Block { size, leftOut, stalled });
}

std::vector<Block> operator+ (std::vector<Block> a, const std::vector<Block>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// Where the stems start: the first block that carries them, and how many it carries.
struct PrimingCase
{
    uint64_t latency;
    std::vector<uint64_t> sizes;   // cycled
    size_t firstStemBlock;
    uint64_t stemSamplesInIt;
};
} // namespace

TEST (StreamPositions, PrimingPassesTheLatencyThroughThenEveryBlockCarriesStems)
{
    const std::vector<PrimingCase> cases = {
        { 265216, { 512 }, 518, 512 },
        { 265216, { 480 }, 552, 224 },
        { 288670, { 512 }, 563, 98 },
        { 10, { 3, 7 }, 2, 3 },
        { 0, { 64 }, 0, 64 },
        { 100, { 1 }, 100, 1 },
        { 100, { 4096 }, 0, 3996 },
    };
    for (const auto& c : cases)
    {
        StreamPositions positions;
        positions.reset (c.latency);
        uint64_t received = 0;
        for (size_t block = 0;; ++block)
        {
            const uint64_t n = c.sizes[block % c.sizes.size()];
            positions.inputSent (n);
            received += n;
            const uint64_t count = positions.stemSamplesInBlock (n);
            if (count == 0)
            {
                ASSERT_LT (block, c.firstStemBlock) << "latency " << c.latency << ": no stems in block " << block;
                continue;
            }
            EXPECT_EQ (block, c.firstStemBlock) << "latency " << c.latency;
            EXPECT_EQ (count, c.stemSamplesInIt) << "latency " << c.latency;
            EXPECT_EQ (received - count, c.latency) << "the first stem sample belongs to input position 0";
            const uint64_t next = c.sizes[(block + 1) % c.sizes.size()];
            EXPECT_EQ (positions.stemSamplesInBlock (next), next) << "every later block carries stems only";
            break;
        }
    }
}

TEST (StreamPositions, ExactSequenceThroughLateOutputAndLeftOutInput)
{
    // Latency 4, blocks of 4: priming; output late (silence, owed); the owed samples
    // thrown away when they arrive; input left out, played as silence at its positions.
    const std::vector<Block> blocks = { { 4, false, true }, { 4, false, true }, { 4 }, { 4, true }, { 4 }, { 4 } };
    const auto played = play (4, blocks);
    EXPECT_EQ (describe (played.samples), "P P P P . . . . 4 5 6 7 8 9 10 11 . . . . 16 17 18 19 ");
    EXPECT_EQ (played.counts.lateSamples, 4u);
    EXPECT_EQ (played.counts.discardedSamples, 4u);
    EXPECT_EQ (played.counts.droppedSamples, 4u);
    EXPECT_EQ (played.counts.gapSamples, 4u);
}

TEST (StreamPositions, EverySampleIsAlignedOrSilentAndTheStreamRecovers)
{
    struct Case
    {
        const char* name;
        uint64_t latency;
        std::vector<Block> blocks;
    };

    // Left out every third block of a stretch: more gaps waiting within one latency
    // than the ring holds.
    std::vector<Block> manyGaps;
    for (size_t i = 0; i < 1500; ++i)
        manyGaps.push_back ({ 64, i % 3 == 1, false });

    // Stalls and left-out blocks with sizes that do not divide one another.
    std::vector<Block> mixed;
    const uint64_t sizes[] = { 1, 33, 480, 4096, 7 };
    for (size_t i = 0; i < 600; ++i)
        mixed.push_back ({ sizes[i % 5], i % 17 == 3, (i / 40) % 3 == 1 });

    const std::vector<Case> cases = {
        { "steady", 1000, repeat (512, 40) },
        { "late output", 2048, repeat (256, 12) + repeat (256, 30, false, true) + repeat (256, 40) },
        { "late longer than the latency", 300, repeat (100, 4) + repeat (100, 20, false, true) + repeat (100, 30) },
        { "input left out", 1500, repeat (300, 10) + repeat (300, 7, true) + repeat (300, 20) },
        { "left out while late", 1024, repeat (128, 10) + repeat (128, 40, false, true) + repeat (128, 30, true, true)
                                           + repeat (128, 60) },
        { "more gaps than the ring", 60000, manyGaps + repeat (64, 1200) },
        { "mixed sizes", 3000, mixed + repeat (512, 40) },
    };

    for (const auto& c : cases)
    {
        const auto played = play (c.latency, c.blocks);
        const auto& s = played.samples;
        size_t wrong = 0, silent = 0, firstWrong = SIZE_MAX;
        for (size_t t = 0; t < s.size(); ++t)
        {
            const bool priming = t < c.latency;
            if (priming != (s[t] == passedThrough))
            {
                ++wrong;
                firstWrong = std::min (firstWrong, t);
            }
            else if (s[t] == silence)
                ++silent;
            else if (s[t] >= 0 && s[t] != static_cast<int64_t> (t - c.latency))
            {
                ++wrong;
                firstWrong = std::min (firstWrong, t);
            }
        }
        EXPECT_EQ (wrong, 0u) << c.name << ": first at " << firstWrong;
        EXPECT_EQ (silent, played.counts.lateSamples + played.counts.gapSamples) << c.name;

        // The stream ends aligned: the last blocks (all sent, none stalled) play input.
        const size_t tail = 512;
        ASSERT_GT (s.size(), tail + c.latency) << c.name;
        for (size_t t = s.size() - tail; t < s.size(); ++t)
            ASSERT_EQ (s[t], static_cast<int64_t> (t - c.latency)) << c.name << ": sample " << t;
    }
}

TEST (StreamPositions, ResetStartsPrimingAgainWithEmptyBooks)
{
    StreamPositions positions;
    positions.reset (10);
    positions.inputLeftOut (8);
    positions.inputSent (8);
    ASSERT_EQ (positions.stemSamplesInBlock (16), 6u);
    positions.enginePlayed (6, 0);
    ASSERT_GT (positions.owed(), 0u);

    positions.reset (20);
    EXPECT_EQ (positions.owed(), 0u);
    EXPECT_EQ (positions.latency(), 20u);
    EXPECT_TRUE (positions.priming());
    EXPECT_EQ (positions.counts().droppedSamples, 0u);
    EXPECT_EQ (positions.counts().lateSamples, 0u);
    positions.inputSent (20);
    EXPECT_EQ (positions.stemSamplesInBlock (20), 0u);
    EXPECT_EQ (positions.nextRun (5).gap, false) << "no gap left from before the reset";
}
