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

// Bypassed, the bundle plays the input delayed by its latency, exactly; after a stop it
// primes again (the input as it arrives) instead of playing what it held from before.
TEST_F (HostSession, BypassStaysInTimeAndAStopStartsAfresh)
{
    juce::String error;
    auto plugin = HostedPlugin::load (HostedPlugin::defaultBundle(), error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (plugin->prepare (44100.0, 512, true));
    const auto latency = static_cast<size_t> (plugin->getLatencySamples());
    ASSERT_EQ (latency, 265216u);

    const size_t total = latency + 4 * 44100;
    const auto input = makeTestMix (total, 44100.0);
    const size_t bypassFrom = latency + 44100, bypassTo = latency + 2 * 44100, stopAt = latency + 3 * 44100;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    size_t wrongInBypass = 0, wrongAfterStop = 0;
    for (size_t position = 0; position + 512 <= total; position += 512)
    {
        if (position == stopAt / 512 * 512)
        {
            auto* processor = audioProcessorOf (*plugin);
            ASSERT_NE (processor, nullptr);
            processor->setProcessing (false);
            processor->setProcessing (true);
            processor->release();
        }
        buffer.copyFrom (0, 0, input.left.data() + position, 512);
        buffer.copyFrom (1, 0, input.right.data() + position, 512);
        const bool bypassed = position >= bypassFrom && position < bypassTo;
        if (bypassed)
            plugin->getInstance().processBlockBypassed (buffer, midi);
        else
            plugin->process (buffer);

        for (int i = 0; i < 512; ++i)
        {
            const size_t t = position + static_cast<size_t> (i);
            if (bypassed)
                wrongInBypass += buffer.getSample (0, i) != input.left[t - latency] || buffer.getSample (1, i) != input.right[t - latency];
            else if (t >= stopAt / 512 * 512)
                wrongAfterStop += buffer.getSample (0, i) != input.left[t] || buffer.getSample (1, i) != input.right[t];
        }
    }
    EXPECT_EQ (wrongInBypass, 0u);
    EXPECT_EQ (wrongAfterStop, 0u) << "after a stop the plug-in primes again, passing the input as it arrives";
    plugin->release();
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
