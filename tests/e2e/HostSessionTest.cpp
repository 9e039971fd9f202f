// The built bundle in a host's session: the host's bypass, a transport stop (the VST3
// processor's setProcessing (false), after which JUCE's wrapper resets the plug-in),
// and a model that fails in the middle of a file rendered by partiva-render.

#include "HostedPlugin.h"
#include "TestSignals.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

namespace
{
class HostSession : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { juceRuntime = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juceRuntime.reset(); }
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceRuntime;
};

// The plug-in's audio processor interface, as a host holds it.
Steinberg::Vst::IAudioProcessor* audioProcessorOf (HostedPlugin& plugin)
{
    auto* component = static_cast<Steinberg::FUnknown*> (plugin.getInstance().getPlatformSpecificData());
    // Steinberg::Vst::IAudioProcessor's interface identifier.
    const Steinberg::TUID iid = INLINE_UID (0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
    void* processor = nullptr;
    if (component == nullptr || component->queryInterface (iid, &processor) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Steinberg::Vst::IAudioProcessor*> (processor);
}
} // namespace

namespace
{
// The bundle's output for input[from, to), fed from a fresh preparation; bypassed for
// the blocks bypassed() names (through the host's bypass, which JUCE's VST3 hosting
// turns into the plug-in's bypass parameter), stopped and restarted before the block at
// stopAt when given.
StereoSignal playBundle (const StereoSignal& input, size_t from, size_t to, const std::function<bool (size_t)>& bypassed,
                         size_t stopAt = SIZE_MAX)
{
    StereoSignal out;
    out.left.assign (input.left.size(), 0.0f);
    out.right.assign (input.right.size(), 0.0f);
    juce::String error;
    auto plugin = HostedPlugin::load (HostedPlugin::defaultBundle(), error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin == nullptr || ! plugin->prepare (44100.0, 512, true))
        return out;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (size_t position = from; position + 512 <= to; position += 512)
    {
        if (position == stopAt)
        {
            auto* processor = audioProcessorOf (*plugin);
            EXPECT_NE (processor, nullptr);
            if (processor != nullptr)
            {
                processor->setProcessing (false);
                processor->setProcessing (true);
                processor->release();
            }
        }
        buffer.copyFrom (0, 0, input.left.data() + position, 512);
        buffer.copyFrom (1, 0, input.right.data() + position, 512);
        if (bypassed && bypassed (position))
            plugin->getInstance().processBlockBypassed (buffer, midi);
        else
            plugin->process (buffer);
        std::copy_n (buffer.getReadPointer (0), 512, out.left.data() + position);
        std::copy_n (buffer.getReadPointer (1), 512, out.right.data() + position);
    }
    plugin->release();
    return out;
}
} // namespace

// Bypassed, the bundle fades over 10 ms to the input delayed by its latency, plays it
// exactly, and fades back to the stems it went on making. After a stop it primes again
// (the input as it arrives) and then plays what a fresh instance plays from there: the
// stems of the input since the stop, not of what it held from before. Checked for long
// enough past the latency that stems made from older input would show.
TEST_F (HostSession, BypassFadesAndAStopStartsAfresh)
{
    constexpr size_t latency = 265216, fade = 441, block = 512;
    const size_t bypassFrom = (latency + 44100) / block * block, bypassTo = (latency + 2 * 44100) / block * block;
    const size_t stopAt = (latency + 3 * 44100) / block * block;
    const size_t total = stopAt + latency + 2 * 44100;
    const auto input = makeTestMix (total, 44100.0);

    {
        juce::String error;
        auto plugin = HostedPlugin::load (HostedPlugin::defaultBundle(), error);
        ASSERT_NE (plugin, nullptr) << error;
        ASSERT_TRUE (plugin->prepare (44100.0, 512, true));
        ASSERT_EQ (static_cast<size_t> (plugin->getLatencySamples()), latency);
    }

    const auto played = playBundle (input, 0, total, [&] (size_t p) { return p >= bypassFrom && p < bypassTo; }, stopAt);
    const auto unbypassed = playBundle (input, 0, stopAt, {});
    const auto fresh = playBundle (input, stopAt, total, {});

    size_t wrongBeforeBypass = 0, wrongFades = 0, wrongInBypass = 0, wrongAfterBypass = 0, wrongPriming = 0, wrongAfterStop = 0;
    float worstAfterStop = 0.0f;
    for (size_t t = 0; t + block <= total; ++t)
    {
        const float outL = played.left[t], outR = played.right[t];
        const float dryL = t >= latency ? input.left[t - latency] : 0.0f, dryR = t >= latency ? input.right[t - latency] : 0.0f;
        if (t < bypassFrom)
        {
            wrongBeforeBypass += outL != unbypassed.left[t] || outR != unbypassed.right[t];
        }
        else if (t < stopAt && ((t >= bypassFrom && t < bypassFrom + fade) || (t >= bypassTo && t < bypassTo + fade)))
        {
            // The dry input's weight: a step of 1/fade per sample, up from bypassFrom, down from bypassTo.
            const float w = t < bypassTo ? static_cast<float> (t - bypassFrom + 1) / fade : 1.0f - static_cast<float> (t - bypassTo + 1) / fade;
            const float expectedL = (1.0f - w) * unbypassed.left[t] + w * dryL, expectedR = (1.0f - w) * unbypassed.right[t] + w * dryR;
            wrongFades += std::abs (outL - expectedL) > 1.0e-4f || std::abs (outR - expectedR) > 1.0e-4f;
        }
        else if (t < bypassTo)
        {
            wrongInBypass += outL != dryL || outR != dryR;
        }
        else if (t < stopAt)
        {
            wrongAfterBypass += outL != unbypassed.left[t] || outR != unbypassed.right[t];
        }
        else if (t < stopAt + latency)
        {
            wrongPriming += outL != input.left[t] || outR != input.right[t];
        }
        else
        {
            const float error = std::max (std::abs (outL - fresh.left[t]), std::abs (outR - fresh.right[t]));
            worstAfterStop = std::max (worstAfterStop, error);
            wrongAfterStop += error > 1.0e-5f;
        }
    }
    EXPECT_EQ (wrongBeforeBypass, 0u);
    EXPECT_EQ (wrongFades, 0u) << "bypass fades over 10 ms, with gains adding up to 1";
    EXPECT_EQ (wrongInBypass, 0u);
    EXPECT_EQ (wrongAfterBypass, 0u) << "the engine went on through the bypass";
    EXPECT_EQ (wrongPriming, 0u) << "after a stop the plug-in primes again, passing the input as it arrives";
    EXPECT_EQ (wrongAfterStop, 0u) << "after priming, a fresh instance's stems; worst difference " << worstAfterStop;
}

// A bundle whose model fails once the music gets loud: the render tool stops that file
// with exit code 3, names the failure, and leaves no stems behind.
TEST (RenderToolModelFailure, AModelFailingMidFileEndsTheRenderWithNoStems)
{
    const auto folder = juce::File::createTempFile ("partiva-model-failure");
    ASSERT_TRUE (folder.createDirectory());
    const auto bundle = folder.getChildFile ("failing/Partiva.vst3");   // the binary inside is named after the bundle
    const auto swap = juce::String ("/usr/bin/python3 ") + PARTIVA_SWAP_MODEL_SCRIPT + " \"" + PARTIVA_VST3_BUNDLE + "\" \""
                      + PARTIVA_STORED_MODEL + "\" " + PARTIVA_MODEL_KEY + " \"" + PARTIVA_FAILING_MODEL + "\" \""
                      + bundle.getFullPathName() + "\"";
    ASSERT_EQ (std::system (swap.toRawUTF8()), 0) << swap;

    // Ten quiet seconds (the model's input stays small), then loud ones (it fails).
    const size_t quiet = 10 * 44100, total = quiet + 6 * 44100;
    auto mix = makeTestMix (total, 44100.0);
    for (size_t i = 0; i < quiet; ++i)
        mix.left[i] *= 2.0e-4f, mix.right[i] *= 2.0e-4f;
    const auto wav = folder.getChildFile ("song.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), 44100.0, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        const float* rows[] = { mix.left.data(), mix.right.data() };
        ASSERT_TRUE (writer->writeFromFloatArrays (rows, 2, static_cast<int> (total)));
    }

    juce::ChildProcess process;
    const auto stems = folder.getChildFile ("stems");
    ASSERT_TRUE (process.start (juce::StringArray { PARTIVA_RENDER_TOOL, "--plugin", bundle.getFullPathName(), "-o",
                                                    stems.getFullPathName(), wav.getFullPathName() },
                                juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = process.readAllProcessOutput();
    ASSERT_TRUE (process.waitForProcessToFinish (600000));
    EXPECT_EQ (process.getExitCode(), 3u) << output;
    EXPECT_TRUE (output.contains ("separation model failed")) << output;
    EXPECT_EQ (stems.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0) << output;
    EXPECT_EQ (stems.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0) << "temporaries left behind";
    folder.deleteRecursively();
}
