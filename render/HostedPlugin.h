#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// A VST3 plug-in loaded from its bundle the way a host loads it, set up for
// stereo in and out and driven block by block.
// Create and destroy it on the message thread (in a console program that is the
// main thread, with a juce::ScopedJuceInitialiser_GUI alive). prepare and release
// may be called from another thread while the message thread runs its dispatch loop.
class HostedPlugin
{
public:
    // The Partiva.vst3 bundle of this build tree.
    static juce::File defaultBundle();

    // The bundle a render tool at this path hosts by default: an installed tool (one
    // in a bin folder) the bundle installed beside it, <prefix>/lib/vst3/Partiva.vst3;
    // the tool of a build tree the bundle that build made.
    static juce::File bundleForTool (const juce::File& tool);

    // Loads the first plug-in class of the bundle. Returns nullptr and fills
    // errorMessage when the bundle is missing or cannot be instantiated.
    // A bundle whose binary is not a complete ELF object is refused before it is mapped.
    static std::unique_ptr<HostedPlugin> load (const juce::File& bundle, juce::String& errorMessage);

    ~HostedPlugin();

    // Asks for the layout; true when the plug-in accepted it.
    bool setLayout (const juce::AudioChannelSet& input, const juce::AudioChannelSet& output);

    // Releases a previous preparation, sets stereo in and out and the processing
    // mode, then prepares.
    // Returns false when the plug-in refuses the stereo layout.
    bool prepare (double sampleRate, int maximumBlockSize, bool nonRealtime = true);

    // One block through the plug-in's 32-bit processing; the buffer holds the
    // input on entry and the output on return.
    void process (juce::AudioBuffer<float>& buffer);

    void release();

    int getLatencySamples() const;
    juce::AudioPluginInstance& getInstance() noexcept { return *instance; }
    const juce::PluginDescription& getDescription() const noexcept { return description; }

private:
    HostedPlugin (std::unique_ptr<juce::AudioPluginInstance>, juce::PluginDescription);
    void releaseNow();

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription description;
    juce::MidiBuffer midi;
    bool prepared = false;
};
