#include "InferenceDoubles.h"
#include "PreProcessor.h"
#include "TestSignals.h"
#include "Window.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

#include <numeric>

namespace
{
constexpr uint64_t fftSize = 4096, hopSize = 1024, numFrames = 256, bins = fftSize / 2;

std::unique_ptr<PreProcessor> makePre (std::shared_ptr<IInference> inference, bool holdBack = true)
{
    return std::make_unique<PreProcessor> (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize),
                                           std::move (inference), numFrames, holdBack);
}

// Frames lie end to end along the columns, fftSize floats each, so a width that is not a multiple
// of fftSize means a broken layout.
uint64_t framesIn (const Signal& spectra)
{
    EXPECT_EQ (spectra.shape (1) % fftSize, 0u);
    return spectra.shape (1) / fftSize;
}

// The packed spectrum of the frame starting at column start, computed independently.
Signal spectrumAt (const Signal& signal, uint64_t start)
{
    // Static, so the transform and window are built once and reused for the hundreds of frames
    // compared. The caller must leave fftSize samples after start, as nothing here checks the
    // range.
    static PFFFTTransformer fft (fftSize);
    static const auto window = makeWindow (WindowType::Blackman, fftSize);
    SignalD frame (SignalD::shape_type { 2, fftSize });
    for (uint64_t c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < fftSize; ++i)
            frame (c, i) = signal (c, start + i) * window[i];
    const SignalD spectrum = fft.forward (frame);
    return xt::cast<float> (spectrum);
}

struct FrameCountCase
{
    // n counts samples per channel; expectedFrames is how many whole frames fit, before any
    // hold-back.
    uint64_t n, expectedFrames;
};

class PreProcessorFrameCount : public testing::TestWithParam<FrameCountCase> {};
}

TEST_P (PreProcessorFrameCount, FirstCallEmitsAllButNewestUnlessFinal)
{
    const auto [n, a] = GetParam();
    const Signal input = makeTones (44100.0, n);

    auto held = makePre (std::make_shared<CopyingInference>());
    // The a > 0 test matters because a is unsigned: with no frame at all, a - 1 would wrap round
    // to a huge count.
    EXPECT_EQ (framesIn (held->put (input, false)), a > 0 ? a - 1 : 0) << "N = " << n;

    auto final = makePre (std::make_shared<CopyingInference>());
    EXPECT_EQ (framesIn (final->put (input, true)), a) << "N = " << n;

    // The new frames fill the newest slots, the rest of the window stays zero.
    const auto& model = final->getModelInput();
    for (uint64_t slot = 0; slot < numFrames; ++slot)
    {
        const auto slotData = xt::view (model, xt::all(), slot, xt::all());
        const bool allZero = xt::all (xt::equal (slotData, 0.0f));
        // With a = 2, slots 0 to 253 must be zero and 254 and 255 must not. The check works both
        // ways, so a new frame left out of the window fails too.
        ASSERT_EQ (allZero, slot < numFrames - a) << "N = " << n << " slot " << slot;
    }
}

// For n of at least 4096 the count is (n - 4096) / 1024 + 1, rounded down: 5119 still gives 1,
// 5120 gives 2. The last row, 265216, exactly fills the 256 slots.
INSTANTIATE_TEST_SUITE_P (Table, PreProcessorFrameCount, testing::Values (
    FrameCountCase { 4095, 0 },
    FrameCountCase { 4096, 1 },
    FrameCountCase { 5119, 1 },
    FrameCountCase { 5120, 2 },
    FrameCountCase { 261120, 252 },
    FrameCountCase { 262144, 253 },
    FrameCountCase { 265216, 256 }),
    [] (const auto& info) { return "N" + std::to_string (info.param.n); });

TEST (PreProcessor, SegmentLengthShrinksAfterFirstCall)
{
    auto pre = makePre (std::make_shared<CopyingInference>());
    EXPECT_EQ (pre->segmentLength(), 265216u);
    pre->put (makeTones (44100.0, 261120), false);
    // Two slots are now reserved, leaving 254 for new frames: 4096 + 253 * 1024 = 263168.
    EXPECT_EQ (pre->segmentLength(), 263168u);
    EXPECT_EQ (pre->getReservedFrames(), 2u);
}

TEST (PreProcessor, SuccessiveCallsEmitEveryFrameExactlyOnceInOrder)
{
    // The same cutting the flow does: the first call whole, later calls start one hop
    // after the previous call's last 4096 samples.
    const uint64_t total = 700 * hopSize + fftSize;
    const Signal signal = makeTones (44100.0, total, 5);
    auto inference = std::make_shared<CopyingInference>();
    auto pre = makePre (inference);

    // The cases include a first call of 252 frames, a long one with 253 new frames and a last one
    // of 4096 samples. That last segment holds no new frame, so it can only release the held one.
    const uint64_t lengths[] = { 261120, 61440, 4096 + 30 * hopSize, 262144 + hopSize, 5 * hopSize, 4096 };
    std::vector<Signal> emitted;
    uint64_t start = 0;
    bool first = true;
    for (size_t call = 0; call < std::size (lengths); ++call)
    {
        const uint64_t length = std::min<uint64_t> (lengths[call], total - start);
        const Signal segment = xt::view (signal, xt::all(), xt::range (start, start + length));
        const bool final = call + 1 == std::size (lengths);
        // A later segment begins with the 4096 samples that ended the previous one, and their
        // frame is already computed. Skipping one hop avoids computing it twice: 61440 samples
        // then give 56 new frames, not 57.
        emitted.push_back (pre->put (segment, first ? 0 : hopSize, final));
        first = false;
        // Steps back by one frame length so that consecutive segments overlap by fftSize samples.
        start += length - fftSize;
    }

    EXPECT_EQ (inference->runsFinished.load(), static_cast<int> (std::size (lengths))) << "one model run per call";

    uint64_t frame = 0;
    for (const auto& spectra : emitted)
        for (uint64_t k = 0; k < framesIn (spectra); ++k, ++frame)
        {
            // The running frame number alone fixes the expected position, so a lost, repeated or
            // swapped frame shifts the comparison and fails.
            const Signal expected = spectrumAt (signal, frame * hopSize);
            const Signal got = xt::view (spectra, xt::all(), xt::range (k * fftSize, (k + 1) * fftSize));
            ASSERT_TRUE (xt::allclose (got, expected, 1e-6, 1e-5)) << "frame " << frame;
        }

    // The final call releases the held-back frame, so every frame of the stream came out.
    EXPECT_EQ (frame, start / hopSize + 1);
}

TEST (PreProcessor, FinalCallEmitsOneMoreFrame)
{
    const Signal first = makeTones (44100.0, 61440, 9);
    const Signal second = makeTones (44100.0, 20 * hopSize, 10);

    for (bool final : { false, true })
    {
        auto pre = makePre (std::make_shared<CopyingInference>());
        pre->put (first, false);
        // Here a = (20480 - 4096) / 1024 + 1 = 17. A non-final call emits the frame held from the
        // first call but holds its own newest, so 17 come out; a final one gives 18.
        const uint64_t a = (second.shape (1) - fftSize) / hopSize + 1;
        EXPECT_EQ (framesIn (pre->put (second, final)), final ? a + 1 : a) << "final " << final;
    }
}

TEST (PreProcessor, ShortInputEmitsOnlyTheHeldBackFrameWhenFinal)
{
    const Signal first = makeTones (44100.0, 61440, 9);
    const Signal tiny = makeTones (44100.0, 1000, 10);

    auto pre = makePre (std::make_shared<CopyingInference>());
    pre->put (first, false);
    // 1000 samples are too few for a frame. The held one must survive this call, since the next
    // line expects it from the same instance.
    EXPECT_EQ (framesIn (pre->put (tiny, false)), 0u);
    EXPECT_EQ (framesIn (pre->put (tiny, true)), 1u);

    auto fresh = makePre (std::make_shared<CopyingInference>());
    EXPECT_EQ (framesIn (fresh->put (tiny, true)), 0u) << "nothing held back on a first call";
}

TEST (PreProcessor, ConstantSignalPutsWindowSumIntoBinZero)
{
    const float values[2] = { 0.5f, -0.25f };
    Signal input (Signal::shape_type { 2, fftSize });
    for (uint64_t c = 0; c < 2; ++c)
        std::fill (input.data() + c * fftSize, input.data() + (c + 1) * fftSize, values[c]);

    auto pre = makePre (std::make_shared<CopyingInference>());
    pre->put (input, true);

    const auto w = makeWindow (WindowType::Blackman, fftSize);
    const double windowSum = std::accumulate (w.begin(), w.end(), 0.0);
    // The periodic Blackman window sums to 0.42 * 4096 = 1720.32. A symmetric one would fall short
    // by about 0.42, far outside the tolerance.
    EXPECT_NEAR (windowSum, 0.42 * fftSize, 1e-3);

    const auto& model = pre->getModelInput();
    for (uint64_t c = 0; c < 2; ++c)
    {
        // Each channel has two planes, real then imaginary, and the single frame sits in the
        // newest slot. Bin 0 is the sum of the windowed samples: 0.5 * 1720.32 = 860.16 for
        // channel 0 and -430.08 for channel 1, with no imaginary part.
        EXPECT_NEAR (model (2 * c, numFrames - 1, 0), values[c] * windowSum, 1e-3) << "channel " << c;
        EXPECT_EQ (model (2 * c + 1, numFrames - 1, 0), 0.0f) << "channel " << c;
    }
}

TEST (PreProcessor, SilentSecondChannelGivesZeroPlanes)
{
    Signal input = makeTones (44100.0, 8 * hopSize, 4);
    xt::view (input, 1, xt::all()) = 0.0f;

    auto pre = makePre (std::make_shared<CopyingInference>());
    pre->put (input, true);

    const auto& model = pre->getModelInput();
    EXPECT_TRUE (xt::all (xt::equal (xt::view (model, xt::range (2, 4), xt::all(), xt::all()), 0.0f)));
    // Guards against a model input that is zero throughout, which would also pass the check on
    // channel 1's planes.
    EXPECT_FALSE (xt::all (xt::equal (xt::view (model, 0, numFrames - 1, xt::all()), 0.0f)));
}

// A failed run must not pass for a run that found no vocals.
TEST (PreProcessor, FailedRunIsRaised)
{
    const Signal input = makeTones (44100.0, 61440, 2);
    auto failing = std::make_shared<FailingInference>();
    auto pre = makePre (failing);
    EXPECT_THROW (pre->put (input, false), ModelRunFailed);
    // One run means the failure is passed on at once, without a second attempt.
    EXPECT_EQ (failing->runs.load(), 1);
}

// After reset the pre-processor gives what a new one gives for the same input.
TEST (PreProcessor, ResetStartsANewStream)
{
    const Signal first = makeTones (44100.0, 61440, 3);
    const Signal second = makeTones (44100.0, 61440, 4);
    auto used = makePre (std::make_shared<CopyingInference>());
    used->put (first, false);
    // The second call leaves the instance in its later-call state, with a shorter segment length
    // and a held frame, both of which reset must undo.
    used->put (first, false);
    used->reset();
    auto fresh = makePre (std::make_shared<CopyingInference>());
    EXPECT_EQ (used->segmentLength(), fresh->segmentLength());
    EXPECT_EQ (used->put (second, false), fresh->put (second, false));
}

TEST (PreProcessor, WithoutHoldBackEmitsAllNewFrames)
{
    auto pre = makePre (std::make_shared<CopyingInference>(), false);
    // All (61440 - 4096) / 1024 + 1 = 57 frames come out although the call is not final. The
    // segment length also stays at 265216, as no slots are reserved.
    EXPECT_EQ (framesIn (pre->put (makeTones (44100.0, 61440, 2), false)), 57u);
    EXPECT_EQ (pre->segmentLength(), 265216u);
}
