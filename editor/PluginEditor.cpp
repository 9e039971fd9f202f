#include "PluginEditor.h"

AudioPluginAudioProcessorEditor::AudioPluginAudioProcessorEditor (AudioPluginAudioProcessor& p)
    : AudioProcessorEditor (p), processor (p)
{
    setSize (300, 280);
}

AudioPluginAudioProcessorEditor::~AudioPluginAudioProcessorEditor() = default;

void AudioPluginAudioProcessorEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xFF323033)); }

void AudioPluginAudioProcessorEditor::resized() {}
