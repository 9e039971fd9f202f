/*
 * Pins down the number conventions of PFFFTTransformer and makeWindow that other code has to
 * match. A spectrum row is as long as its signal row: index 0 holds DC, index 1 stays zero, and
 * bin k has its real part at 2k and its imaginary part at 2k + 1. Forward is unscaled and inverse
 * undoes it, except for the Nyquist component, which forward drops. The window tests separate the
 * periodic Blackman form from the symmetric Hann and Hamming forms.
 */
#include "PFFFTTransformer.h"
#include "TestSignals.h"
#include "Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace
{
constexpr size_t N = 4096;

// The rows lie one after another in memory, which the tests rely on when they address row r as
// data() + r * N.
SignalD rows (size_t count)
{
    return SignalD (SignalD::shape_type { count, N }, 0.0);
}
}

TEST (PFFFTTransformer, ConstantRowHasOnlyDC)
{
    PFFFTTransformer fft (N);
    auto x = rows (2);
    const double values[2] = { 0.75, -2.0 };
    for (size_t r = 0; r < 2; ++r)
        std::fill (x.data() + r * N, x.data() + (r + 1) * N, values[r]);

    const auto X = fft.forward (x);

    for (size_t r = 0; r < 2; ++r)
    {
        // Forward does not divide by N, so the constants give 0.75 * 4096 = 3072 and -2 * 4096 =
        // -8192. The tolerance scales with them.
        const double dc = values[r] * static_cast<double> (N);
        EXPECT_NEAR (X (r, 0), dc, std::abs (dc) * 1e-6) << "row " << r;
        for (size_t i = 1; i < N; ++i)
            ASSERT_NEAR (X (r, i), 0.0, std::abs (dc) * 1e-6) << "row " << r << " index " << i;
    }
}

// A signal that flips sign at every sample lies wholly at the Nyquist frequency, so nothing of it
// survives the round trip.
TEST (PFFFTTransformer, AlternatingRowIsPureNyquistAndVanishes)
{
    PFFFTTransformer fft (N);
    auto x = rows (1);
    for (size_t i = 0; i < N; ++i)
        x (0, i) = (i % 2 == 0) ? 1.0 : -1.0;

    const auto X = fft.forward (x);
    const auto back = fft.inverse (X);

    for (size_t i = 0; i < N; ++i)
    {
        ASSERT_NEAR (X (0, i), 0.0, 1e-3) << "spectrum index " << i;
        ASSERT_NEAR (back (0, i), 0.0, 1e-6) << "time index " << i;
    }
}

TEST (PFFFTTransformer, InverseOfForwardGivesBackSignalWithoutNyquist)
{
    PFFFTTransformer fft (N);
    const Signal noise = makeNoise (N, 3);
    auto x = rows (2);
    for (size_t r = 0; r < 2; ++r)
    {
        // Remove the alternating component, which forward discards.
        double nyquist = 0.0;
        // Correlating with +1, -1, +1... and dividing by N gives the amplitude of the alternating
        // part, which is then subtracted. Left in, it would appear as a round-trip error.
        for (size_t i = 0; i < N; ++i)
            nyquist += noise (r, i) * ((i % 2 == 0) ? 1.0 : -1.0);
        nyquist /= static_cast<double> (N);
        for (size_t i = 0; i < N; ++i)
            x (r, i) = noise (r, i) - nyquist * ((i % 2 == 0) ? 1.0 : -1.0);
    }

    const auto back = fft.inverse (fft.forward (x));

    double maxError = 0.0;
    for (size_t i = 0; i < 2 * N; ++i)
        maxError = std::max (maxError, std::abs (back.data()[i] - x.data()[i]));
    EXPECT_LT (maxError, 2e-6) << "round trip error";
}

// Transforms two rows together and then singly. Exact equality is required, so one row must not
// affect another, not even through rounding.
TEST (PFFFTTransformer, IndexOneIsZeroAndRowsAreIndependent)
{
    PFFFTTransformer fft (N);
    const Signal noise = makeNoise (N, 11);
    auto both = rows (2);
    std::copy (noise.begin(), noise.end(), both.begin());

    const auto together = fft.forward (both);

    for (size_t r = 0; r < 2; ++r)
    {
        EXPECT_EQ (together (r, 1), 0.0) << "row " << r;

        auto single = rows (1);
        std::copy (both.data() + r * N, both.data() + (r + 1) * N, single.data());
        const auto alone = fft.forward (single);
        for (size_t i = 0; i < N; ++i)
            ASSERT_EQ (alone (0, i), together (r, i)) << "row " << r << " index " << i;
    }
}

TEST (PFFFTTransformer, DCBinOfSineMatchesDirectSum)
{
    // Sign convention e^(-2 pi i k n / N): a cosine at bin 5 gives +N/2 real, a sine -N/2 imaginary.
    PFFFTTransformer fft (N);
    auto x = rows (1);
    for (size_t i = 0; i < N; ++i)
        x (0, i) = std::sin (2.0 * M_PI * 5.0 * static_cast<double> (i) / N);

    const auto X = fft.forward (x);
    // Bin 5 sits at indices 10 and 11. Summing sin squared over whole cycles gives N / 2 = 2048,
    // and the negative exponent makes it -2048 in the imaginary part.
    EXPECT_NEAR (X (0, 10), 0.0, 1e-2);
    EXPECT_NEAR (X (0, 11), -static_cast<double> (N) / 2.0, 1e-2);
}

//==============================================================================
TEST (Window, BlackmanValues)
{
    const auto w = makeWindow (WindowType::Blackman, 4096);
    ASSERT_EQ (w.size(), 4096u);

    // The float constants do not cancel exactly at the ends.
    const float expectedFirst = (0.42f - 0.5f) + 0.08f;
    EXPECT_EQ (w[0], expectedFirst);
    EXPECT_LT (w[0], 0.0f);
    EXPECT_NEAR (w[0], -1.49e-8, 0.01e-8);

    // Dividing by 4096 and not 4095 makes the window periodic: the sample that would equal the
    // first one lies just past the end.
    auto reference = [] (size_t i)
    {
        const double a = 2.0 * M_PI * static_cast<double> (i) / 4096.0;
        return 0.42 - 0.5 * std::cos (a) + 0.08 * std::cos (2.0 * a);
    };
    EXPECT_NEAR (w[1024], reference (1024), 1e-6);
    // A quarter of the way in, the cosines are 0 and -1, giving 0.42 - 0.08 = 0.34; in the middle
    // they are -1 and 1, giving 0.42 + 0.5 + 0.08 = 1.
    EXPECT_NEAR (w[1024], 0.34, 1e-6);
    EXPECT_NEAR (w[2048], 1.0, 1e-6);
    EXPECT_NEAR (w[4095], reference (4095), 5e-8);
    EXPECT_NEAR (w[4095], 2.0e-7, 0.2e-7);

    EXPECT_EQ (std::max_element (w.begin(), w.end()) - w.begin(), 2048);

    // Starts at 1 because the mirror of index 0 would be 4096, outside the window.
    for (size_t i = 1; i < 4096; ++i)
        ASSERT_NEAR (w[i], w[4096 - i], 1e-6) << "periodic symmetry at " << i;
}

// Here the mirror of i is 999 - i, so both ends carry the edge value: 0 for Hann and 0.08 for
// Hamming.
TEST (Window, HannAndHammingAreSymmetric)
{
    struct Case { WindowType type; float edge; };
    for (auto [type, edge] : { Case { WindowType::Hann, 0.0f }, Case { WindowType::Hamming, 0.08f } })
    {
        const auto w = makeWindow (type, 1000);
        ASSERT_EQ (w.size(), 1000u);
        EXPECT_NEAR (w[0], edge, 1e-7) << "type " << static_cast<int> (type);
        EXPECT_EQ (w[0], w[999]) << "type " << static_cast<int> (type);
        for (size_t i = 0; i < 1000; ++i)
            ASSERT_NEAR (w[i], w[999 - i], 1e-6) << "type " << static_cast<int> (type) << " index " << i;
    }
}

// An unknown type gives an empty window and a message, not an exception, so callers can detect it
// by the size. The text is compared in full, including the line break.
TEST (Window, UnknownTypeIsReportedOnStandardError)
{
    testing::internal::CaptureStderr();
    const auto w = makeWindow (static_cast<WindowType> (7), 4096);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE (w.empty());
    EXPECT_EQ (err, "Unknown window type: 7\n");
}
