#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "SignalTypes.h"

#include <array>
#include <atomic>
#include <chrono>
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
struct RealtimeStats
{
    uint64_t fetches = 0;              // blocks that took output from the engine
    uint64_t lateSamples = 0;          // silence because the engine's output was late
    uint64_t droppedSamples = 0;       // input left out because the engine's queue was full
    uint64_t gapSamples = 0;           // silence emitted where input was left out
    uint64_t discardedSamples = 0;     // late output thrown away to stay aligned
    uint64_t underrunBursts = 0;       // bursts ended and reported
    uint64_t nonFiniteSamples = 0;     // NaN or infinite input samples sent as 0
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

    const RealtimeStats& getRealtimeStats() const noexcept { return stats; }

    // Longest the audio thread waits for the engine's output in a block of n samples
    // when rendering in real time.
    std::chrono::nanoseconds realtimeWait (int numSamples) const noexcept;

private:
    // A stretch of input the engine never received: (input position, length).
    struct Gap
    {
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t skipAfter = 0;   // engine samples to drop once the gap has been played
    };
    static constexpr size_t maxGaps = 256;

    void sendToEngine (const float* left, const float* right, uint64_t n);
    void recordGap (uint64_t start, uint64_t length);
    void writeStems (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count, std::chrono::nanoseconds maxWait);
    void writeEngineOutput (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count,
                            std::chrono::steady_clock::time_point deadline, bool unbounded);
    void copyStoredStem (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const;
    void clearChannels (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const;
    void endUnderrunBurst();

    EngineSource source;

    uint64_t engineLatency = 0;
    uint64_t samplesSent = 0;
    std::atomic<bool> vocalsSelected { true };
    // The last fetch, both stems stacked: index 0 vocals, index 1 instrumental.
    StemPair storedStems;
    uint64_t readPosition = 0;
    uint64_t storedLength = 0;
    std::unique_ptr<InferenceFlow> engine;
    double preparedRate = 44100.0;

    // Alignment books (see processBlock): host samples received, the input position the
    // next stem sample belongs to, engine samples still to throw away, and the gaps
    // not yet played, oldest first, in a fixed ring.
    uint64_t inputPosition = 0;
    uint64_t outputPosition = 0;
    uint64_t samplesOwed = 0;
    std::array<Gap, maxGaps> gaps {};
    size_t firstGap = 0;
    size_t gapCount = 0;

    // Input with NaN or infinities is cleaned into this before it is sent.
    std::vector<float> cleanInput;

    RealtimeStats stats;
    // The burst of silence in progress: counted on the audio thread, logged once at its end.
    uint64_t burstSilence = 0;
    uint64_t burstBlocks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPluginAudioProcessor)
};
