// The processor on the audio thread with an engine that cannot keep up: no waits,
// silence instead of blocking, and the books that keep the stems aligned afterwards.
// Offline rendering at every host rate, and input the engine must not be given.

#include "LogCapture.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

namespace
{
constexpr double rate = 44100.0;

// Three tones below 4 kHz (every host rate's Nyquist frequency lies above).
StereoBuffer makeTones (size_t numSamples, double sampleRate)
{
    StereoBuffer s;
    s.left.resize (numSamples);
    s.right.resize (numSamples);
    for (size_t i = 0; i < numSamples; ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        s.left[i] = static_cast<float> (0.2 * std::sin (2.0 * M_PI * 310.0 * t) + 0.1 * std::sin (2.0 * M_PI * 1130.0 * t));
        s.right[i] = static_cast<float> (0.2 * std::sin (2.0 * M_PI * 470.0 * t) + 0.1 * std::sin (2.0 * M_PI * 2390.0 * t));
    }
    return s;
}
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

// An engine slower than real time: no processBlock call waits for it, and the processor
// can be torn down while the model is still running. The model run here ends only when
// the test lets it, so a call that waited for it would never return; the deadline only
// turns such a hang into a failure, and nothing depends on how long a call takes.
TEST (RealtimeProcessor, SlowEngineNeverHoldsTheAudioThread)
{
    auto gated = std::make_shared<GatedInference>();
    auto processor = std::make_unique<AudioPluginAudioProcessor> (sourceWith ([gated] { return gated; }));
    processor->setNonRealtime (false);
    processor->prepareToPlay (rate, blockSize);
    ASSERT_EQ (processor->getLatencySamples(), static_cast<int> (latency44k));

    const auto input = makeNoise (latency44k + 3 * 44100);
    StereoBuffer output;
    const size_t firstPart = 200'000;
    auto drive = std::async (std::launch::async, [&]
    {
        driveProcessor (*processor, input, output, 0, firstPart, { blockSize });
        // The worker reaches its model run, which then holds until the end.
        for (int i = 0; i < 60000 && ! gated->hasRunWaiting(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        driveProcessor (*processor, input, output, firstPart, input.size(), { blockSize });
    });
    const bool returned = drive.wait_for (std::chrono::minutes (10)) == std::future_status::ready;
    const bool modelWasRunning = gated->hasRunWaiting();
    if (! returned)
        gated->openGate();
    drive.wait();
    ASSERT_TRUE (returned) << "a processBlock call waited for the engine's model run";
    ASSERT_TRUE (modelWasRunning) << "the model never ran: the test proves nothing";

    const auto& stats = processor->getRealtimeStats();
    EXPECT_GT (stats.lateSamples, 0u) << "the engine was never late: the test proves nothing";

    // Torn down while the run may still be going: teardown waits for it, then ends.
    std::thread teardown ([&] { processor.reset(); });
    gated->openGate();
    teardown.join();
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

    // The audio thread never waits, so the stall is driven in two parts: the worker
    // reaches its model run in between.
    const size_t firstPart = 200'000;
    driveProcessor (processor, input, output, 0, firstPart, { blockSize });
    for (int i = 0; i < 1000 && ! gated->hasRunWaiting(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_TRUE (gated->hasRunWaiting());
    driveProcessor (processor, input, output, firstPart, stallLength, { blockSize });
    const auto stalled = processor.getRealtimeStats();
    EXPECT_GT (stalled.lateSamples, 0u);
    EXPECT_GT (stalled.droppedSamples, 0u) << "the input queue never overflowed";
    // The stalled worker keeps filling its model queue now and then, so a block may find
    // room for its input while a gap plays: that block ends a burst. Bursts end rarely,
    // never once per late block.
    const uint64_t stalledBlocks = (stallLength - firstPart) / blockSize;
    EXPECT_LT (stalled.underrunBursts * 20, stalledBlocks) << "a burst is reported when it ends, not while it lasts";

    gated->openGate();
    processor.setNonRealtime (true);
    driveProcessor (processor, input, output, stallLength, input.size(), { blockSize });

    const auto& stats = processor.getRealtimeStats();
    EXPECT_EQ (stats.gapSamples, stats.droppedSamples) << "every gap was played as silence";
    EXPECT_EQ (stats.discardedSamples, stats.lateSamples) << "every owed sample was thrown away";
    EXPECT_GT (stats.underrunBursts, 0u) << "the late output was never reported";
    EXPECT_LT (stats.underrunBursts * 20, stalledBlocks);
    EXPECT_EQ (warningsContaining (log, "fell behind"), stats.underrunBursts) << "one warning per burst";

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

// NaN, infinities and magnitudes beyond the safe range never reach the engine, so the
// stems stay finite.
TEST (RealtimeProcessor, NonFiniteInputNeverMakesTheStemsNonFinite)
{
    struct Case { const char* name; float value; };
    for (const auto& c : { Case { "NaN", std::nanf ("") }, Case { "+Inf", INFINITY }, Case { "-Inf", -INFINITY },
                           Case { "1e20", 1.0e20f }, Case { "-65537", -65537.0f } })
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
        EXPECT_EQ (processor.getRealtimeStats().replacedSamples, badTo - badFrom + 1) << c.name;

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

// Offline rendering waits for the engine's output, and every such wait must end: at
// every rate a host can run and with every block size, the stems arrive in time, so
// after priming no sample is silence. Below about 10.2 kHz the latency is shorter than
// the worker's usual first-cycle threshold, which once made the render wait for ever.
TEST (RealtimeProcessor, OfflineRendersFinishAtEveryHostRateWithoutSilence)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 8000.0, 1 }, Case { 8000.0, 4096 }, Case { 9600.0, 33 }, Case { 10000.0, 512 },
                           Case { 11025.0, 480 }, Case { 384000.0, 4096 }, Case { 384000.0, 77 } })
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (true);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto latency = static_cast<size_t> (processor.getLatencySamples());
        ASSERT_EQ (latency, static_cast<size_t> (265216.0 * c.rate / 44100.0)) << c.rate;

        const auto input = makeTones (latency + static_cast<size_t> (3 * c.rate), c.rate);
        StereoBuffer output;
        driveProcessor (processor, input, output, 0, input.size(), { c.blockSize });

        const auto stats = processor.getRealtimeStats();
        EXPECT_EQ (stats.lateSamples, 0u) << c.rate << " Hz, " << c.blockSize << "-sample blocks";
        EXPECT_EQ (stats.droppedSamples, 0u) << c.rate << " Hz";

        // The stems carry the signal (the rate conversions shift it by a few samples,
        // so compare energy rather than samples; the tones lie below every rate's
        // Nyquist frequency).
        double inputEnergy = 0.0, outputEnergy = 0.0;
        size_t silent = 0;
        for (size_t t = latency; t < input.size(); ++t)
        {
            inputEnergy += static_cast<double> (input.left[t - latency]) * input.left[t - latency];
            outputEnergy += static_cast<double> (output.left[t]) * output.left[t];
            silent += output.left[t] == 0.0f && output.right[t] == 0.0f ? 1 : 0;
        }
        EXPECT_LT (silent, 8u) << c.rate << " Hz";
        EXPECT_NEAR (outputEnergy / inputEnergy, 1.0, 0.1) << c.rate << " Hz";
    }
}

// Up to the safe range's edge, input is a signal like any other: it reaches the engine
// unchanged (a copying model gives it back).
TEST (RealtimeProcessor, InputAtTheSafeLimitIsSentUnchanged)
{
    AudioPluginAudioProcessor processor (copyingSource());
    processor.setNonRealtime (true);
    processor.prepareToPlay (rate, blockSize);

    // Noise scaled to just below the limit, and one sample exactly at it.
    auto input = makeNoise (latency44k + 50'000, 17);
    for (auto* channel : { &input.left, &input.right })
        for (auto& v : *channel)
            v *= 2.0f * AudioPluginAudioProcessor::safeInputLimit * 0.999f;
    input.left[1000] = AudioPluginAudioProcessor::safeInputLimit;

    StereoBuffer output;
    driveProcessor (processor, input, output, 0, input.size(), { blockSize });
    EXPECT_EQ (processor.getRealtimeStats().replacedSamples, 0u);
    const auto aligned = countAlignment (input, output, latency44k, latency44k + 8192, input.size(), 1.0f);
    EXPECT_EQ (aligned.aligned, input.size() - latency44k - 8192) << aligned.silent << " silent, " << aligned.wrong << " wrong";
}
