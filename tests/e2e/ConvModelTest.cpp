// Another model than the embedded one, through the whole chain: its stored form under
// a key of its own, the restore, the real ONNX Runtime session and the real engine
// inside the processor class.

#include "ModelImage.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
// In samples, about 6.01 s at 44.1 kHz. render() checks that the processor reports this value,
// because the stem comparisons use it as their offset.
constexpr size_t latencyAt44k = 265216;

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value: a
// file that cannot be opened records a failure and comes back empty.
std::vector<uint8_t> readFile (const char* path)
{
    std::ifstream in (path, std::ios::binary);
    EXPECT_TRUE (in.good()) << "cannot open " << path;
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

std::array<uint8_t, modelKeySize> convModelKey()
{
    // Two hex digits make one key byte, so "1f" becomes 31. The text needs 2 * modelKeySize
    // digits; if it is too short, substr or stoul throws.
    const std::string hex = PARTIVA_CONV_MODEL_KEY;
    std::array<uint8_t, modelKeySize> key {};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t> (std::stoul (hex.substr (2 * i, 2), nullptr, 16));
    return key;
}

std::vector<uint8_t> restoreConvModel()
{
    const auto stored = readFile (PARTIVA_CONV_MODEL ".scrambled");
    const auto key = convModelKey();
    return unscrambleImage (stored, key);
}

// The conv model restored from its stored form; the session comes from the real
// createInference, as in the plug-in.
EngineSource convModelSource()
{
    EngineSource source;
    source.modelBytes = restoreConvModel;
    return source;
}

// Each call builds its own processor, so no audio held from one render reaches the next. An empty
// source leaves the processor on its default model. The checks do not stop the render, so a wrong
// latency shows up along with its effect on the stems.
StereoSignal render (EngineSource source, const StereoSignal& input, bool vocals)
{
    AudioPluginAudioProcessor processor (std::move (source));
    processor.setVocalsSelected (vocals);
    processor.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (processor.hasEngine()) << "the model was not accepted";
    EXPECT_EQ (static_cast<size_t> (processor.getLatencySamples()), latencyAt44k);
    return runProcessor (processor, input, { 512 });
}

// rms over both channels of a(t) - b(t - shift) for t in [from, to).
double rmsDifference (const StereoSignal& a, const StereoSignal* b, size_t shift, size_t from, size_t to)
{
    // Without b this is the plain rms of a. from must be at least shift, or t - shift wraps
    // around, and to must lie above from, or the division is by zero. The 2.0 counts both
    // channels: a difference of 0.5 in every sample gives 0.5.
    double sum = 0.0;
    for (size_t t = from; t < to; ++t)
        for (const auto [x, y] : { std::pair (a.left[t], b ? b->left[t - shift] : 0.0f),
                                   std::pair (a.right[t], b ? b->right[t - shift] : 0.0f) })
            sum += (static_cast<double> (x) - y) * (static_cast<double> (x) - y);
    return std::sqrt (sum / (2.0 * static_cast<double> (to - from)));
}
} // namespace

TEST (ConvModel, StoredUnderItsOwnKeyRestoresByteForByte)
{
    const auto plain = readFile (PARTIVA_CONV_MODEL);
    const auto stored = readFile (PARTIVA_CONV_MODEL ".scrambled");
    // Two empty files would pass the size and byte comparisons, so an empty model is ruled out
    // first.
    ASSERT_FALSE (plain.empty());
    ASSERT_EQ (stored.size(), plain.size());
    ASSERT_NE (stored, plain) << "the stored form must be scrambled";

    const auto restored = restoreConvModel();
    ASSERT_EQ (restored.size(), plain.size());
    // The sizes are asserted equal before this, since this form of std::mismatch reads plain for
    // as long as restored lasts. It also lets the message name the first wrong byte.
    const auto firstDiff = std::mismatch (restored.begin(), restored.end(), plain.begin());
    EXPECT_EQ (firstDiff.first, restored.end())
        << "restored model differs from the model file at byte " << (firstDiff.first - restored.begin())
        << " of " << plain.size();
}

TEST (ConvModel, SeparatesThroughTheProcessorAndItsStemsAddUpToTheInput)
{
    // One latency of priming and then exactly three seconds (132300 samples) of stems to compare.
    const auto input = makeTestMix (latencyAt44k + 3 * 44100, 44100.0);
    const auto vocals = render (convModelSource(), input, true);
    const auto instrumental = render (convModelSource(), input, false);
    const auto defaultVocals = render ({}, input, true);

    const size_t from = latencyAt44k, to = input.size();
    size_t nonFinite = 0;
    // This has to come before the search for the worst sample: a comparison with NaN is false, so
    // a NaN there would never count as the worst and the sum check could pass.
    for (const auto* s : { &vocals, &instrumental })
        for (size_t t = from; t < to; ++t)
            nonFinite += ! std::isfinite (s->left[t]) + ! std::isfinite (s->right[t]);
    ASSERT_EQ (nonFinite, 0u) << "non-finite output samples after priming";

    // vocals + instrumental against the input one latency earlier.
    StereoSignal sum;
    sum.left.resize (input.size());
    sum.right.resize (input.size());
    for (size_t t = 0; t < input.size(); ++t)
    {
        sum.left[t] = vocals.left[t] + instrumental.left[t];
        sum.right[t] = vocals.right[t] + instrumental.right[t];
    }
    double worst = 0.0;
    size_t worstAt = from;
    // Output at t belongs to input at t - latencyAt44k; starting at from makes the first input
    // index 0.
    for (size_t t = from; t < to; ++t)
        for (const double d : { sum.left[t] - input.left[t - latencyAt44k], sum.right[t] - input.right[t - latencyAt44k] })
            if (std::abs (d) > worst)
                worst = std::abs (d), worstAt = t;

    // The input is measured over the window one latency earlier, so that its level is that of the
    // same music the stems are made from.
    const double inputRms = rmsDifference (input, nullptr, 0, from - latencyAt44k, to - latencyAt44k);
    const double vocalRms = rmsDifference (vocals, nullptr, 0, from, to);
    const double fromInput = rmsDifference (vocals, &input, latencyAt44k, from, to);
    const double fromDefault = rmsDifference (vocals, &defaultVocals, 0, from, to);
    // Printed before the checks, so that the measured values appear in passing runs too.
    std::printf ("conv model: input rms %.4g, vocals rms %.4g, |vocals - input| rms %.4g, "
                 "|vocals - default model's vocals| rms %.4g, max |vocals + instrumental - input| %.3g at sample %zu\n",
                 inputRms, vocalRms, fromInput, fromDefault, worst, worstAt);

    // Both stems come from the same deterministic stream: only float rounding may differ.
    EXPECT_LT (worst, 1.0e-6) << "stems do not add up to the input delayed by the latency, worst at sample " << worstAt;
    // These three bounds scale with the input's level: for an input rms of 0.1 each value must
    // exceed 0.005. The sum check alone would also pass for a silent stem beside an untouched
    // input.
    EXPECT_GT (vocalRms, 0.05 * inputRms) << "the conv model's vocals are nearly silent";
    EXPECT_GT (fromInput, 0.05 * inputRms) << "the conv model's vocals are the input passed through";
    EXPECT_GT (fromDefault, 0.05 * inputRms) << "the conv model's vocals are the default model's";
}
