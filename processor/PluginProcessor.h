#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "InputDelay.h"
#include "StreamPositions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IInference;
class InferenceFlow;
class OfflinePort;
class RealtimePort;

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
    uint64_t outputQueued = 0;         // stem samples the engine has made and the processor not yet taken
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

    // Bypassed, the output is the input delayed by the reported latency, so that the
    // track stays in time with the others; the engine goes on with it, so that the stems
    // are current when the bypass ends. Both ways the output fades like a stem switch.
    // The wrappers call this while the host's bypass is on (VST3's bypass parameter,
    // which JUCE's wrapper owns and keeps in the host's session; LV2's enabled port).
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlockBypassed;

    // The host stopped: nothing queued before is heard afterwards; priming starts again.
    // Wait-free, like processBlock.
    void reset() override;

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

    // Memory the audio thread touches; preparation maps it and keeps it mapped.
    struct MemorySpan { const void* data; size_t bytes; };
    std::vector<MemorySpan> realtimeMemory() const;

    // A stem switch fades from one stem to the other over this long, with gains that
    // add up to 1; bypass on and off, and the switch to the input after a model
    // failure, fade between the stems and the delayed input the same way.
    static constexpr double stemFadeSeconds = 0.01;

    // Blocks longer than this are processed in pieces of at most this many samples.
    static constexpr uint64_t maxChunk = 8192;

    // Largest input magnitude the engine is given; input beyond it (and NaN or
    // infinities) reaches the engine as 0. Far above any real signal, and far enough
    // below the float range that the spectra and the model's arithmetic cannot overflow.
    static constexpr float safeInputLimit = 65536.0f;

private:
    // One piece of a block: input read from in*, output written to out* (the same
    // memory; outRight may be null).
    struct Chunk
    {
        const float* inLeft;
        const float* inRight;
        float* outLeft;
        float* outRight;
        uint64_t length;
    };

    void process (juce::AudioBuffer<float>& buffer, bool bypassed);
    void processChunk (const Chunk& chunk, bool bypassed, bool offline);
    void sendToEngine (const float* left, const float* right, uint64_t n, bool offline);
    // Returns where in the chunk the failed model's pass-through began (length: not in it).
    uint64_t writeStems (const Chunk& chunk, uint64_t from, uint64_t count, bool offline);
    // Fades the chunk towards the delayed input or back; stems start at stemsFrom.
    void mixDelayedInput (const Chunk& chunk, uint64_t stemsFrom, bool bypassed, uint64_t passThroughFrom);
    uint64_t writeEngineOutput (float* left, float* right, uint64_t count, bool offline);
    void writeDry (const Chunk& chunk, uint64_t from, uint64_t count) const noexcept;
    void endUnderrunBurst (bool onAudioThread);
    // Puts next in place (and its ports), then stops the engine it replaces.
    void replaceEngine (std::unique_ptr<InferenceFlow> next);
    float stemTarget() const noexcept { return getVocalsSelected() ? 1.0f : 0.0f; }

    EngineSource source;

    uint64_t engineLatency = 0;
    std::atomic<bool> vocalsSelected { true };
    std::unique_ptr<InferenceFlow> engine;
    // The engine's wait-free calls, for the audio thread, and its waiting calls, used
    // only when rendering offline. Both null without an engine.
    RealtimePort* realtimeEngine = nullptr;
    OfflinePort* offlineEngine = nullptr;

    // Priming, gaps and owed output (audio thread).
    StreamPositions positions;

    // Input with NaN, infinities or out-of-range samples is cleaned into this before
    // it is sent; allocated at preparation.
    std::vector<float> cleanInput;

    // The input delayed by the latency, and both stems of a piece while a switch fades
    // (allocated at preparation).
    std::unique_ptr<InputDelay> dryInput;
    std::vector<float> stemScratch;

    // Weight of the vocals in the output, moving by fadeStep per sample towards the
    // selection (audio thread).
    float vocalWeight = 1.0f;
    float fadeStep = 1.0f;
    uint64_t fadeLength = 1;   // samples

    // The engine's model failed and its last output has been played: from then on the
    // stems are the input, delayed (audio thread).
    bool passingThroughDry = false;

    // Weight of the delayed input in the output, against that of what the processor
    // plays unbypassed; moves by fadeStep per sample (audio thread), faster only to reach
    // 1 where a failed model's last stems end sooner. After a preparation or a reset it
    // starts where the next block wants it, as there is nothing to fade from.
    float dryWeight = 0.0f;
    bool dryWeightSettled = false;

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
