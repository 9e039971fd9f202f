// The processor under the conditions hosts create: many preparations, many instances,
// every common sample rate and block size. A copying model stands in for the real one
// (which is slow on small machines), except where the real backend itself is tested.

#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace
{
uint64_t expectedLatency (double rate)
{
    return static_cast<uint64_t> (rate / 44100.0 * 265216.0);
}

bool allFinite (const StereoBuffer& s, size_t from, size_t to)
{
    for (size_t t = from; t < to; ++t)
        if (! std::isfinite (s.left[t]) || ! std::isfinite (s.right[t]))
            return false;
    return true;
}

// Best match of output against the input delayed by latency + lag, over lags in
// [-maxLag, maxLag]: the rate conversions add a small delay of their own.
struct Match
{
    int lag = 0;
    double correlation = 0.0;
};

Match bestMatch (const StereoBuffer& input, const StereoBuffer& output, size_t latency, size_t from, size_t to, int maxLag)
{
    Match best;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t t = from; t < to; ++t)
        {
            const auto source = static_cast<ptrdiff_t> (t) - static_cast<ptrdiff_t> (latency) - lag;
            if (source < 0 || source >= static_cast<ptrdiff_t> (input.size()))
                continue;
            const double x = input.left[static_cast<size_t> (source)], y = output.left[t];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0;
        if (c > best.correlation)
            best = { lag, c };
    }
    return best;
}

// Smooth material (tones well inside every rate's band) so that the rate conversions
// pass it nearly unchanged.
StereoBuffer makeTones (size_t n, double rate)
{
    StereoBuffer s;
    s.left.resize (n);
    s.right.resize (n);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        s.left[i] = static_cast<float> (0.3 * std::sin (2.0 * M_PI * 441.3 * t) + 0.2 * std::sin (2.0 * M_PI * 1234.5 * t + 0.3 * std::sin (2.0 * M_PI * 3.0 * t)));
        s.right[i] = static_cast<float> (0.25 * std::sin (2.0 * M_PI * 611.1 * t) + 0.2 * std::sin (2.0 * M_PI * 2345.6 * t));
    }
    return s;
}

std::vector<int> randomSizes (int largest, uint32_t seed)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> size (1, largest);
    std::vector<int> sizes (997);
    for (auto& s : sizes)
        s = size (random);
    return sizes;
}
} // namespace

//==============================================================================
struct RateCase
{
    double rate;
    std::vector<int> blockSizes;
    std::string name;
};

class RatesAndBlockSizes : public ::testing::TestWithParam<RateCase>
{
};

// Offline render of a latency plus a second: the reported latency, finite output, the
// input passed through while priming and then the stem (the copying model gives the
// input back) at the reported delay.
TEST_P (RatesAndBlockSizes, StemFollowsTheInputAtTheReportedLatency)
{
    const auto& c = GetParam();
    const int largest = *std::max_element (c.blockSizes.begin(), c.blockSizes.end());
    AudioPluginAudioProcessor processor (copyingSource());
    processor.setNonRealtime (true);
    processor.prepareToPlay (c.rate, largest);

    const auto latency = static_cast<size_t> (processor.getLatencySamples());
    ASSERT_EQ (latency, expectedLatency (c.rate));

    const auto input = makeTones (latency + static_cast<size_t> (c.rate), c.rate);
    StereoBuffer output;
    driveProcessor (processor, input, output, 0, input.size(), c.blockSizes);

    EXPECT_TRUE (std::equal (input.left.begin(), input.left.begin() + static_cast<ptrdiff_t> (latency), output.left.begin()));
    ASSERT_TRUE (allFinite (output, 0, output.size()));

    const size_t from = latency + static_cast<size_t> (0.2 * c.rate);
    const auto match = bestMatch (input, output, latency, from, output.size(), 64);
    EXPECT_GT (match.correlation, 0.999) << "at lag " << match.lag;
    if (c.rate == 44100.0)
        EXPECT_EQ (match.lag, 0) << "no rate conversion at the model's rate";
    else
        EXPECT_LE (std::abs (match.lag), 64);

    const auto& stats = processor.getRealtimeStats();
    EXPECT_EQ (stats.lateSamples + stats.droppedSamples, 0u) << "an offline render never drops";
}

std::vector<RateCase> rateCases()
{
    std::vector<RateCase> cases;
    for (const double rate : { 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        cases.push_back ({ rate, { 512 }, std::to_string (static_cast<int> (rate)) + "Hz_512" });
        cases.push_back ({ rate, randomSizes (1024, static_cast<uint32_t> (rate)), std::to_string (static_cast<int> (rate)) + "Hz_random" });
    }
    for (const int size : { 1, 7, 64, 4096, 8192 })
        cases.push_back ({ 44100.0, { size }, "44100Hz_" + std::to_string (size) });
    cases.push_back ({ 192000.0, { 8192 }, "192000Hz_8192" });
    cases.push_back ({ 22050.0, { 7 }, "22050Hz_7" });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Stress, RatesAndBlockSizes, ::testing::ValuesIn (rateCases()),
                          [] (const auto& info) { return info.param.name; });

//==============================================================================
// Hosts re-prepare on every settings change; each cycle must start cleanly from
// priming at the new rate's latency, with no thread or memory left behind.
TEST (PrepareReleaseCycles, TwoHundredCyclesWithAudioAlternatingRates)
{
    AudioPluginAudioProcessor processor (copyingSource());
    const auto input = makeNoise (8192, 2);
    const double rates[] = { 44100.0, 48000.0, 96000.0, 22050.0 };
    for (int cycle = 0; cycle < 200; ++cycle)
    {
        const double rate = rates[cycle % 4];
        processor.setNonRealtime (cycle % 3 == 0);
        processor.prepareToPlay (rate, 512);
        ASSERT_TRUE (processor.hasEngine()) << "cycle " << cycle;
        ASSERT_EQ (static_cast<uint64_t> (processor.getLatencySamples()), expectedLatency (rate)) << "cycle " << cycle;

        StereoBuffer output;
        driveProcessor (processor, input, output, 0, input.size(), { 512, 100 });
        ASSERT_EQ (output.left, input.left) << "priming passes the input through, cycle " << cycle;

        // Every other cycle is re-prepared without a release, as hosts also do.
        if (cycle % 2 == 1)
            processor.releaseResources();
    }
}

//==============================================================================
// Eight instances, each on its own audio thread, first in real time (faster than the
// two cores can separate, so output comes late), then offline to the end: every output
// sample is silence or the input exactly one latency earlier, and the end is exact.
TEST (ManyInstances, EightInstancesProcessAtOnce)
{
    constexpr int instances = 8;
    constexpr double rate = 44100.0;
    std::vector<std::unique_ptr<AudioPluginAudioProcessor>> processors;
    std::vector<StereoBuffer> inputs, outputs (instances);
    for (int i = 0; i < instances; ++i)
    {
        processors.push_back (std::make_unique<AudioPluginAudioProcessor> (copyingSource()));
        processors.back()->prepareToPlay (rate, 512);
        inputs.push_back (makeNoise (265216 + 3 * 44100, static_cast<uint32_t> (100 + i)));
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i)
        threads.emplace_back ([&, i]
        {
            auto& p = *processors[static_cast<size_t> (i)];
            const auto& in = inputs[static_cast<size_t> (i)];
            p.setNonRealtime (false);
            const size_t half = in.size() / 2;
            driveProcessor (p, in, outputs[static_cast<size_t> (i)], 0, half, { 512, 256, 64 });
            p.setNonRealtime (true);
            driveProcessor (p, in, outputs[static_cast<size_t> (i)], half, in.size(), { 512, 256, 64 });
        });
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < instances; ++i)
    {
        const auto& in = inputs[static_cast<size_t> (i)];
        const auto& out = outputs[static_cast<size_t> (i)];
        const auto& stats = processors[static_cast<size_t> (i)]->getRealtimeStats();
        const auto all = countAlignment (in, out, 265216, 0, in.size());
        EXPECT_EQ (all.wrong, 0u) << "instance " << i << ": first wrong sample at " << all.firstWrong;
        EXPECT_EQ (all.silent, stats.lateSamples + stats.gapSamples) << "instance " << i;
        const size_t tailFrom = in.size() - 44100;
        const auto tail = countAlignment (in, out, 265216, tailFrom, in.size());
        EXPECT_EQ (tail.aligned, in.size() - tailFrom) << "instance " << i;
    }
    processors.clear();
}

// The real backend in several instances at once: they share the runtime's function
// table and each builds its own session.
TEST (ManyInstances, RealModelInFourInstances)
{
    std::vector<std::unique_ptr<AudioPluginAudioProcessor>> processors;
    for (int i = 0; i < 4; ++i)
    {
        processors.push_back (std::make_unique<AudioPluginAudioProcessor>());
        processors.back()->setNonRealtime (true);
    }
    std::vector<std::thread> preparers;
    for (int i = 0; i < 4; ++i)
        preparers.emplace_back ([&, i] { processors[static_cast<size_t> (i)]->prepareToPlay (i % 2 == 0 ? 44100.0 : 48000.0, 512); });
    for (auto& t : preparers)
        t.join();

    std::vector<StereoBuffer> outputs (4);
    const auto input = makeTones (300'000, 48000.0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back ([&, i] { driveProcessor (*processors[static_cast<size_t> (i)], input, outputs[static_cast<size_t> (i)], 0, input.size(), { 512 }); });
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (processors[static_cast<size_t> (i)]->hasEngine()) << i;
        const auto latency = static_cast<size_t> (processors[static_cast<size_t> (i)]->getLatencySamples());
        EXPECT_TRUE (allFinite (outputs[static_cast<size_t> (i)], 0, input.size())) << i;
        double energy = 0.0;
        for (size_t t = latency; t < input.size(); ++t)
            energy += std::abs (outputs[static_cast<size_t> (i)].left[t]);
        EXPECT_GT (energy, 0.0) << "instance " << i << " played no stem";
    }
}
