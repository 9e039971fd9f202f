#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "StreamPositions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IInference;
class InferenceFlow;

// Where a preparation gets its model and inference backend. Empty members mean the
// plug-in's own: the embedded model image and the ONNX Runtime session. Tests and
// tools hand in doubles or faulty images here.
struct EngineSource
{
    std::function<std::vector<uint8_t>()> modelBytes;
    std::function<std::shared_ptr<IInference> (const std::vector<uint8_t>& model)> makeInference;
};

// What the audio thread did since the last preparation; read only while no block is
// being processed.
struct RealtimeStats : StreamPositions::Counts
{
    uint64_t newOutputBlocks = 0;      // blocks that found new engine output since the block before
    uint64_t underrunBursts = 0;       // bursts ended and reported
    uint64_t replacedSamples = 0;      // input samples sent as 0: NaN, infinite or beyond the safe range
};

class AudioPluginAudioProcessor final : public juce::AudioProcessor
{
public:
    explicit AudioPluginAudioProcessor (EngineSource source = {});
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
    // Hosts list this as the factory preset; a nameless entry is a validator error.
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool getVocalsSelected() const noexcept { return vocalsSelected.load (std::memory_order_relaxed); }
    void setVocalsSelected (bool shouldSelectVocals) noexcept { vocalsSelected.store (shouldSelectVocals, std::memory_order_relaxed); }

    // True while a separation engine is running (false before preparation, after
    // releaseResources and after a preparation that could not start the engine).
    bool hasEngine() const noexcept { return engine != nullptr; }

    RealtimeStats getRealtimeStats() const noexcept;

    // Largest input magnitude the engine is given; input beyond it (and NaN or
    // infinities) reaches the engine as 0. Far above any real signal, and far enough
    // below the float range that the spectra and the model's arithmetic cannot overflow.
    static constexpr float safeInputLimit = 65536.0f;

private:
    void sendToEngine (const float* left, const float* right, uint64_t n, bool offline);
    void writeStems (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count, bool offline);
    uint64_t writeEngineOutput (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count, bool offline);
    void clearChannels (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const;
    void endUnderrunBurst (bool onAudioThread);

    EngineSource source;

    uint64_t engineLatency = 0;
    std::atomic<bool> vocalsSelected { true };
    std::unique_ptr<InferenceFlow> engine;

    // Priming, gaps and owed output (audio thread).
    StreamPositions positions;

    // Input with NaN, infinities or out-of-range samples is cleaned into this before
    // it is sent; allocated at preparation.
    std::vector<float> cleanInput;

    // Audio thread only.
    uint64_t newOutputBlocks = 0;
    uint64_t underrunBursts = 0;
    uint64_t replacedSamples = 0;
    uint64_t outputLeftByLastBlock = 0;
    // The burst of silence in progress: counted on the audio thread, logged once at its end.
    uint64_t burstSilence = 0;
    uint64_t burstBlocks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPluginAudioProcessor)
};
