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

TEST (Resampler, NeverDeliversMoreThanTheRatioAllows)
{
    Resampler r (2, 48000.0, 44100.0);
    const Signal in = makeTones (48000.0, 1001);
    uint64_t totalIn = 0, totalOut = 0;
    for (int i = 0; i < 50; ++i)
    {
        const Signal out = r.resample (in);
        EXPECT_LE (out.shape (1), static_cast<uint64_t> (std::floor (1001 * 44100.0 / 48000.0))) << "call " << i;
        totalIn += 1001;
        totalOut += out.shape (1);
    }
    EXPECT_LT (totalOut, static_cast<uint64_t> (static_cast<double> (totalIn) * 44100.0 / 48000.0)) << "the delay stays inside";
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
