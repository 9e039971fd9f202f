#pragma once

#include "CustomLookAndFeel.h"
#include "PluginProcessor.h"

#include <memory>

class PluginControlsComponent;

// The plug-in window: a fixed-size frame around the controls panel, carrying the look and feel.
class AudioPluginAudioProcessorEditor final : public juce::AudioProcessorEditor
{
public:
    explicit AudioPluginAudioProcessorEditor (AudioPluginAudioProcessor&);
    ~AudioPluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int width = 300;
    static constexpr int height = 280;

private:
    AudioPluginAudioProcessor& processor;
    CustomLookAndFeel lookAndFeel;
    std::unique_ptr<PluginControlsComponent> panel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPluginAudioProcessorEditor)
};
