// Runs separation models on stereo test signals framed the way the engine frames
// them (periodic Blackman window of 4096, hop 1024, real FFT without the Nyquist bin)
// and measures how much of each source's energy the vocal output keeps: the classical
// graph (model_pipeline/modelgen/make_quality_model.py), whose stereo and harmonic cues give
// sharp expectations, and the embedded default model (the learned network of
// model_pipeline/train).
#include "IInference.h"
#include "LogCapture.h"
#include "ModelImage.h"

#include <gtest/gtest.h>
#include <pffft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int fftSize = 4096;
constexpr int hopSize = 1024;
constexpr int frames = 256;
constexpr int bins = fftSize / 2;
// The last frame ends exactly on the last sample: 255 * 1024 + 4096 = 265216 samples, about 6
// seconds. Framing in modelInputFor() therefore needs no padding or bounds check.
constexpr size_t samples = (frames - 1) * hopSize + fftSize;
constexpr size_t planeSize = size_t (frames) * bins;
// About 10.77 Hz per bin.
constexpr double binWidth = sampleRate / fftSize;

// Both channels start silent and the tone functions add to them, so several calls build up a mix.
struct Stereo
{
    std::vector<float> left = std::vector<float> (samples, 0.0f);
    std::vector<float> right = std::vector<float> (samples, 0.0f);
};

// Harmonic tone with 1/k partial amplitudes, placed with per-channel gains.
void addTone (Stereo& s, double fundamental, std::initializer_list<int> partials, double gainLeft, double gainRight)
{
    for (size_t n = 0; n < samples; ++n)
    {
        // Partial 1 has amplitude 0.1, partial 2 has 0.05, and so on. The phase offset of 0.3 * k
        // keeps the partials from all starting at zero together.
        double v = 0.0;
        for (int k : partials)
            v += 0.1 / k * std::sin (2.0 * std::numbers::pi * fundamental * k * double (n) / sampleRate + 0.3 * k);
        s.left[n] += float (gainLeft * v);
        s.right[n] += float (gainRight * v);
    }
}

// A sung-like tone: 1/k partials with a 5.5 Hz vibrato of +-40 cents and a slow swell.
void addSungTone (Stereo& s, double fundamental, int partials, double gainLeft, double gainRight)
{
    double phase = 0.0;
    for (size_t n = 0; n < samples; ++n)
    {
        const double t = double (n) / sampleRate;
        const double f = fundamental * std::pow (2.0, 40.0 / 1200.0 * std::sin (2.0 * std::numbers::pi * 5.5 * t));
        // The phase is summed up sample by sample because the frequency changes. Computing it as
        // frequency times time would add a growing error to the pitch swing.
        phase += 2.0 * std::numbers::pi * f / sampleRate;
        double v = 0.0;
        for (int k = 1; k <= partials; ++k)
            v += 0.1 / k * std::sin (k * phase + 0.3 * k);
        // The level swings between 0.4 and 1.0 of full, once every 2.5 seconds.
        v *= 0.7 + 0.3 * std::sin (2.0 * std::numbers::pi * 0.4 * t);
        s.left[n] += float (gainLeft * v);
        s.right[n] += float (gainRight * v);
    }
}

// Returns four planes in the order left real, left imaginary, right real, right imaginary, each
// holding frames rows of bins values. This is the { 1, 4, frames, bins } shape that vocalsOf()
// passes to the model.
std::vector<float> modelInputFor (const Stereo& s)
{
    std::vector<float> window (fftSize);
    for (int i = 0; i < fftSize; ++i)
    {
        // Dividing by fftSize rather than fftSize - 1 is what makes the window periodic.
        const double x = 2.0 * std::numbers::pi * i / fftSize;
        window[size_t (i)] = float (0.42 - 0.5 * std::cos (x) + 0.08 * std::cos (2.0 * x));
    }

    PFFFT_Setup* setup = pffft_new_setup (fftSize, PFFFT_REAL);
    // pffft works with SIMD instructions and needs aligned buffers, so a frame is transformed here
    // and then copied into the ordinary vector.
    auto* in = static_cast<float*> (pffft_aligned_malloc (fftSize * sizeof (float)));
    auto* out = static_cast<float*> (pffft_aligned_malloc (fftSize * sizeof (float)));
    auto* work = static_cast<float*> (pffft_aligned_malloc (fftSize * sizeof (float)));

    std::vector<float> tensor (4 * planeSize, 0.0f);
    for (int c = 0; c < 2; ++c)
    {
        const auto& channel = c == 0 ? s.left : s.right;
        for (int t = 0; t < frames; ++t)
        {
            for (int i = 0; i < fftSize; ++i)
                in[i] = channel[size_t (t * hopSize + i)] * window[size_t (i)];
            pffft_transform_ordered (setup, in, out, work, PFFFT_FORWARD);

            // Channel 1 starts at plane 2, and frame t lies t * 2048 values into its plane. The
            // imaginary part has the same position one plane later.
            float* re = tensor.data() + size_t (2 * c) * planeSize + size_t (t) * bins;
            float* im = re + planeSize;
            re[0] = out[0]; // out[1] is the Nyquist bin, which the engine drops
            // The zero-frequency bin of a real signal has no imaginary part; pffft uses that slot
            // for the Nyquist value.
            im[0] = 0.0f;
            for (int b = 1; b < bins; ++b)
            {
                re[b] = out[2 * b];
                im[b] = out[2 * b + 1];
            }
        }
    }

    pffft_aligned_free (work);
    pffft_aligned_free (out);
    pffft_aligned_free (in);
    pffft_destroy_setup (setup);
    return tensor;
}

// Bins that carry a tone's partials: the window's main lobe is 3 bins each side,
// plus the vibrato's excursion when there is one.
std::vector<int> binsOf (double fundamental, std::initializer_list<int> partials, double cents = 0.0)
{
    std::vector<int> result;
    for (int k : partials)
    {
        const int centre = int (std::lround (fundamental * k / binWidth));
        // Four bins are the main lobe's three plus one to spare for rounding the centre. With 40
        // cents, partial 8 of 294 Hz lies at 2352 Hz, bin 218; the swing of 55 Hz adds 6 bins, so
        // bins 208 to 228 are taken. With 0 cents nothing is added.
        const int reach = 4 + int (std::ceil (fundamental * k * (std::pow (2.0, cents / 1200.0) - 1.0) / binWidth));
        for (int b = centre - reach; b <= centre + reach; ++b)
            if (b >= 0 && b < bins)
                result.push_back (b);
    }
    return result;
}

// Sums the squares over both channels and both parts. A bin listed twice counts twice, so shares
// are comparable only when input and output use the same list.
double energyIn (const std::vector<float>& tensor, const std::vector<int>& selected)
{
    double sum = 0.0;
    for (int plane = 0; plane < 4; ++plane)
        for (int t = 0; t < frames; ++t)
            for (int b : selected)
            {
                const double v = tensor[size_t (plane) * planeSize + size_t (t) * bins + size_t (b)];
                sum += v * v;
            }
    return sum;
}

std::vector<uint8_t> readFile (const char* path)
{
    // A file that can't be opened gives an empty vector, which load() turns into a test failure.
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Fixtures derived from this must call load() in SetUp(), since vocalsOf() uses the session
// without checking it. A fatal failure in load() makes gtest skip the test body, so no test runs
// with a null session.
class ModelRun : public ::testing::Test
{
protected:
    void load (const std::vector<uint8_t>& model)
    {
        LogCapture::start (plog::warning);
        ASSERT_FALSE (model.empty());
        session = createInference (model.data(), model.size(), "CPUExecutionProvider");
        ASSERT_NE (session, nullptr);
    }

    std::vector<float> vocalsOf (const std::vector<float>& input)
    {
        std::vector<float> output (input.size(), 0.0f);
        // ASSERT macros can't be used in a function that returns a value, so after a failed run
        // the test goes on, already marked as failed, with whatever the output holds.
        EXPECT_TRUE (session->run (input.data(), output.data(), { 1, 4, frames, bins }));
        return output;
    }

    // Share of a lone tone's energy that the vocal output keeps.
    double keptShare (double fundamental, std::initializer_list<int> partials, double gainLeft, double gainRight)
    {
        // The result is near 1 when the tone is kept and near 0 when it is dropped. At least one
        // gain must be non-zero, or the division has no energy to divide by.
        Stereo s;
        addTone (s, fundamental, partials, gainLeft, gainRight);
        const auto input = modelInputFor (s);
        const auto selected = binsOf (fundamental, partials);
        return energyIn (vocalsOf (input), selected) / energyIn (input, selected);
    }

    std::shared_ptr<IInference> session;
};

// The classical graph, generated for the tests whatever model the build embeds.
class Separation : public ModelRun
{
protected:
    void SetUp() override { load (readFile (PARTIVA_CLASSICAL_MODEL)); }
};

// The embedded default; a build that embeds another model (PARTIVA_MODEL) skips these.
class DefaultModel : public ModelRun
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp() before load(), and gtest then leaves out the test body.
        // The two file names are compared as text, not by content.
        if (std::strcmp (PARTIVA_MODEL_FILE, PARTIVA_DEFAULT_MODEL_FILE) != 0)
            GTEST_SKIP() << "the build embeds " << PARTIVA_MODEL_FILE << ", not the default model";
        const auto model = unscrambleModel();
        load ({ model.begin(), model.end() });
    }
};

const std::initializer_list<int> voicePartials { 1, 2, 3, 4 };
const std::initializer_list<int> instrumentPartials { 1, 3, 5 };
} // namespace

TEST_F (Separation, KeepsTheCentredToneAndDropsTheHardPannedOne)
{
    Stereo mix;
    // The classical graph trades a low voice's fundamental for less bass and kick in the
    // vocals, so the voice sits in the middle of the vocal range here.
    addTone (mix, 330.0, voicePartials, 1.0, 1.0);      // centred
    addTone (mix, 550.0, instrumentPartials, 1.0, 0.0); // hard left

    const auto input = modelInputFor (mix);
    const auto output = vocalsOf (input);

    // The two sets must not share bins, or one tone's energy would count for the other. The
    // closest pair is 550 Hz with bins 47 to 55 and 660 Hz with bins 57 to 65.
    const auto centredBins = binsOf (330.0, voicePartials);
    const auto pannedBins = binsOf (550.0, instrumentPartials);
    const double centredKept = energyIn (output, centredBins) / energyIn (input, centredBins);
    const double pannedKept = energyIn (output, pannedBins) / energyIn (input, pannedBins);

    std::cout << "centred tone energy kept: " << centredKept << ", hard-panned tone energy kept: " << pannedKept << "\n";
    // Puts the measured value into gtest's report file as well, so that it can be followed over
    // time even while the test passes.
    RecordProperty ("centred_kept", std::to_string (centredKept));
    RecordProperty ("panned_kept", std::to_string (pannedKept));
    EXPECT_GE (centredKept, 0.8);
    // One hundredth of the energy is a drop of 20 dB.
    EXPECT_LE (pannedKept, 0.01);
}

TEST_F (Separation, KeptShareFallsAsASourceMovesAwayFromTheCentre)
{
    struct Placement
    {
        const char* label;
        double gainRight; // left gain is 1
    };
    // The decibel values become right-channel gains of about 0.71, 0.50 and 0.25. The order from
    // centre to side matters, as each entry is compared with the one before.
    const Placement placements[] { { "centre", 1.0 }, { "3 dB left", std::pow (10.0, -3.0 / 20) },
                                   { "6 dB left", std::pow (10.0, -6.0 / 20) }, { "12 dB left", std::pow (10.0, -12.0 / 20) },
                                   { "hard left", 0.0 } };

    // Starts above a full share of 1, so the first placement has nothing to fall short of.
    double previous = 2.0;
    for (const auto& p : placements)
    {
        const double kept = keptShare (330.0, voicePartials, 1.0, p.gainRight);
        std::cout << p.label << ": " << kept << "\n";
        // While there is something left to lose, the share must really fall: 0.3 followed by 0.3
        // fails. At or below 0.01 the tone is as good as gone and a tie is accepted.
        if (previous > 0.01)
            EXPECT_LT (kept, previous) << p.label << " keeps " << kept << ", no less than the more central placement (" << previous << ")";
        else
            EXPECT_LE (kept, previous) << p.label << " keeps more than the more central placement (" << previous << ")";
        previous = kept;
    }
    // After the loop this holds the share of the last placement, the hard-left one.
    EXPECT_LE (previous, 0.01) << "hard-panned";
}

TEST_F (Separation, RejectsWhatIsNotVocalLike)
{
    struct Source
    {
        const char* label;
        double fundamental;
        double gainRight;
    };
    // The anti-phase source is equally loud on both sides, so comparing levels alone would take it
    // for a centred one.
    const Source sources[] { { "centred but anti-phase", 330.0, -1.0 },
                             { "centred at 40 Hz, below the voice", 40.0, 1.0 },
                             { "centred at 12 kHz, above the voice", 12000.0, 1.0 } };

    for (const auto& s : sources)
    {
        // A single partial keeps each source at the one frequency named in its label; a second
        // partial of 12 kHz would already lie above half the sample rate.
        const double kept = keptShare (s.fundamental, { 1 }, 1.0, s.gainRight);
        std::cout << s.label << ": " << kept << "\n";
        EXPECT_LE (kept, 0.05) << s.label;
    }
}

TEST_F (Separation, SilenceGivesSilenceWithoutNaNs)
{
    const std::vector<float> input (4 * planeSize, 0.0f);
    const auto output = vocalsOf (input);
    // NaN compares unequal to everything, so this one check covers both claims of the test. ASSERT
    // stops at the first bad element out of about two million.
    for (size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ (output[i], 0.0f) << "element " << i;
}

TEST_F (DefaultModel, KeepsACentredSungToneAndDropsAHardPannedInstrument)
{
    Stereo mix;
    addSungTone (mix, 294.0, 8, 1.0, 1.0);             // centred
    addTone (mix, 523.0, instrumentPartials, 1.0, 0.0); // hard left

    const auto input = modelInputFor (mix);
    const auto output = vocalsOf (input);
    // The 40 cents must match the vibrato depth in addSungTone(), or the energy at the ends of the
    // swing would fall outside the measured bins.
    const auto sungBins = binsOf (294.0, { 1, 2, 3, 4, 5, 6, 7, 8 }, 40.0);
    const auto pannedBins = binsOf (523.0, instrumentPartials);
    const double sungKept = energyIn (output, sungBins) / energyIn (input, sungBins);
    const double pannedKept = energyIn (output, pannedBins) / energyIn (input, pannedBins);

    std::cout << "sung tone energy kept: " << sungKept << ", hard-panned tone energy kept: " << pannedKept << "\n";
    RecordProperty ("sung_kept", std::to_string (sungKept));
    RecordProperty ("panned_kept", std::to_string (pannedKept));
    // The committed model keeps about 75 % and 4 %.
    EXPECT_GE (sungKept, 0.5);
    EXPECT_LE (pannedKept, 0.1);
}

// The output is the mixture times a mask in [0, 1] per cell, so the instrumental
// (mixture minus vocals) never has more energy than the mixture either.
TEST_F (DefaultModel, EveryOutputCellIsTheMixtureScaledByAFactorBetweenZeroAndOne)
{
    Stereo mix;
    addSungTone (mix, 220.0, 10, 1.0, 0.9);
    addTone (mix, 98.0, { 1, 2, 3 }, 1.0, 1.0);
    addTone (mix, 740.0, instrumentPartials, 0.2, 1.0);
    // The fixed seed repeats the same noise on every run. It is drawn separately for each channel
    // and fills the cells between the partials, so the check is not limited to the tones.
    std::mt19937 rng (7);
    std::normal_distribution<float> noise (0.0f, 0.02f);
    for (size_t n = 0; n < samples; ++n)
    {
        mix.left[n] += noise (rng);
        mix.right[n] += noise (rng);
    }
    const auto input = modelInputFor (mix);
    const auto output = vocalsOf (input);

    size_t worst = 0;
    double worstExcess = 0.0;
    double kept = 0.0, total = 0.0;
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < planeSize; ++i)
        {
            // The imaginary part lies one plane after the real one, so channel 1 uses planes 2 and
            // 3.
            const size_t re = size_t (2 * c) * planeSize + i, im = re + planeSize;
            ASSERT_TRUE (std::isfinite (output[re]) && std::isfinite (output[im])) << "cell " << i;
            const double x2 = double (input[re]) * input[re] + double (input[im]) * input[im];
            const double v2 = double (output[re]) * output[re] + double (output[im]) * output[im];
            const double along = double (output[re]) * input[re] + double (output[im]) * input[im]; // Re(V conj X)
            const double across = double (output[im]) * input[re] - double (output[re]) * input[im]; // Im(V conj X)
            // Each term catches one way to leave [0, 1]: a factor above 1, a negative factor, or a
            // turned phase. For X = 3+4i, V = 1.5+2i gives -18.75, -12.5 and 0, so no excess; V =
            // 4-3i has the right size but gives 25, an excess of 1. The small constant avoids
            // dividing by zero in an empty cell, where any real output still shows as a huge
            // excess.
            const double excess = std::max ({ v2 - x2, -along, std::abs (across) }) / (x2 + 1e-12);
            if (excess > worstExcess)
                worstExcess = excess, worst = i;
            kept += v2;
            total += x2;
        }
    EXPECT_LE (worstExcess, 1e-4) << "cell " << worst << " is not the mixture scaled into [0, 1]";
    // A mask of all zeros or all ones would pass the check on each cell, so the totals rule out
    // both.
    EXPECT_GT (kept, 0.01 * total) << "the vocals are silent";
    EXPECT_LT (kept, 0.99 * total) << "the vocals are the mixture";
}

TEST_F (DefaultModel, SilenceGivesSilenceWithoutNaNs)
{
    // A finite mask times zero is zero, but a NaN or infinite one gives NaN, so this shows whether
    // the network copes with empty input.
    const std::vector<float> input (4 * planeSize, 0.0f);
    const auto output = vocalsOf (input);
    for (size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ (output[i], 0.0f) << "element " << i;
}
