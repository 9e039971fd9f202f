// partiva-render, run as a user runs it, on files written here.

#include "HostedPlugin.h"
#include "TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The exit code stays -1 when the tool could not be started, which matches none of the codes 0 to
// 3 the tests expect, so a failed launch shows up as a failed expectation.
struct RenderRun
{
    int exitCode = -1;
    juce::String output;
};

// Blocks until the tool has ended. Standard output and standard error arrive merged in one string,
// so a test can look for a message without caring which stream carried it.
RenderRun runRenderTool (const juce::StringArray& arguments)
{
    juce::StringArray command { PARTIVA_RENDER_TOOL };
    command.addArray (arguments);
    juce::ChildProcess process;
    RenderRun run;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    // Drain the output before waiting: a child that fills its pipe stalls until someone reads it.
    // The exit code is only meaningful once the process has finished, hence the order of these
    // three steps.
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (600000);
    run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}

// Hard-panned, off-centre material first; a centred voice joins at onset. The voice
// is sung: a line with a 5.5 Hz vibrato of +-40 cents, which the learned default
// model takes for a voice (a steady tone can be an organ).
StereoSignal onsetMix (size_t numSamples, size_t onset, double rate, int channels)
{
    auto s = makeTestMix (numSamples, rate);
    const auto background = makeTestMix (numSamples, rate, 7);
    constexpr double twoPi = 6.283185307179586;
    double phase = 0.0;
    for (size_t i = 0; i < numSamples; ++i)
    {
        if (i < onset)
        {
            // Both channels carry the same waveform with opposite signs and unequal gains (0.8 and
            // -0.3), so this part is far from centred: its mid is 0.25 of the background and its
            // side 0.55.
            s.left[i] = background.left[i] * 0.8f;
            s.right[i] = -background.left[i] * 0.3f;
        }
        else
        {
            const double t = static_cast<double> (i - onset) / rate;
            // The phase is accumulated sample by sample because the frequency changes all the
            // time; multiplying the current frequency by t would distort the pitch. At +40 cents
            // the factor is 2^(40/1200), about 1.023, so the tone swings between roughly 287 and
            // 301 Hz.
            phase += twoPi * 294.0 * std::pow (2.0, 40.0 / 1200.0 * std::sin (twoPi * 5.5 * t)) / rate;
            double sung = 0.0;
            // Eight harmonics falling off as 1/k. The highest reaches about 2.4 kHz, still below
            // the 4 kHz Nyquist limit of the lowest rate tested, 8000 Hz, so nothing aliases.
            for (int k = 1; k <= 8; ++k)
                sung += 0.1 / k * std::sin (k * phase);
            // The same value goes to both channels, which is what makes the voice centred.
            s.left[i] += static_cast<float> (sung);
            s.right[i] += static_cast<float> (sung);
        }
        // For mono, the right channel mirrors the left, so the signal in memory agrees with the
        // single channel that gets written.
        if (channels == 1)
            s.right[i] = s.left[i];
    }
    return s;
}

// The ASSERT macros only leave this helper, not the calling test; the failure is recorded and the
// caller carries on. The file is complete on return, because destroying the writer finishes the
// header and closes the stream.
void writeAudio (juce::AudioFormat& format, const juce::File& file, const StereoSignal& s, double rate, int channels, int bits)
{
    // A JUCE file output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                             static_cast<unsigned int> (channels), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    // Two rows are always offered; with one channel only the left row is read.
    const float* rows[] = { s.left.data(), s.right.data() };
    ASSERT_TRUE (writer->writeFromFloatArrays (rows, channels, static_cast<int> (s.size())));
}

void writeWav (const juce::File& file, const StereoSignal& s, double rate, int channels)
{
    juce::WavAudioFormat wav;
    // JUCE writes 32-bit WAV as floating point, so samples survive without quantisation.
    writeAudio (wav, file, s, rate, channels, 32);
}

// What the file holds after quantisation to its bit depth.
StereoSignal readBack (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    StereoSignal s;
    // An unreadable file gives an empty signal, which the callers catch by asserting on its size.
    if (reader == nullptr)
        return s;
    juce::AudioBuffer<float> buffer (2, static_cast<int> (reader->lengthInSamples));
    // With both channels requested, a mono file is copied into both rows, so left and right are
    // filled whatever the channel count.
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    s.left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    s.right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + buffer.getNumSamples());
    return s;
}

struct WavContent
{
    double rate = 0.0;
    int channels = 0;
    int bits = 0;
    StereoSignal signal;
};

// Opens the file strictly as WAV, so a stem in another format fails to open. The zeros in the
// result then make the checks on rate, channels, bits and length fail.
WavContent readWav (const juce::File& file)
{
    WavContent c;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return c;
    c.rate = reader->sampleRate;
    c.channels = static_cast<int> (reader->numChannels);
    c.bits = static_cast<int> (reader->bitsPerSample);
    juce::AudioBuffer<float> buffer (2, static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    c.signal.left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    c.signal.right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + buffer.getNumSamples());
    return c;
}

// Mean energy per frame over [from, to), both channels added: a constant 0.5 on each side gives
// 0.5. Dividing by the length lets windows of different sizes be compared. The range must not be
// empty.
double energy (const StereoSignal& s, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double> (s.left[i]) * s.left[i] + static_cast<double> (s.right[i]) * s.right[i];
    return sum / static_cast<double> (to - from);
}

// The plug-in's vocals for input, rendered a second way: hosted here block by block as
// the tool hosts it, with the reported latency taken off by hand, and mono input fed
// to both channels and taken back as their mean. Empty when the plug-in did not load.
StereoSignal hostedVocals (const StereoSignal& input, double rate, int channels, int blockSize)
{
    juce::String error;
    const auto plugin = HostedPlugin::load (HostedPlugin::defaultBundle(), error);
    // A failed prepare or a latency of zero or less also ends in an empty result. Past this point
    // the latency is positive, so the cast to an unsigned type is sound.
    if (plugin == nullptr || ! plugin->prepare (rate, blockSize, true) || plugin->getLatencySamples() <= 0)
        return {};
    const auto latency = static_cast<size_t> (plugin->getLatencySamples());
    const auto length = input.size();
    StereoSignal own;
    juce::AudioBuffer<float> block (2, blockSize);
    // Runs on past the input by the latency, feeding silence, so that the delayed tail comes out.
    // With 1000 frames, a latency of 300 and blocks of 480, blocks start at 0, 480 and 960, and
    // output frames 300 to 1299 are kept: 1000 again.
    for (size_t start = 0; start < length + latency; start += static_cast<size_t> (blockSize))
    {
        for (size_t i = 0; i < static_cast<size_t> (blockSize); ++i)
        {
            const bool inside = start + i < length;
            block.setSample (0, static_cast<int> (i), inside ? input.left[start + i] : 0.0f);
            block.setSample (1, static_cast<int> (i), inside ? (channels == 1 ? input.left : input.right)[start + i] : 0.0f);
        }
        // The block is processed in place: it holds the input before this call and the vocals
        // after it.
        plugin->process (block);
        for (size_t i = 0; i < static_cast<size_t> (blockSize); ++i)
        {
            // Dropping the first latency frames and everything from length + latency onwards
            // leaves exactly one output frame per input frame, with own[n] belonging to input[n].
            if (start + i < latency || start + i >= length + latency)
                continue;
            const float l = block.getSample (0, static_cast<int> (i)), r = block.getSample (1, static_cast<int> (i));
            own.left.push_back (channels == 1 ? 0.5f * (l + r) : l);
            own.right.push_back (channels == 1 ? 0.5f * (l + r) : r);
        }
    }
    plugin->release();
    return own;
}

// Largest difference between a stem and reference shifted by offset samples.
double worstDifference (const StereoSignal& stem, const StereoSignal& reference, long offset)
{
    // The first and last frames are skipped so that an offset of -1 or 1 stays inside the
    // reference, which must be at least as long as the stem. A stem of fewer than three frames
    // compares nothing and yields 0, so sizes are asserted beforehand.
    double worst = 0.0;
    for (size_t i = 1; i + 1 < stem.size(); ++i)
    {
        // Added as signed numbers, since the offset may be negative.
        const auto j = static_cast<size_t> (static_cast<long> (i) + offset);
        worst = std::max ({ worst, std::abs (static_cast<double> (stem.left[i]) - reference.left[j]),
                            std::abs (static_cast<double> (stem.right[i]) - reference.right[j]) });
    }
    return worst;
}

// Each test works in a temporary folder of its own, deleted with everything in it afterwards, so
// fixed names such as mix.wav cannot collide between tests.
class RenderTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile ("partiva-render-test");
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
    // Keeps JUCE's message system alive for the whole test, for the plug-in hosted in this
    // process.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
};

struct RenderCase
{
    double rate;
    int channels;
    bool aiff24; // a 24-bit AIFF input instead of a 32-bit float WAV
};

class RenderToolCases : public RenderTool, public ::testing::WithParamInterface<RenderCase> {};
} // namespace

// Checks one format four ways: the stems' properties, their sum against the input, the vocals
// against a hosted render, and, for stereo, the energy before and after the voice enters.
TEST_P (RenderToolCases, StemsHaveTheInputsLengthLineUpWithItAndSumToIt)
{
    const auto c = GetParam();
    const auto rate = c.rate;
    const auto length = static_cast<size_t> (rate * 3.0);
    const auto onset = length / 2;
    // Both names share the base "mix", so the stems are called the same in either case.
    const auto inputFile = folder.getChildFile (c.aiff24 ? "mix.aiff" : "mix.wav");
    if (c.aiff24)
    {
        juce::AiffAudioFormat aiff;
        writeAudio (aiff, inputFile, onsetMix (length, onset, rate, c.channels), rate, c.channels, 24);
    }
    else
    {
        writeWav (inputFile, onsetMix (length, onset, rate, c.channels), rate, c.channels);
    }
    // Everything is compared with the samples as stored, since a 24-bit file no longer holds
    // exactly the generated values.
    const auto input = readBack (inputFile);
    ASSERT_EQ (input.size(), length);

    // The block size matches the one given to hostedVocals below, so both renders cut the input at
    // the same places.
    const auto run = runRenderTool ({ "--quiet", "--block-size", "480", inputFile.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto vocals = readWav (folder.getChildFile ("mix.vocals.wav"));
    const auto instrumental = readWav (folder.getChildFile ("mix.instrumental.wav"));
    for (const auto* stem : { &vocals, &instrumental })
    {
        EXPECT_EQ (stem->rate, rate);
        EXPECT_EQ (stem->channels, c.channels) << "mono input gives mono stems";
        EXPECT_EQ (stem->bits, c.aiff24 ? 24 : 32) << "the input's bit depth";
        // Fatal, unlike the checks above, because the loops below index the stems up to length.
        ASSERT_EQ (stem->signal.size(), length) << "a stem must have the input's length";
    }

    double worst = 0.0;
    size_t worstAt = 0;
    for (size_t i = 0; i < length; ++i)
        for (const double d : { vocals.signal.left[i] + instrumental.signal.left[i] - input.left[i],
                                vocals.signal.right[i] + instrumental.signal.right[i] - input.right[i] })
            if (std::abs (d) > worst)
                worst = std::abs (d), worstAt = i;
    // Float rounding, or one step of each 24-bit stem.
    EXPECT_LT (worst, c.aiff24 ? 2.5 / 8388608.0 : 1.0e-6) << "vocals + instrumental differ from the input at sample " << worstAt;

    // To the sample: the plug-in's own vocals at its latency, rendered a second way.
    const auto own = hostedVocals (input, rate, c.channels, 480);
    ASSERT_EQ (own.size(), length) << "the plug-in did not load here";
    EXPECT_LT (worstDifference (vocals.signal, own, 0), c.aiff24 ? 1.0e-6 + 1.0 / 8388608.0 : 1.0e-6)
        << "the vocal stem is not the plug-in's output at its latency";
    // Taking the smaller of the two differences demands that a shift in either direction be
    // visible; otherwise the match at offset 0 would prove little.
    EXPECT_GT (std::min (worstDifference (vocals.signal, own, -1), worstDifference (vocals.signal, own, 1)), 1.0e-4)
        << "a shift by one sample must show";

    // A mono input is all centre, so only a stereo one shows where the voice starts.
    if (c.channels == 1)
        return;

    // The centred voice starts at onset: the vocal stem must be nearly silent well
    // before it and carry the voice after it, at the input's own positions.
    const auto guard = static_cast<size_t> (rate * 0.1);
    const double before = energy (vocals.signal, guard, onset - guard);
    const double after = energy (vocals.signal, onset + guard, length - guard);
    const double inputBefore = energy (input, guard, onset - guard);
    EXPECT_LT (before, 0.05 * inputBefore) << "vocal energy before the voice starts";
    EXPECT_GT (after, 20.0 * before) << "vocal energy after the voice starts, against before";
}

INSTANTIATE_TEST_SUITE_P (RatesAndChannels, RenderToolCases,
                          ::testing::Values (RenderCase { 44100.0, 2, false }, RenderCase { 48000.0, 2, false },
                                             RenderCase { 22050.0, 1, false }, RenderCase { 44100.0, 2, true },
                                             // The lowest and highest rates a host runs; below about
                                             // 10.2 kHz the latency is shorter than the worker's usual
                                             // first cycle, which once hung every offline render.
                                             RenderCase { 8000.0, 2, false }, RenderCase { 9600.0, 2, false },
                                             RenderCase { 10000.0, 2, false }, RenderCase { 11025.0, 2, false },
                                             RenderCase { 384000.0, 2, false }),
                          [] (const auto& info)
                          {
                              // Test names must be unique and made of letters, digits and
                              // underscores. The suffix keeps the two 44100 Hz stereo cases apart:
                              // 44100Hz_stereo_wavfloat and 44100Hz_stereo_aiff24.
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz_"
                                   + (info.param.channels == 1 ? "mono" : "stereo") + (info.param.aiff24 ? "_aiff24" : "_wavfloat");
                          });

TEST_F (RenderTool, FailsWithAClearMessageAndNoOutput)
{
    const auto text = folder.getChildFile ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("this is not audio"));

    struct Case { juce::StringArray arguments; int exitCode; const char* message; };
    // Exit code 1 stands for bad arguments and 2 for a bad input file. The order of checks is
    // pinned too: a missing plug-in with an unreadable input reports the input, and a bad option
    // is reported although the input is unreadable as well.
    const Case cases[] {
        { { folder.getChildFile ("missing.wav").getFullPathName() }, 2, "input file not found" },
        { { text.getFullPathName() }, 2, "unreadable audio format" },
        { { "--plugin", folder.getChildFile ("Nothing.vst3").getFullPathName(), text.getFullPathName() }, 2, "unreadable" },
        { { "--block-size", "0", text.getFullPathName() }, 1, "block size" },
        { { "--stems", "drums", text.getFullPathName() }, 1, "--stems" },
    };
    for (const auto& c : cases)
    {
        const auto run = runRenderTool (c.arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << c.arguments.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        EXPECT_EQ (run.output.trim().indexOfChar ('\n'), -1) << "one line: " << run.output;
    }
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
        << "nothing but the input may be left behind";
}

// The input is valid here, a tenth of a second of audio, so the missing plug-in is what gets
// reported, with exit code 3.
TEST_F (RenderTool, APlugInThatFailsToLoadIsReported)
{
    const auto input = folder.getChildFile ("short.wav");
    writeWav (input, makeTestMix (4410, 44100.0), 44100.0, 2);
    const auto run = runRenderTool ({ "--plugin", folder.getChildFile ("Nothing.vst3").getFullPathName(), input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 3) << run.output;
    EXPECT_TRUE (run.output.contains ("plug-in")) << run.output;
    EXPECT_FALSE (folder.getChildFile ("short.vocals.wav").exists());
}

TEST_F (RenderTool, APlugInWhoseEngineCannotStartIsReportedInsteadOfWritingFakeStems)
{
    // Works on a copy, so that removing the library leaves the built bundle intact for the other
    // tests.
    const auto bundle = folder.getChildFile ("Partiva.vst3");
    ASSERT_TRUE (juce::File (PARTIVA_VST3_BUNDLE).copyDirectoryTo (bundle));
    ASSERT_TRUE (bundle.getChildFile ("Contents/x86_64-linux/libonnxruntime_tessaron.so").deleteFile());

    const auto input = folder.getChildFile ("short.wav");
    writeWav (input, makeTestMix (4410, 44100.0), 44100.0, 2);
    const auto run = runRenderTool ({ "--plugin", bundle.getFullPathName(), input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 3) << run.output;
    // The exit code is the same as for a plug-in that does not load; the message is what tells the
    // two failures apart.
    EXPECT_TRUE (run.output.contains ("separation engine")) << run.output;
    EXPECT_FALSE (folder.getChildFile ("short.vocals.wav").exists());
    EXPECT_FALSE (folder.getChildFile ("short.instrumental.wav").exists());
}

// The stems' alignment to the sample, against the plug-in's own output of the same
// input rendered a second way: hosted here, block by block, with its reported latency
// taken off by hand. Summing to the input proves nothing about alignment (the tool
// writes input - vocals); this does.
TEST_F (RenderTool, StemsLineUpWithThePlugInsOwnOutputToTheSample)
{
    const double rate = 44100.0;
    const size_t length = 88200;
    const auto mix = onsetMix (length, length / 2, rate, 2);
    const auto inputFile = folder.getChildFile ("mix.wav");
    writeWav (inputFile, mix, rate, 2);
    const auto input = readBack (inputFile);
    ASSERT_EQ (input.size(), length);

    // No block size is passed, so the tool uses its own default, while the hosted render below
    // uses blocks of 512.
    const auto run = runRenderTool ({ "--quiet", inputFile.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto vocals = readWav (folder.getChildFile ("mix.vocals.wav"));
    const auto instrumental = readWav (folder.getChildFile ("mix.instrumental.wav"));
    ASSERT_EQ (vocals.bits, 32);
    ASSERT_EQ (vocals.signal.size(), length);
    ASSERT_EQ (instrumental.signal.size(), length);

    const auto own = hostedVocals (input, rate, 2, 512);
    ASSERT_EQ (own.size(), length) << "the plug-in did not load here";
    EXPECT_LT (worstDifference (vocals.signal, own, 0), 1.0e-6) << "the vocal stem is not the plug-in's output at its latency";
    // Each direction is checked separately, and against a stricter bound than the 1.0e-4 of the
    // parameterised test.
    for (const long offset : { -1L, 1L })
        EXPECT_GT (worstDifference (vocals.signal, own, offset), 1.0e-3) << "a shift by " << offset << " sample(s) must show";

    // Compares the instrumental with input minus the hosted vocals rather than the tool's own
    // vocal stem, so it is tied to the independent render.
    double worstRest = 0.0;
    for (size_t i = 0; i < length; ++i)
        worstRest = std::max ({ worstRest, std::abs (static_cast<double> (instrumental.signal.left[i]) - (input.left[i] - own.left[i])),
                                std::abs (static_cast<double> (instrumental.signal.right[i]) - (input.right[i] - own.right[i])) });
    EXPECT_LT (worstRest, 1.0e-6) << "the instrumental is the input minus the plug-in's vocals at the same position";
}
