#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "SignalTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>

class InferenceFlow;

class AudioPluginAudioProcessor final : public juce::AudioProcessor
{
public:
    AudioPluginAudioProcessor();
    ~AudioPluginAudioProcessor() override;

    const juce::String getName() const override { return "Partiva"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool getVocalsSelected() const noexcept { return vocalsSelected.load (std::memory_order_relaxed); }
    void setVocalsSelected (bool shouldSelectVocals) noexcept { vocalsSelected.store (shouldSelectVocals, std::memory_order_relaxed); }

    // True while a separation engine is running (false before preparation, after
    // releaseResources and after a preparation that could not start the engine).
    bool hasEngine() const noexcept { return engine != nullptr; }

private:
    // Copies count stored samples of the selected stem, from column readPosition on,
    // into the buffer's channels at position destStart.
    void copyStoredStem (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const;
    bool fetchStems (uint64_t count);

    uint64_t engineLatency = 0;
    uint64_t samplesSent = 0;
    std::atomic<bool> vocalsSelected { true };
    // The last fetch, both stems stacked: index 0 vocals, index 1 instrumental.
    StemPair storedStems;
    uint64_t readPosition = 0;
    uint64_t storedLength = 0;
    std::unique_ptr<InferenceFlow> engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPluginAudioProcessor)
};
