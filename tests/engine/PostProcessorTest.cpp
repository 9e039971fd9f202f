/*
 * Checks the overlap-add of PostProcessor by feeding it the spectra that PreProcessor makes from
 * known tones and comparing each returned hop with the input samples. Spectra lie side by side
 * along the second axis, fftSize columns per frame, and frames start hopSize samples apart. A
 * PostProcessor carries overlap from one call to the next, so each test builds its own and feeds
 * frames in order.
 */
#include "InferenceDoubles.h"
#include "PostProcessor.h"
#include "PreProcessor.h"
#include "TestSignals.h"
#include "Window.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

namespace
{
constexpr uint64_t fftSize = 4096, hopSize = 1024;

PostProcessor makePost()
{
    return PostProcessor (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize));
}

// Spectra of consecutive frames of signal, as the pre-processor hands them on.
Signal spectraOf (const Signal& signal)
{
    PreProcessor pre (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize),
                      std::make_shared<CopyingInference>(), 256, false);
    return pre.put (signal, false);
}

Signal frameAt (const Signal& spectra, uint64_t k)
{
    // The end column is exclusive: k = 2 takes columns 8192 to 12287. The caller must keep k below
    // the number of frames.
    return xt::view (spectra, xt::all(), xt::range (k * fftSize, (k + 1) * fftSize));
}
}

TEST (PostProcessor, PreProcessorSpectraReproduceTheSignalFromTheSecondFrame)
{
    const uint64_t frames = 60;
    const Signal signal = makeTones (44100.0, fftSize + (frames - 1) * hopSize, 21);
    const Signal spectra = spectraOf (signal);
    // Stops here on a wrong frame count, since the loop would otherwise slice past the end.
    ASSERT_EQ (spectra.shape (1), frames * fftSize);

    auto post = makePost();
    double maxError = 0.0, peak = 0.0;
    for (uint64_t k = 0; k < frames; ++k)
    {
        const SignalD hop = post.process (frameAt (spectra, k));
        ASSERT_EQ (hop.shape (0), 2u);
        ASSERT_EQ (hop.shape (1), hopSize);
        // Frame 0 must still be processed, because its tail overlaps the hops that follow; only
        // the sample comparison is skipped.
        if (k == 0)
            continue;   // divided by the tiny w[0]^2 near its start

        for (uint64_t c = 0; c < 2; ++c)
            for (uint64_t i = 0; i < hopSize; ++i)
            {
                const double expected = signal (c, k * hopSize + i);
                maxError = std::max (maxError, std::abs (hop (c, i) - expected));
                peak = std::max (peak, std::abs (expected));
            }
    }
    // The bound below scales with the peak, so a nearly silent signal would make it meaningless.
    EXPECT_GT (peak, 0.1);
    EXPECT_LT (maxError, 1e-6 * peak) << "peak " << peak;
}

TEST (PostProcessor, ZeroFrameStillReturnsTheNormalisedTail)
{
    const Signal signal = makeTones (44100.0, fftSize + 3 * hopSize, 22);
    const Signal spectra = spectraOf (signal);

    auto post = makePost();
    for (uint64_t k = 0; k < 4; ++k)
        post.process (frameAt (spectra, k));

    // The next hop lacks the zero frame's share of the signal but still counts its window:
    // y = x * (w[i+1024]^2 + w[i+2048]^2 + w[i+3072]^2) / (sum over all four).
    const SignalD hop = post.process (Signal (Signal::shape_type { 2, fftSize }, 0.0f));
    ASSERT_EQ (hop.shape (1), hopSize);

    const auto w = makeWindow (WindowType::Blackman, fftSize);
    auto sq = [&] (uint64_t i) { return static_cast<double> (w[i] * w[i]); };
    double maxError = 0.0;
    for (uint64_t c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < hopSize; ++i)
        {
            // This hop starts at sample 4096. Frames 1, 2 and 3 start at 1024, 2048 and 3072,
            // hence offsets 3072, 2048 and 1024; frame 0 ended at 4095.
            const double kept = sq (i + 1024) + sq (i + 2048) + sq (i + 3072);
            const double expected = signal (c, 4 * hopSize + i) * kept / (kept + sq (i));
            maxError = std::max (maxError, std::abs (hop (c, i) - expected));
        }
    EXPECT_LT (maxError, 1e-6);
}

TEST (PostProcessor, OutputDependsOnlyOnTheFramesFed)
{
    const Signal spectra = spectraOf (makeTones (44100.0, fftSize + 9 * hopSize, 23));
    auto a = makePost();
    auto b = makePost();
    for (uint64_t k = 0; k < 10; ++k)
    {
        const SignalD fromFrame = a.process (frameAt (spectra, k));
        SignalD fromColumns;
        b.process (spectra, k * fftSize, fromColumns);
        // Exact equality, with no tolerance: both overloads must give identical values at every
        // step, including the overlap carried from earlier frames.
        ASSERT_TRUE (fromFrame == fromColumns) << "frame " << k;
    }
}
