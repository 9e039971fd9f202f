// The processor class driven directly, with the real engine and a deterministic
// stand-in for the model.

#include "ProcessorTestHelpers.h"

#include <IInference.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace
{
constexpr size_t latencyAt44k = 265216;
constexpr size_t latencyAt48k = 288670;

struct Difference
{
    double maxAbs = 0.0;
    size_t worstIndex = 0;
    double rms = 0.0;
};

// Compares output[t] with expected(t) for t in [from, to) on both channels.
template <typename Expected>
Difference compare (const StereoSignal& output, size_t from, size_t to, Expected&& expected)
{
    Difference d;
    double sum = 0.0;
    for (size_t t = from; t < to; ++t)
    {
        const auto [l, r] = expected (t);
        for (const double diff : { output.left[t] - l, output.right[t] - r })
        {
            sum += diff * diff;
            if (std::abs (diff) > d.maxAbs)
            {
                d.maxAbs = std::abs (diff);
                d.worstIndex = t;
            }
        }
    }
    d.rms = to > from ? std::sqrt (sum / (2.0 * static_cast<double> (to - from))) : 0.0;
    return d;
}

double rmsOf (const StereoSignal& s, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t t = from; t < to; ++t)
        sum += static_cast<double> (s.left[t]) * s.left[t] + static_cast<double> (s.right[t]) * s.right[t];
    return std::sqrt (sum / (2.0 * static_cast<double> (to - from)));
}

// "Vocals" = the bins below about 2.7 kHz, frame by frame. A model that looks ahead
// (the default one does) sees how the worker happened to cut the stream into
// segments, which depends on thread timing; these tests are about the processor's
// bookkeeping, so two runs must compute the same stems.
class LowBandInference final : public IInference
{
public:
    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        const auto bins = static_cast<size_t> (dims[3]);
        const auto rows = static_cast<size_t> (dims[0] * dims[1] * dims[2]);
        for (size_t r = 0; r < rows; ++r)
            for (size_t b = 0; b < bins; ++b)
                output[r * bins + b] = b < 256 ? input[r * bins + b] : 0.0f;
        return true;
    }
};

EngineSource lowBandModel()
{
    EngineSource source;
    source.makeInference = [] (const std::vector<uint8_t>&) { return std::make_shared<LowBandInference>(); };
    return source;
}

// Two instances fed the same input compute the same stems, up to rounding.
constexpr double sameStreamTolerance = 1.0e-5;

StereoSignal vocalReference (const StereoSignal& input, double sampleRate)
{
    AudioPluginAudioProcessor reference (lowBandModel());
    reference.prepareToPlay (sampleRate, 512);
    return runProcessor (reference, input, { 512 });
}
} // namespace

TEST (ProcessorWithoutEngine, PassesAudioThroughBeforePreparationAndAfterRelease)
{
    AudioPluginAudioProcessor processor;
    EXPECT_FALSE (processor.hasEngine());
    EXPECT_TRUE (processor.getVocalsSelected()) << "a new instance starts with the vocals";

    const auto input = makeTestMix (4096, 44100.0);
    auto output = runProcessor (processor, input, { 1000 });
    EXPECT_EQ (output.left, input.left);
    EXPECT_EQ (output.right, input.right);

    processor.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (processor.hasEngine());
    processor.releaseResources();
    EXPECT_FALSE (processor.hasEngine());
    output = runProcessor (processor, input, { 512 });
    EXPECT_EQ (output.left, input.left);
    EXPECT_EQ (output.right, input.right);
}

// A switch fades from the stem playing to the one chosen, 10 ms for the whole way, from
// the next sample on and without a gap.
TEST (ProcessorStreaming, StemSwitchFadesFromTheNextSampleWithoutAGap)
{
    constexpr double rate = 44100.0;
    constexpr int block = 512;
    const auto input = makeTestMix (latencyAt44k + 3 * 44100, rate);
    const auto vocals = vocalReference (input, rate);

    AudioPluginAudioProcessor processor (lowBandModel());
    processor.prepareToPlay (rate, block);
    ASSERT_EQ (static_cast<size_t> (processor.getLatencySamples()), latencyAt44k);

    // Flip the stem every 7 blocks once the stems flow, including on the block that
    // straddles the end of priming.
    std::vector<bool> vocalsAt (input.size(), true);
    const auto output = runProcessor (processor, input, { block }, [&] (size_t index, size_t position)
    {
        const bool selectVocals = (index / 7) % 2 == 0;
        processor.setVocalsSelected (selectVocals);
        std::fill (vocalsAt.begin() + static_cast<long> (position),
                   vocalsAt.begin() + static_cast<long> (std::min (input.size(), position + block)), selectVocals);
    });

    const auto priming = compare (output, 0, latencyAt44k, [&] (size_t t) { return std::pair (input.left[t], input.right[t]); });
    EXPECT_EQ (priming.maxAbs, 0.0) << "priming must pass the input through; first difference near sample " << priming.worstIndex;

    // The vocals' weight: the choice while priming, then a step of 1/441 a sample towards it.
    std::vector<float> weight (input.size(), 1.0f);
    float w = 1.0f;
    const float step = 1.0f / 441.0f;
    for (size_t position = 0; position < input.size(); position += block)
    {
        const float target = vocalsAt[position] ? 1.0f : 0.0f;
        const size_t end = std::min (input.size(), position + block);
        if (end <= latencyAt44k)
        {
            w = target;
            continue;
        }
        for (size_t t = std::max (position, latencyAt44k); t < end; ++t)
            weight[t] = w = target > w ? std::min (target, w + step) : std::max (target, w - step);
    }

    size_t fading = 0;
    const auto stems = compare (output, latencyAt44k, input.size(), [&] (size_t t)
    {
        const auto d = t - latencyAt44k;
        const double v = weight[t];
        fading += v > 0.0 && v < 1.0 ? 1 : 0;
        return std::pair<double, double> (vocals.left[t] * v + (input.left[d] - vocals.left[t]) * (1.0 - v),
                                          vocals.right[t] * v + (input.right[d] - vocals.right[t]) * (1.0 - v));
    });
    std::printf ("stem switching: max |output - expected mix| = %.3g (at sample %zu), rms %.3g, %zu fading samples\n",
                 stems.maxAbs, stems.worstIndex, stems.rms, fading);
    EXPECT_GT (fading, 10u * 440u) << "a fade at every switch";
    EXPECT_LT (stems.maxAbs, sameStreamTolerance)
        << "sample " << stems.worstIndex << " (" << (vocalsAt[stems.worstIndex] ? "vocals" : "instrumental")
        << " selected, vocal weight " << weight[stems.worstIndex] << ") differs from the expected mix";
}

TEST (ProcessorStreaming, BlocksLongerThanTheStoredRemainderAreFilledWithoutAGap)
{
    constexpr double rate = 44100.0;
    const auto input = makeTestMix (latencyAt44k + 4 * 44100, rate);
    const auto vocals = vocalReference (input, rate);

    // Odd sizes, several larger than what is usually left of a fetch, so fetch
    // boundaries fall inside blocks at many different offsets.
    const std::vector<int> blockSizes { 1, 4096, 333, 12345, 8192, 17, 1024, 9999 };
    AudioPluginAudioProcessor processor (lowBandModel());
    processor.prepareToPlay (rate, 12345);
    const auto output = runProcessor (processor, input, blockSizes);

    const auto priming = compare (output, 0, latencyAt44k, [&] (size_t t) { return std::pair (input.left[t], input.right[t]); });
    EXPECT_EQ (priming.maxAbs, 0.0) << "first difference near sample " << priming.worstIndex;

    const auto stem = compare (output, latencyAt44k, input.size(), [&] (size_t t) { return std::pair (vocals.left[t], vocals.right[t]); });
    std::printf ("irregular blocks: max |output - vocals with 512-sample blocks| = %.3g (at sample %zu)\n",
                 stem.maxAbs, stem.worstIndex);
    EXPECT_LT (stem.maxAbs, sameStreamTolerance) << "output departs from the vocal stream at sample " << stem.worstIndex;
    EXPECT_GT (rmsOf (output, latencyAt44k, input.size()), 1.0e-3) << "the vocal stream must not be silence";
}

struct InstrumentalCase
{
    const char* name;
    double rate;
    size_t latency;
    double hissLevel;
    double maxErrorDb; // rms error relative to the input's rms
};

class OwnInstrumental : public ::testing::TestWithParam<InstrumentalCase> {};

// The plug-in's own instrumental is the mixture at the model rate minus the vocals,
// converted back to the host rate; input - vocals keeps the mixture as it came in.
// At 44.1 kHz both are the same up to float rounding. At other rates they differ by
// the round trip through the converters: whatever lies above the model rate's band
// edge (about 20 kHz), and the converters' passband error.
TEST_P (OwnInstrumental, IsCloseToInputMinusVocals)
{
    const auto c = GetParam();
    const double rate = c.rate;
    const size_t latency = c.latency;
    const auto input = makeTestMix (latency + 3 * static_cast<size_t> (rate), rate, 1, c.hissLevel);
    const auto vocals = vocalReference (input, rate);

    AudioPluginAudioProcessor processor (lowBandModel());
    processor.setVocalsSelected (false);
    processor.prepareToPlay (rate, 512);
    ASSERT_EQ (static_cast<size_t> (processor.getLatencySamples()), latency);
    const auto instrumental = runProcessor (processor, input, { 512 });

    // Skip the first half second of stems: the converters' start-up transient.
    const size_t from = latency + static_cast<size_t> (rate / 2);
    const size_t to = input.size();
    const auto signalRms = rmsOf (input, from - latency, to - latency);

    auto errorAtShift = [&] (long shift)
    {
        return compare (instrumental, from, to, [&] (size_t t)
        {
            const auto source = static_cast<size_t> (static_cast<long> (t - latency) + shift);
            return std::pair<double, double> (input.left[source] - vocals.left[t], input.right[source] - vocals.right[t]);
        });
    };

    // Also look for a better-aligned delay nearby: the reported latency must be it.
    long bestShift = 0;
    double bestRms = errorAtShift (0).rms;
    for (long shift = -8; shift <= 8; ++shift)
        if (const auto d = errorAtShift (shift); d.rms < bestRms)
            bestRms = d.rms, bestShift = shift;

    const auto atLatency = errorAtShift (0);
    const double errorDb = 20.0 * std::log10 (std::max (atLatency.rms, 1.0e-12) / signalRms);
    std::printf ("%s: own instrumental vs input - vocals: rms error %.3g = %.1f dB re input, max %.3g "
                 "(input rms %.3g); best alignment at %+ld samples\n",
                 c.name, atLatency.rms, errorDb, atLatency.maxAbs, signalRms, bestShift);
    RecordProperty ("instrumental_error_db", std::to_string (errorDb));

    EXPECT_LT (errorDb, c.maxErrorDb) << "rms error " << atLatency.rms << " against an input rms of " << signalRms;
    EXPECT_EQ (bestShift, 0) << "the instrumental is offset from the reported latency";
}

INSTANTIATE_TEST_SUITE_P (RatesAndMaterial, OwnInstrumental,
                          ::testing::Values (InstrumentalCase { "at_44100Hz_tones_and_noise", 44100.0, latencyAt44k, 0.05, -120.0 },
                                             InstrumentalCase { "at_48000Hz_tones_below_4kHz", 48000.0, latencyAt48k, 0.0, -50.0 },
                                             InstrumentalCase { "at_48000Hz_tones_and_white_noise_to_24kHz", 48000.0, latencyAt48k, 0.05, -15.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (ProcessorPreparation, APreparationAtANewRateKeepsTheStemChoiceAndReportsTheNewLatency)
{
    AudioPluginAudioProcessor processor;
    processor.setVocalsSelected (false);

    struct Case { double rate; size_t latency; };
    for (const auto c : { Case { 44100.0, latencyAt44k }, Case { 48000.0, latencyAt48k }, Case { 48000.0, latencyAt48k } })
    {
        processor.prepareToPlay (c.rate, 512);
        EXPECT_TRUE (processor.hasEngine()) << c.rate;
        EXPECT_EQ (static_cast<size_t> (processor.getLatencySamples()), c.latency) << "at " << c.rate << " Hz";
        EXPECT_FALSE (processor.getVocalsSelected()) << "the stem choice survives preparation at " << c.rate << " Hz";

        const auto input = makeTestMix (8192, c.rate);
        const auto output = runProcessor (processor, input, { 512 });
        EXPECT_EQ (output.left, input.left) << "a new preparation starts priming again";
    }
}

TEST (ProcessorLayouts, OnlyStereoInToStereoOutIsAccepted)
{
    AudioPluginAudioProcessor processor;
    using Set = juce::AudioChannelSet;
    struct Case { Set in, out; bool accepted; };
    const Case cases[] {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::stereo(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

// Finite input of any magnitude gives finite stems with the default model: a single
// absurd spike in a long signal, and a signal made of nothing but absurd values. Beyond
// the safe range the engine gets silence, as for NaN.
TEST (ProcessorInput, HugeFiniteInputGivesFiniteStems)
{
    constexpr double rate = 44100.0;
    struct Case { const char* name; bool spike; bool vocals; };
    for (const auto& c : { Case { "spike of 1e20, vocals", true, true }, Case { "square of 1e30, instrumental", false, false } })
    {
        auto input = makeTestMix (latencyAt44k + 8 * 44100, rate);
        if (c.spike)
        {
            input.left[100'000] = 1.0e20f;
        }
        else
        {
            for (size_t i = 0; i < input.size(); ++i)
                input.left[i] = input.right[i] = (i / 50) % 2 == 0 ? 1.0e30f : -1.0e30f;
        }

        AudioPluginAudioProcessor processor;
        processor.setVocalsSelected (c.vocals);
        processor.prepareToPlay (rate, 512);
        ASSERT_TRUE (processor.hasEngine());
        const auto output = runProcessor (processor, input, { 512 });

        size_t nonFinite = 0;
        for (size_t t = latencyAt44k; t < output.size(); ++t)
            nonFinite += std::isfinite (output.left[t]) && std::isfinite (output.right[t]) ? 0 : 1;
        EXPECT_EQ (nonFinite, 0u) << c.name;
        EXPECT_EQ (processor.getRealtimeStats().lateSamples, 0u) << c.name;
    }
}
