#include "Resampler.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

#include <cmath>
#include <vector>

namespace
{
// Appends every call's output to one growing stream per channel.
struct Stream
{
    std::vector<float> rows[2];
    void add (const Signal& s)
    {
        for (size_t c = 0; c < 2; ++c)
            rows[c].insert (rows[c].end(), s.data() + c * s.shape (1), s.data() + (c + 1) * s.shape (1));
    }
};
}

TEST (Resampler, EqualRatesCopyExactly)
{
    Resampler r (2, 44100.0, 44100.0);
    EXPECT_TRUE (r.isPassthrough());

    const Signal in = makeNoise (1000);
    const Signal out = r.resample (in);
    ASSERT_EQ (out.shape(), in.shape());
    EXPECT_TRUE (out == in);
}

TEST (Resampler, EmptyInputGivesEmptyOutput)
{
    Resampler r (2, 48000.0, 44100.0);
    const Signal out = r.resample (Signal (Signal::shape_type { 2, 0 }));
    EXPECT_EQ (out.shape (0), 2u);
    EXPECT_EQ (out.shape (1), 0u);
}

// An hour of audio in blocks of odd sizes, from the host rate to the model rate and
// back, as the engine converts: a click every ten minutes comes out exactly as late as
// the first, and the output given so far stays as far behind the input at the end as
// at the start (the converters give out their filtered blocks in steps of their own,
// so that distance moves within a band; a converter holding output back would drift
// out of it by thousands of samples an hour).
TEST (Resampler, DelayThroughBothConvertersStaysFixedForAnHour)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        Resampler toModel (1, rate, 44100.0), toHost (1, 44100.0, rate);
        const uint64_t blockSizes[] = { 997, 4096, 61, 1531, 32, 4093, 2048 };
        const auto total = static_cast<uint64_t> (3600.0 * rate);
        std::vector<uint64_t> clicks;
        for (uint64_t minute = 0; minute < 60; minute += 10)
            clicks.push_back (static_cast<uint64_t> ((60.0 * static_cast<double> (minute) + 5.0) * rate) + 17 * minute);
        clicks.push_back (total - static_cast<uint64_t> (30.0 * rate) + 5);
        const uint64_t warmUp = static_cast<uint64_t> (1.0 * rate);
        const uint64_t firstMinute = static_cast<uint64_t> (60.0 * rate);

        uint64_t in = 0, out = 0;
        int64_t earlyMin = INT64_MAX, earlyMax = INT64_MIN, lateMin = INT64_MAX, lateMax = INT64_MIN;
        std::vector<int64_t> clickDelays;
        float peak = 0.0f;
        uint64_t peakAt = 0;
        Signal block (Signal::shape_type { 1, 4096 });
        for (size_t call = 0; in < total; ++call)
        {
            const uint64_t n = std::min (blockSizes[call % std::size (blockSizes)], total - in);
            block.resize ({ 1, n });
            block.fill (0.0f);
            for (const auto click : clicks)
                if (click >= in && click < in + n)
                    block (0, click - in) = 1.0f;
            const Signal back = toHost.resample (toModel.resample (block));
            in += n;

            for (uint64_t i = 0; i < back.shape (1); ++i)
                if (std::abs (back (0, i)) > peak)
                    peak = std::abs (back (0, i)), peakAt = out + i;
            out += back.shape (1);
            // A click's peak is found once the output is well past it.
            if (clickDelays.size() < clicks.size() && peak > 0.25f && out > peakAt + 4096)
            {
                clickDelays.push_back (static_cast<int64_t> (peakAt) - static_cast<int64_t> (clicks[clickDelays.size()]));
                peak = 0.0f;
            }

            const auto behind = static_cast<int64_t> (in) - static_cast<int64_t> (out);
            if (in > warmUp && in <= firstMinute)
                earlyMin = std::min (earlyMin, behind), earlyMax = std::max (earlyMax, behind);
            if (in > total - firstMinute)
                lateMin = std::min (lateMin, behind), lateMax = std::max (lateMax, behind);
        }

        EXPECT_NEAR (lateMin, earlyMin, 128) << rate << " Hz: samples behind in the first and the last minute";
        EXPECT_NEAR (lateMax, earlyMax, 128) << rate << " Hz: samples behind in the first and the last minute";
        EXPECT_LE (earlyMax - earlyMin, 4096) << rate << " Hz";
        ASSERT_EQ (clickDelays.size(), clicks.size()) << rate << " Hz";
        for (const auto delay : clickDelays)
            EXPECT_EQ (delay, clickDelays[0]) << rate << " Hz";
    }
}

// A reset starts a new stream: the same input then gives what a new converter gives.
TEST (Resampler, ResetStartsANewStream)
{
    Resampler used (2, 48000.0, 44100.0), fresh (2, 48000.0, 44100.0);
    const Signal first = makeNoise (5000, 3);
    const Signal second = makeTones (48000.0, 7000);
    used.resample (first);
    used.reset();
    EXPECT_EQ (used.resample (second), fresh.resample (second));
}

TEST (Resampler, RoundTripOverManyBlocksKeepsLengthAndReproducesSine)
{
    Resampler down (2, 48000.0, 44100.0);
    Resampler up (2, 44100.0, 48000.0);

    constexpr uint64_t block = 480, blocks = 400;   // 4 s
    constexpr double frequency = 1000.0;
    Stream result;
    uint64_t totalIn = 0;
    for (uint64_t b = 0; b < blocks; ++b)
    {
        Signal in (Signal::shape_type { 2, block });
        for (uint64_t i = 0; i < block; ++i)
        {
            const double t = static_cast<double> (totalIn + i) / 48000.0;
            in (0, i) = static_cast<float> (0.5 * std::sin (2.0 * M_PI * frequency * t));
            in (1, i) = static_cast<float> (0.25 * std::cos (2.0 * M_PI * frequency * t));
        }
        totalIn += block;
        result.add (up.resample (down.resample (in)));
    }

    const auto totalOut = result.rows[0].size();
    ASSERT_EQ (result.rows[1].size(), totalOut);

    // What is missing is what the two converters still hold back.
    ASSERT_LE (totalOut, totalIn);
    const double missing = static_cast<double> (totalIn - totalOut);
    const double held = down.getDelay() * 48000.0 / 44100.0 + up.getDelay();
    EXPECT_GT (held, 0.0);
    EXPECT_NEAR (missing, held, 2.0) << "in " << totalIn << " out " << totalOut;
    EXPECT_LT (missing, 0.05 * 48000.0) << "under 50 ms";

    // The output is the sine again, shifted by the converters' (fractional) delay: fit
    // a sin + b cos per channel and check amplitude and residual.
    const double omega = 2.0 * M_PI * frequency / 48000.0;
    const size_t start = 4800;
    const double amplitudes[2] = { 0.5, 0.25 };
    for (size_t c = 0; c < 2; ++c)
    {
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        for (size_t i = start; i < totalOut; ++i)
        {
            const double si = std::sin (omega * i), ci = std::cos (omega * i), y = result.rows[c][i];
            ss += si * si; cc += ci * ci; sc += si * ci; ys += y * si; yc += y * ci;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;

        double residual = 0.0;
        for (size_t i = start; i < totalOut; ++i)
            residual = std::max (residual, std::abs (result.rows[c][i] - (a * std::sin (omega * i) + b * std::cos (omega * i))));

        EXPECT_NEAR (std::hypot (a, b), amplitudes[c], 1e-3) << "channel " << c;
        EXPECT_LT (residual, 1e-3) << "channel " << c;
    }
}
