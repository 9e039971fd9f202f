// Runs the embedded model on stereo test signals framed the way the engine frames
// them (periodic Blackman window of 4096, hop 1024, real FFT without the Nyquist bin)
// and measures how much of each source's energy the vocal output keeps.
#include "IInference.h"
#include "LogCapture.h"
#include "ModelImage.h"

#include <gtest/gtest.h>
#include <pffft.h>

#include <cmath>
#include <iostream>
#include <numbers>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int fftSize = 4096;
constexpr int hopSize = 1024;
constexpr int frames = 256;
constexpr int bins = fftSize / 2;
constexpr size_t samples = (frames - 1) * hopSize + fftSize;
constexpr size_t planeSize = size_t (frames) * bins;
constexpr double binWidth = sampleRate / fftSize;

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
        double v = 0.0;
        for (int k : partials)
            v += 0.1 / k * std::sin (2.0 * std::numbers::pi * fundamental * k * double (n) / sampleRate + 0.3 * k);
        s.left[n] += float (gainLeft * v);
        s.right[n] += float (gainRight * v);
    }
}

std::vector<float> modelInputFor (const Stereo& s)
{
    std::vector<float> window (fftSize);
    for (int i = 0; i < fftSize; ++i)
    {
        const double x = 2.0 * std::numbers::pi * i / fftSize;
        window[size_t (i)] = float (0.42 - 0.5 * std::cos (x) + 0.08 * std::cos (2.0 * x));
    }

    PFFFT_Setup* setup = pffft_new_setup (fftSize, PFFFT_REAL);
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

            float* re = tensor.data() + size_t (2 * c) * planeSize + size_t (t) * bins;
            float* im = re + planeSize;
            re[0] = out[0]; // out[1] is the Nyquist bin, which the engine drops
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

// Bins that carry a tone's partials: the window's main lobe is 3 bins each side.
std::vector<int> binsOf (double fundamental, std::initializer_list<int> partials)
{
    std::vector<int> result;
    for (int k : partials)
    {
        const int centre = int (std::lround (fundamental * k / binWidth));
        for (int b = centre - 4; b <= centre + 4; ++b)
            if (b >= 0 && b < bins)
                result.push_back (b);
    }
    return result;
}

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

class Separation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogCapture::start (plog::warning);
        const auto model = unscrambleModel();
        session = createInference (model.data(), model.size(), "CPUExecutionProvider");
    }

    std::vector<float> vocalsOf (const std::vector<float>& input)
    {
        std::vector<float> output (input.size(), 0.0f);
        EXPECT_TRUE (session->run (input.data(), output.data(), { 1, 4, frames, bins }));
        return output;
    }

    // Share of a lone tone's energy that the vocal output keeps.
    double keptShare (double fundamental, std::initializer_list<int> partials, double gainLeft, double gainRight)
    {
        Stereo s;
        addTone (s, fundamental, partials, gainLeft, gainRight);
        const auto input = modelInputFor (s);
        const auto selected = binsOf (fundamental, partials);
        return energyIn (vocalsOf (input), selected) / energyIn (input, selected);
    }

    std::shared_ptr<IInference> session;
};

const std::initializer_list<int> voicePartials { 1, 2, 3, 4 };
const std::initializer_list<int> instrumentPartials { 1, 3, 5 };
} // namespace

TEST_F (Separation, KeepsTheCentredToneAndDropsTheHardPannedOne)
{
    Stereo mix;
    // The default graph trades a low voice's fundamental for less bass and kick in the
    // vocals, so the voice sits in the middle of the vocal range here.
    addTone (mix, 330.0, voicePartials, 1.0, 1.0);      // centred
    addTone (mix, 550.0, instrumentPartials, 1.0, 0.0); // hard left

    const auto input = modelInputFor (mix);
    const auto output = vocalsOf (input);

    const auto centredBins = binsOf (330.0, voicePartials);
    const auto pannedBins = binsOf (550.0, instrumentPartials);
    const double centredKept = energyIn (output, centredBins) / energyIn (input, centredBins);
    const double pannedKept = energyIn (output, pannedBins) / energyIn (input, pannedBins);

    std::cout << "centred tone energy kept: " << centredKept << ", hard-panned tone energy kept: " << pannedKept << "\n";
    RecordProperty ("centred_kept", std::to_string (centredKept));
    RecordProperty ("panned_kept", std::to_string (pannedKept));
    EXPECT_GE (centredKept, 0.8);
    EXPECT_LE (pannedKept, 0.01);
}

TEST_F (Separation, KeptShareFallsAsASourceMovesAwayFromTheCentre)
{
    struct Placement
    {
        const char* label;
        double gainRight; // left gain is 1
    };
    const Placement placements[] { { "centre", 1.0 }, { "3 dB left", std::pow (10.0, -3.0 / 20) },
                                   { "6 dB left", std::pow (10.0, -6.0 / 20) }, { "12 dB left", std::pow (10.0, -12.0 / 20) },
                                   { "hard left", 0.0 } };

    double previous = 2.0;
    for (const auto& p : placements)
    {
        const double kept = keptShare (330.0, voicePartials, 1.0, p.gainRight);
        std::cout << p.label << ": " << kept << "\n";
        if (previous > 0.01)
            EXPECT_LT (kept, previous) << p.label << " keeps " << kept << ", no less than the more central placement (" << previous << ")";
        else
            EXPECT_LE (kept, previous) << p.label << " keeps more than the more central placement (" << previous << ")";
        previous = kept;
    }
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
    const Source sources[] { { "centred but anti-phase", 330.0, -1.0 },
                             { "centred at 40 Hz, below the voice", 40.0, 1.0 },
                             { "centred at 12 kHz, above the voice", 12000.0, 1.0 } };

    for (const auto& s : sources)
    {
        const double kept = keptShare (s.fundamental, { 1 }, 1.0, s.gainRight);
        std::cout << s.label << ": " << kept << "\n";
        EXPECT_LE (kept, 0.05) << s.label;
    }
}

TEST_F (Separation, SilenceGivesSilenceWithoutNaNs)
{
    const std::vector<float> input (4 * planeSize, 0.0f);
    const auto output = vocalsOf (input);
    for (size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ (output[i], 0.0f) << "element " << i;
}
