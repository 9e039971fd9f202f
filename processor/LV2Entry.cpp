// JUCE's LV2 client, compiled here so that its entry point can be wrapped: JUCE leaves
// activate() empty, so a plug-in that a host deactivates and activates again (Ardour does
// when a plug-in is switched off and on) would go on from the audio it held before. LV2
// asks for a reset there, the one the VST3 gets when processing stops.
// Debian's JUCE falls back to the plug-in's name as its URI unless the URI is defined
// before JUCE's settings check, which the client includes ahead of this header.
#include "JuceLV2Defines.h"

#define lv2_descriptor partivaJuceLv2Descriptor
#include <juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp>
#undef lv2_descriptor

#if JucePlugin_Build_LV2

namespace
{
using juce::lv2_client::LV2PluginInstance;
using ProcessorMember = std::unique_ptr<juce::AudioProcessor> LV2PluginInstance::*;

// The processor is a private member of JUCE's instance; an explicit instantiation may
// name it, and the friend hands the member pointer out.
ProcessorMember processorMember();

template <ProcessorMember member>
struct ProcessorMemberAccess
{
    friend ProcessorMember processorMember() { return member; }
};

template struct ProcessorMemberAccess<&LV2PluginInstance::processor>;

LV2_Descriptor resettingOnActivation (const LV2_Descriptor& juceDescriptor)
{
    auto descriptor = juceDescriptor;
    // The handle stays JUCE's own instance: its UI reaches it through instance-access.
    // LV2 never runs activate() at the same time as run(), so no lock is needed.
    descriptor.activate = [] (LV2_Handle handle)
    {
        auto& processor = static_cast<LV2PluginInstance*> (handle)->*processorMember();
        processor->reset();
    };
    return descriptor;
}
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    static const LV2_Descriptor descriptor = resettingOnActivation (*juce::lv2_client::partivaJuceLv2Descriptor (0));
    return index == 0 ? &descriptor : nullptr;
}

#endif
