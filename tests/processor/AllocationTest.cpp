// Counts heap allocations made on the thread that runs processBlock, in every kind of
// block (AllocationCounter.h sees every allocation of the program). Not built under
// sanitizers, which replace malloc themselves.

#include "AllocationCounter.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{
struct CountedBlock
{
    uint64_t allocations = 0;
    bool newOutput = false;   // engine output had arrived since the block before
    bool late = false;        // played silence because the output was not there
    bool leftOut = false;     // input the engine had no room for
    bool reported = false;    // ended an underrun burst, which queues a log record
};

// Blocks come at most speed times faster than real time, so that the engine keeps up
// and new output arrives between blocks, as with a host.
std::vector<CountedBlock> countAllocations (AudioPluginAudioProcessor& processor, double rate, const StereoBuffer& input,
                                            int blockSize, size_t from = 0, size_t to = SIZE_MAX, double speed = 20.0)
{
    to = std::min (to, input.size());
    const auto start = std::chrono::steady_clock::now();
    std::vector<CountedBlock> blocks;
    blocks.reserve ((to - from) / static_cast<size_t> (blockSize) + 1);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (size_t position = from; position + static_cast<size_t> (blockSize) <= to; position += static_cast<size_t> (blockSize))
    {
        buffer.copyFrom (0, 0, input.left.data() + position, blockSize);
        buffer.copyFrom (1, 0, input.right.data() + position, blockSize);
        const auto before = processor.getRealtimeStats();
        const auto counted = audioThreadAllocations.load();
        countThisThread = true;
        processor.processBlock (buffer, midi);
        countThisThread = false;
        const auto after = processor.getRealtimeStats();
        blocks.push_back ({ audioThreadAllocations.load() - counted, after.newOutputBlocks != before.newOutputBlocks,
                            after.lateSamples != before.lateSamples, after.droppedSamples != before.droppedSamples,
                            after.underrunBursts != before.underrunBursts });
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                   std::chrono::duration<double> (static_cast<double> (position + static_cast<size_t> (blockSize) - from) / rate / speed)));
    }
    return blocks;
}

struct BlockKinds
{
    size_t newOutput = 0, late = 0, leftOut = 0, reported = 0, allocating = 0;
    uint64_t worst = 0;
};

BlockKinds tally (const std::vector<CountedBlock>& blocks)
{
    BlockKinds k;
    for (const auto& b : blocks)
    {
        k.newOutput += b.newOutput ? 1 : 0;
        k.late += b.late ? 1 : 0;
        k.leftOut += b.leftOut ? 1 : 0;
        k.reported += b.reported ? 1 : 0;
        k.allocating += b.allocations > 0 ? 1 : 0;
        k.worst = std::max (k.worst, b.allocations);
    }
    return k;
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

// Real time, with the engine running beside: no block allocates, including the priming
// blocks and those in which new engine output has arrived.
TEST (AudioThreadAllocations, NoBlockAllocates)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 44100.0, 512 }, Case { 48000.0, 64 }, Case { 96000.0, 4096 }, Case { 44100.0, 32 } })
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (false);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto latency = static_cast<size_t> (processor.getLatencySamples());
        const auto input = makeNoise (latency + static_cast<size_t> (4 * c.rate), 9);

        const auto kinds = tally (countAllocations (processor, c.rate, input, c.blockSize));
        EXPECT_GT (kinds.newOutput, 0u) << c.rate << " Hz: no engine output ever arrived";
        EXPECT_EQ (kinds.allocating, 0u) << c.rate << " Hz, " << c.blockSize << "-sample blocks: up to "
                                         << kinds.worst << " allocations in one block";
    }
}

// An engine that stalls: late blocks, then (once it runs again) the block that ends the
// burst and queues its warning; and, in a longer stall, input left out. None allocates.
TEST (AudioThreadAllocations, LateLeftOutAndReportingBlocksAllocateNothing)
{
    constexpr double rate = 44100.0;
    constexpr int blockSize = 512;

    {
        auto gated = std::make_shared<GatedInference>();
        AudioPluginAudioProcessor processor (sourceWith ([gated] { return gated; }));
        processor.setNonRealtime (false);
        processor.prepareToPlay (rate, blockSize);
        const auto latency = static_cast<size_t> (processor.getLatencySamples());
        const auto input = makeNoise (latency + 40 * blockSize + static_cast<size_t> (rate), 5);

        auto blocks = countAllocations (processor, rate, input, blockSize, 0, latency + 40 * blockSize);
        gated->openGate();
        ASSERT_TRUE (waitForEngineToCatchUp (processor, 10 * blockSize)) << "the worker never caught up";
        const auto after = countAllocations (processor, rate, input, blockSize, latency + 40 * blockSize);
        blocks.insert (blocks.end(), after.begin(), after.end());

        const auto kinds = tally (blocks);
        EXPECT_GT (kinds.late, 0u);
        EXPECT_GT (kinds.reported, 0u) << "the burst never ended";
        EXPECT_GT (kinds.newOutput, 0u);
        EXPECT_EQ (kinds.allocating, 0u) << "up to " << kinds.worst << " allocations in one block";
    }
    {
        auto gated = std::make_shared<GatedInference>();
        AudioPluginAudioProcessor processor (sourceWith ([gated] { return gated; }));
        processor.setNonRealtime (false);
        processor.prepareToPlay (rate, blockSize);
        // Past what the stalled worker took (the model queue) plus the input queue.
        const auto input = makeNoise (1'600'000, 6);
        const auto kinds = tally (countAllocations (processor, rate, input, blockSize));
        gated->openGate();
        EXPECT_GT (kinds.leftOut, 0u) << "the input queue never overflowed";
        EXPECT_EQ (kinds.allocating, 0u) << "up to " << kinds.worst << " allocations in one block";
    }
}

// A host's session: bypass on and off, a stop (reset, called on the audio thread), stem
// switches every few blocks, and a model that fails mid-stream. No block allocates,
// nor does the reset.
TEST (AudioThreadAllocations, SessionEventsAllocateNothing)
{
    struct Case { double rate; int blockSize; int failingRun; };
    for (const auto& c : { Case { 44100.0, 32, 0 }, Case { 48000.0, 4096, 0 }, Case { 44100.0, 512, 3 }, Case { 48000.0, 64, 3 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.blockSize) + "-sample blocks"
                      + (c.failingRun > 0 ? ", failing model" : ""));
        auto model = c.failingRun > 0 ? std::make_shared<FailingLaterInference> (c.failingRun, 0.25f)
                                      : std::make_shared<FailingLaterInference> (INT32_MAX, 0.25f);
        AudioPluginAudioProcessor processor (sourceWith ([model] { return model; }));
        processor.setNonRealtime (false);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto input = makeNoise (static_cast<size_t> (processor.getLatencySamples()) + static_cast<size_t> (7 * c.rate), 11);
        uint64_t allocations = 0;
        size_t allocatingBlocks = 0;
        const auto session = playSession (processor, c.rate, c.blockSize, input, [&] (const std::function<void()>& calls)
        {
            const auto counted = audioThreadAllocations.load();
            countThisThread = true;
            calls();
            countThisThread = false;
            const auto made = audioThreadAllocations.load() - counted;
            allocations += made;
            allocatingBlocks += made > 0 ? 1 : 0;
        });
        EXPECT_GT (session.bypassedBlocks, 0u);
        EXPECT_EQ (session.resets, 1u);
        if (c.failingRun > 0)
            EXPECT_GE (model->calls.load(), c.failingRun) << "the model never failed";
        EXPECT_EQ (allocations, 0u) << "in " << allocatingBlocks << " of " << session.blocks << " blocks";
    }
}
