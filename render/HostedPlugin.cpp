/*
 * Loads a plug-in in steps that each end in a message and nullptr on failure: bundle present,
 * binary intact, a type found, an instance created. prepare must succeed before process is called,
 * since it sets the layout, rate and block size. prepare and release pass their work through
 * onMessageThread, while process runs on the calling thread, and the prepared flag keeps
 * releaseResources from being called without a preparation.
 */
#include "HostedPlugin.h"

#include "ElfObjectCheck.h"

#ifndef PARTIVA_DEFAULT_BUNDLE
 #define PARTIVA_DEFAULT_BUNDLE ""
#endif

juce::File HostedPlugin::defaultBundle()
{
    return juce::File (juce::String::fromUTF8 (PARTIVA_DEFAULT_BUNDLE));
}

juce::File HostedPlugin::bundleForTool (const juce::File& tool)
{
    const auto folder = tool.getParentDirectory();
    if (folder.getFileName() == "bin")
        return folder.getSiblingFile ("lib").getChildFile ("vst3").getChildFile ("Partiva.vst3");
    return defaultBundle();
}

std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::File& bundle, juce::String& errorMessage)
{
    if (! bundle.exists())
    {
        errorMessage = "plug-in bundle not found: " + bundle.getFullPathName();
        return nullptr;
    }

    // A cut-short binary would be mapped anyway and kill the process on first touch.
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux/" + bundle.getFileNameWithoutExtension() + ".so");
    // A bundle without a file at this path skips the check and is left to the format's scan below,
    // which has to find a type in it.
    if (binary.existsAsFile())
        if (const auto problem = findElfObjectProblem (binary.getFullPathName().toStdString()); ! problem.empty())
        {
            errorMessage = "the plug-in binary " + binary.getFullPathName() + " is damaged: " + juce::String (problem);
            return nullptr;
        }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        errorMessage = "no VST3 plug-in could be loaded from " + bundle.getFullPathName();
        return nullptr;
    }

    const auto description = *types.getFirst();
    juce::String creationError;
    // This rate and block size only serve to create the instance; prepare replaces them before
    // audio is processed.
    auto instance = format.createInstanceFromDescription (description, 44100.0, 512, creationError);
    if (instance == nullptr)
    {
        errorMessage = "the plug-in in " + bundle.getFullPathName() + " failed to start"
                     + (creationError.isNotEmpty() ? ": " + creationError : juce::String());
        return nullptr;
    }

    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<HostedPlugin> (new HostedPlugin (std::move (instance), description));
}

HostedPlugin::HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> pluginInstance, juce::PluginDescription desc)
    : instance (std::move (pluginInstance)), description (std::move (desc))
{
}

HostedPlugin::~HostedPlugin()
{
    // Called directly, not through onMessageThread, and while instance is still alive: members are
    // destroyed after this body.
    releaseNow();
}

bool HostedPlugin::setLayout (const juce::AudioChannelSet& input, const juce::AudioChannelSet& output)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (input);
    layout.outputBuses.add (output);
    return instance->setBusesLayout (layout);
}

namespace
{
// VST3 wants set-up calls on the message thread; a rendering thread hands them over
// and waits (the message thread must be running its dispatch loop meanwhile).
template <typename Function>
void onMessageThread (Function&& function)
{
    auto* messageManager = juce::MessageManager::getInstance();
    if (messageManager->isThisTheMessageThread())
    {
        function();
        return;
    }
    // The callback must be a plain function pointer, so the lambda captures nothing and gets the
    // callable's address through f. That address stays valid because this call waits until the
    // function has run.
    messageManager->callFunctionOnMessageThread ([] (void* f) -> void*
                                                 {
                                                     (*static_cast<std::remove_reference_t<Function>*> (f))();
                                                     return nullptr;
                                                 },
                                                 &function);
}
} // namespace

bool HostedPlugin::prepare (double sampleRate, int maximumBlockSize, bool nonRealtime)
{
    bool accepted = false;
    onMessageThread ([&]
    {
        // As a host does when its settings change: deactivate first, so that the plug-in
        // is prepared afresh even at unchanged settings.
        releaseNow();

        // A refusal leaves accepted false and the plug-in released, so an earlier preparation is
        // gone as well.
        if (! setLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()))
            return;

        instance->setNonRealtime (nonRealtime);
        instance->setRateAndBufferSizeDetails (sampleRate, maximumBlockSize);
        instance->prepareToPlay (sampleRate, maximumBlockSize);
        prepared = true;
        accepted = true;
    });
    return accepted;
}

void HostedPlugin::process (juce::AudioBuffer<float>& buffer)
{
    // processBlock may leave the plug-in's own events in midi, which would otherwise go in as
    // input with the next block.
    midi.clear();
    instance->processBlock (buffer, midi);
}

void HostedPlugin::release()
{
    onMessageThread ([this] { releaseNow(); });
}

void HostedPlugin::releaseNow()
{
    if (prepared && instance != nullptr)
        instance->releaseResources();
    prepared = false;
}

int HostedPlugin::getLatencySamples() const
{
    return instance->getLatencySamples();
}
