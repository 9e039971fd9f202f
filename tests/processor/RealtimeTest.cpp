// The processor on the audio thread with an engine that cannot keep up: bounded waits,
// silence instead of blocking, and the books that keep the stems aligned afterwards.

#include "LogCapture.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
constexpr double rate = 44100.0;
constexpr int blockSize = 512;
constexpr size_t latency44k = 265216;

size_t warningsContaining (const LogCapture& log, const std::string& text)
{
    size_t n = 0;
    for (const auto& message : log.messages (plog::warning))
        n += message.find (text) != std::string::npos ? 1 : 0;
    return n;
}
} // namespace

TEST (RealtimeProcessor, WaitBoundIsHalfABlock)
{
    AudioPluginAudioProcessor processor (copyingSource());
    processor.prepareToPlay (rate, blockSize);
    for (const int n : { 1, 64, 512, 4096 })
    {
        const double expected = 0.5 * n / rate * 1.0e9;
        EXPECT_NEAR (static_cast<double> (processor.realtimeWait (n).count()), expected, 1.0) << n << " samples";
    }
}

// An engine slower than real time: no processBlock call waits for it beyond the bound,
// and the processor can be torn down while the model is still running.
TEST (RealtimeProcessor, SlowEngineNeverHoldsTheAudioThreadBeyondTheBound)
{
    constexpr auto runTime = std::chrono::milliseconds (1500);
    auto processor = std::make_unique<AudioPluginAudioProcessor> (
        sourceWith ([runTime] { return std::make_shared<SlowInference> (runTime); }));
    processor->setNonRealtime (false);
    processor->prepareToPlay (rate, blockSize);
    ASSERT_EQ (processor->getLatencySamples(), static_cast<int> (latency44k));

    const auto input = makeNoise (latency44k + 3 * 44100);
    StereoBuffer output;
    std::chrono::nanoseconds longest {};
    size_t longestAt = 0;
    driveProcessor (*processor, input, output, 0, input.size(), { blockSize }, [&] (const BlockInfo& b)
    {
        if (b.took > longest)
        {
            longest = b.took;
            longestAt = b.position;
        }
    });

    const auto& stats = processor->getRealtimeStats();
    EXPECT_GT (stats.lateSamples, 0u) << "the engine was never late: the test proves nothing";

    // The bound plus room for scheduling on a busy machine; an unbounded wait would
    // last about a model run (1.5 s).
    const auto allowed = processor->realtimeWait (blockSize) + std::chrono::milliseconds (100);
    EXPECT_LT (longest.count(), allowed.count())
        << "longest call " << longest.count() / 1000 << " us at sample " << longestAt;

    const auto start = std::chrono::steady_clock::now();
    processor.reset();
    const auto teardown = std::chrono::steady_clock::now() - start;
    EXPECT_LT (teardown, runTime + std::chrono::seconds (3)) << "teardown waits for at most the running model call";
}

// The engine stalls (gate closed) while the host keeps rendering in real time: output
// is late (silence, owed) and later the input queue overflows (input left out). Then
// the engine recovers and the host bounces offline. Every output sample must be either
// silence or the input exactly one latency earlier, never shifted; all owed samples
// and all gaps must be accounted for, and the stream must end aligned.
TEST (RealtimeProcessor, OutputStaysAlignedThroughLateOutputAndOverflowingInput)
{
    auto gated = std::make_shared<GatedInference>();
    AudioPluginAudioProcessor processor (sourceWith ([gated] { return gated; }));
    auto& log = LogCapture::start (plog::warning);
    processor.setNonRealtime (false);
    processor.prepareToPlay (rate, blockSize);

    // Past what the stalled worker took (up to the model queue's 441,000 samples) plus
    // the input queue's 1,060,864.
    const size_t stallLength = 1'600'000;
    const auto input = makeNoise (stallLength + latency44k + 50'000, 7);
    StereoBuffer output;

    driveProcessor (processor, input, output, 0, stallLength, { blockSize });
    const auto stalled = processor.getRealtimeStats();
    ASSERT_TRUE (gated->hasRunWaiting());
    EXPECT_GT (stalled.lateSamples, 0u);
    EXPECT_GT (stalled.droppedSamples, 0u) << "the input queue never overflowed";
    EXPECT_EQ (stalled.underrunBursts, 0u) << "the burst is reported when it ends, not while it lasts";
    EXPECT_EQ (warningsContaining (log, "fell behind"), 0u);

    gated->openGate();
    processor.setNonRealtime (true);
    driveProcessor (processor, input, output, stallLength, input.size(), { blockSize });

    const auto& stats = processor.getRealtimeStats();
    EXPECT_EQ (stats.gapSamples, stats.droppedSamples) << "every gap was played as silence";
    EXPECT_EQ (stats.discardedSamples, stats.lateSamples) << "every owed sample was thrown away";
    EXPECT_EQ (stats.underrunBursts, 1u);
    EXPECT_EQ (warningsContaining (log, "fell behind"), 1u) << "one warning for the whole burst";

    const auto whole = countAlignment (input, output, latency44k, 0, input.size());
    EXPECT_EQ (whole.wrong, 0u) << "first misaligned sample at " << whole.firstWrong;
    EXPECT_EQ (whole.silent, stats.lateSamples + stats.gapSamples);

    // After the last gap has played, every sample is the stem.
    const size_t lastGapPlayed = stallLength + latency44k;
    const auto tail = countAlignment (input, output, latency44k, lastGapPlayed, input.size());
    EXPECT_EQ (tail.aligned, input.size() - lastGapPlayed)
        << tail.silent << " silent and " << tail.wrong << " wrong samples after recovery";
}

// The input passes through while priming; after that the stems come from what was sent.
TEST (RealtimeProcessor, PrimingPassesInputThroughThenPlaysTheStemExactly)
{
    AudioPluginAudioProcessor processor (copyingSource());
    processor.setNonRealtime (true);
    processor.prepareToPlay (rate, blockSize);

    const auto input = makeNoise (latency44k + 100'000, 3);
    StereoBuffer output;
    driveProcessor (processor, input, output, 0, input.size(), { 480, 512, 33 });

    EXPECT_TRUE (std::equal (input.left.begin(), input.left.begin() + latency44k, output.left.begin()));
    const auto stems = countAlignment (input, output, latency44k, latency44k, input.size());
    EXPECT_EQ (stems.aligned, input.size() - latency44k) << stems.silent << " silent, " << stems.wrong << " wrong";
}

// NaN and infinities in the input never reach the engine, so the stems stay finite.
TEST (RealtimeProcessor, NonFiniteInputNeverMakesTheStemsNonFinite)
{
    struct Case { const char* name; float value; };
    for (const auto& c : { Case { "NaN", std::nanf ("") }, Case { "+Inf", INFINITY }, Case { "-Inf", -INFINITY } })
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (true);
        processor.prepareToPlay (rate, 256);

        auto input = makeNoise (latency44k + 200'000, 11);
        const size_t badFrom = 50'000, badTo = 72'050;   // half a second, across block edges
        for (size_t i = badFrom; i < badTo; ++i)
            input.left[i] = c.value;
        input.right[badFrom + 7] = c.value;

        StereoBuffer output;
        driveProcessor (processor, input, output, 0, input.size(), { 256 });

        size_t nonFinite = 0;
        for (size_t t = latency44k; t < input.size(); ++t)
            nonFinite += (std::isfinite (output.left[t]) && std::isfinite (output.right[t])) ? 0 : 1;
        EXPECT_EQ (nonFinite, 0u) << c.name;
        EXPECT_EQ (processor.getRealtimeStats().nonFiniteSamples, badTo - badFrom + 1) << c.name;

        // Away from the cleaned stretch (one model window either side) the stem is exact.
        const size_t settled = badTo + 4096 + latency44k;
        const auto after = countAlignment (input, output, latency44k, settled, input.size());
        EXPECT_EQ (after.aligned, input.size() - settled) << c.name;
    }
}

// A host that stops between a burst and its end: the warning is still written once.
TEST (RealtimeProcessor, BurstStillOpenAtReleaseIsReportedOnce)
{
    auto gated = std::make_shared<GatedInference>();
    AudioPluginAudioProcessor processor (sourceWith ([gated] { return gated; }));
    auto& log = LogCapture::start (plog::warning);
    processor.prepareToPlay (rate, blockSize);

    const auto input = makeNoise (latency44k + 20 * blockSize, 5);
    StereoBuffer output;
    driveProcessor (processor, input, output, 0, input.size(), { blockSize });
    EXPECT_EQ (warningsContaining (log, "fell behind"), 0u);

    gated->openGate();
    processor.releaseResources();
    EXPECT_EQ (warningsContaining (log, "fell behind"), 1u);
    processor.releaseResources();
    EXPECT_EQ (warningsContaining (log, "fell behind"), 1u);
}
