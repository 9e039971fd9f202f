#include "PluginProcessor.h"

#include "IInference.h"
#include "InferenceFlow.h"
#include "Logging.h"
#include "ModelImage.h"
#include "ModulePages.h"
#include "ResidentMemory.h"
#include "PluginEditor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace
{
constexpr FlowConfig flowConfig {};

// Magnitudes beyond the safe limit, NaN and infinities all have larger magnitude bits.
// A bit test, so that no compiler flag can fold the NaN case away.
constexpr uint32_t safeBits = std::bit_cast<uint32_t> (AudioPluginAudioProcessor::safeInputLimit);

inline bool isSafe (float v) noexcept
{
    return (std::bit_cast<uint32_t> (v) & 0x7fffffffu) <= safeBits;
}

bool allSafe (const float* samples, uint64_t n) noexcept
{
    bool safe = true;
    for (uint64_t i = 0; i < n; ++i)
        safe &= isSafe (samples[i]);
    return safe;
}

uint64_t cleanCopy (const float* source, float* dest, uint64_t n) noexcept
{
    uint64_t replaced = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const bool safe = isSafe (source[i]);
        dest[i] = safe ? source[i] : 0.0f;
        replaced += safe ? 0 : 1;
    }
    return replaced;
}

} // namespace

AudioPluginAudioProcessor::AudioPluginAudioProcessor (EngineSource engineSource)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      source (std::move (engineSource))
{
    initLogging();
}

AudioPluginAudioProcessor::~AudioPluginAudioProcessor()
{
    replaceEngine (nullptr);
}

void AudioPluginAudioProcessor::replaceEngine (std::unique_ptr<InferenceFlow> next)
{
    std::swap (engine, next);
    realtimeEngine = engine != nullptr ? &engine->realtimePort() : nullptr;
    offlineEngine = engine != nullptr ? &engine->offlinePort() : nullptr;
    // The old engine's worker is joined here, after the new one is in place.
    next.reset();
}

void AudioPluginAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    initLogging();
    PLOG_INFO << "Input rate: " << sampleRate;
    endUnderrunBurst (false);

    std::unique_ptr<InferenceFlow> newEngine;
    try
    {
        const auto model = source.modelBytes ? source.modelBytes() : unscrambleModel();
        auto inference = source.makeInference ? source.makeInference (model)
                                              : createInference (model.data(), model.size(), {});
        if (inference == nullptr)
            throw std::runtime_error ("no inference backend was made");
        newEngine = std::make_unique<InferenceFlow> (flowConfig, sampleRate, std::move (inference));
        // The model buffer is freed here, at the end of this scope.
    }
    catch (const std::exception& e)
    {
        // Without a runtime or a session the plug-in stays usable as a pass-through;
        // the next preparation tries again. One error record per failure: when the
        // backend has already written one, this one is only a warning.
        if (isLoggedInferenceFailure (e))
            PLOG_WARNING << "Separation engine could not be started, passing audio through: " << e.what();
        else
            PLOG_ERROR << "Separation engine could not be started, passing audio through: " << e.what();
    }

    replaceEngine (std::move (newEngine));

    engineLatency = engine != nullptr ? engine->getLatency() : 0;
    if (getLatencySamples() != static_cast<int> (engineLatency))
        setLatencySamples (static_cast<int> (engineLatency));

    positions.reset (engineLatency);
    newOutputBlocks = 0;
    underrunBursts = 0;
    replacedSamples = 0;
    outputLeftByLastBlock = 0;
    // Blocks reach the engine in pieces of at most maxChunk samples.
    juce::ignoreUnused (maximumExpectedSamplesPerBlock);
    cleanInput.assign (2 * maxChunk, 0.0f);
    stemScratch.assign (4 * maxChunk, 0.0f);
    dryInput = engine != nullptr ? std::make_unique<InputDelay> (engineLatency, maxChunk) : nullptr;
    fadeLength = static_cast<uint64_t> (std::max (1.0, std::round (stemFadeSeconds * sampleRate)));
    fadeStep = 1.0f / static_cast<float> (fadeLength);
    vocalWeight = stemTarget();
    passingThroughDry = false;
    dryWeight = 0.0f;
    dryWeightSettled = false;

    // After every preparation: the system may have dropped pages since the last one.
    const auto mapped = ModulePages::prefault();
    for (const auto& span : realtimeMemory())
        ResidentMemory::keepResident (span.data, span.bytes);
    PLOG_DEBUG << "Plug-in pages mapped ahead of the audio thread: " << mapped / 1024 << " KiB";
}

void AudioPluginAudioProcessor::releaseResources()
{
    endUnderrunBurst (false);
    replaceEngine (nullptr);
}

bool AudioPluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

RealtimeStats AudioPluginAudioProcessor::getRealtimeStats() const noexcept
{
    RealtimeStats stats;
    static_cast<StreamPositions::Counts&> (stats) = positions.counts();
    stats.newOutputBlocks = newOutputBlocks;
    stats.underrunBursts = underrunBursts;
    stats.replacedSamples = replacedSamples;
    stats.outputQueued = realtimeEngine != nullptr ? realtimeEngine->outputAvailable() : 0;
    return stats;
}

//==============================================================================
// In real time the audio thread never waits: input the engine has no room for is left
// out, and output that is not there yet is played as silence, both booked in
// positions so that the stems stay aligned. Offline rendering waits for room and for
// output instead (and only when the engine cannot deliver does it fall back to the
// same books).

void AudioPluginAudioProcessor::sendToEngine (const float* left, const float* right, uint64_t n, bool offline)
{
    const bool sent = offline ? offlineEngine->sendData (left, right, n, std::chrono::nanoseconds::max())
                              : realtimeEngine->sendData (left, right, n);
    if (sent)
        positions.inputSent (n);
    else
        positions.inputLeftOut (n);
}

void AudioPluginAudioProcessor::writeDry (const Chunk& chunk, uint64_t from, uint64_t count) const noexcept
{
    dryInput->read (from, count, chunk.outLeft + from, chunk.outRight != nullptr ? chunk.outRight + from : nullptr);
}

uint64_t AudioPluginAudioProcessor::writeEngineOutput (float* left, float* right, uint64_t count, bool offline)
{
    // Output owed from late blocks is thrown away first, as it arrives.
    while (positions.owed() > 0)
    {
        if (offline)
            offlineEngine->waitForData (1);
        const uint64_t dropped = realtimeEngine->discardData (positions.owed());
        if (dropped == 0)
            return 0;
        positions.discarded (dropped);
    }

    if (offline)
        offlineEngine->waitForData (count);

    // Row c of the stem goes to channel c.
    // The fade ends exactly on its target (the steps are clamped to it).
    const float target = stemTarget();
    if (juce::exactlyEqual (vocalWeight, target))
        return realtimeEngine->retrieveData (target > 0.5f ? vocalStem : instrumentalStem, left, right, count);

    // A switch under way: both stems, weighted so that together they stay the input.
    float* rows[4] = { stemScratch.data(), stemScratch.data() + maxChunk, stemScratch.data() + 2 * maxChunk,
                       stemScratch.data() + 3 * maxChunk };
    const uint64_t delivered = realtimeEngine->retrieveData (rows, count);
    for (uint64_t i = 0; i < delivered; ++i)
    {
        vocalWeight = target > vocalWeight ? std::min (target, vocalWeight + fadeStep)
                                           : std::max (target, vocalWeight - fadeStep);
        const float instrumentalWeight = 1.0f - vocalWeight;
        left[i] = vocalWeight * rows[0][i] + instrumentalWeight * rows[2][i];
        if (right != nullptr)
            right[i] = vocalWeight * rows[1][i] + instrumentalWeight * rows[3][i];
    }
    return delivered;
}

uint64_t AudioPluginAudioProcessor::writeStems (const Chunk& chunk, uint64_t from, uint64_t count, bool offline)
{
    uint64_t passThroughFrom = chunk.length;
    while (count > 0)
    {
        if (passingThroughDry)
        {
            writeDry (chunk, from, count);
            return std::min (passThroughFrom, from);
        }

        const auto run = positions.nextRun (count);
        float* left = chunk.outLeft + from;
        float* right = chunk.outRight != nullptr ? chunk.outRight + from : nullptr;
        if (run.gap)
        {
            std::fill_n (left, run.length, 0.0f);
            if (right != nullptr)
                std::fill_n (right, run.length, 0.0f);
            positions.gapPlayed (run.length);
        }
        else
        {
            const uint64_t delivered = writeEngineOutput (left, right, run.length, offline);
            if (delivered < run.length && realtimeEngine->hasFailed() && realtimeEngine->outputAvailable() == 0)
            {
                // The model has failed and its last output is played: the input, in time, from here on.
                passingThroughDry = true;
                passThroughFrom = from + delivered;
                writeDry (chunk, from + delivered, run.length - delivered);
                positions.enginePlayed (run.length, run.length);
            }
            else
            {
                if (delivered < run.length)
                {
                    std::fill (left + delivered, left + run.length, 0.0f);
                    if (right != nullptr)
                        std::fill (right + delivered, right + run.length, 0.0f);
                }
                positions.enginePlayed (run.length, delivered);
            }
        }
        from += run.length;
        count -= run.length;
    }
    return passThroughFrom;
}

void AudioPluginAudioProcessor::mixDelayedInput (const Chunk& chunk, uint64_t stemsFrom, bool bypassed, uint64_t passThroughFrom)
{
    const uint64_t n = chunk.length;
    // Once the model has failed, the stems end where its queued output does; the fade to
    // the input is timed to be over by then.
    const bool failing = passThroughFrom < n || realtimeEngine->hasFailed();
    if (! bypassed && ! failing && juce::exactlyEqual (dryWeight, 0.0f))
        return;
    // Settled on the input: a plain copy, or nothing where the failed model's
    // pass-through has already written it for the whole chunk.
    if (juce::exactlyEqual (dryWeight, 1.0f) && (bypassed || passThroughFrom == 0))
    {
        if (passThroughFrom != 0)
            writeDry (chunk, 0, n);
        return;
    }

    uint64_t queuedAfterChunk = 0;
    if (failing && passThroughFrom >= n)
    {
        const uint64_t queued = realtimeEngine->outputAvailable();
        queuedAfterChunk = queued > positions.owed() ? queued - positions.owed() : 0;
    }

    float* dryLeft = stemScratch.data();
    float* dryRight = stemScratch.data() + maxChunk;
    dryInput->read (0, n, dryLeft, dryRight);

    for (uint64_t i = 0; i < n; ++i)
    {
        float target = bypassed ? 1.0f : 0.0f;
        float step = fadeStep;
        if (failing && i >= stemsFrom)
        {
            const uint64_t stemsLeft = passThroughFrom < n ? (i < passThroughFrom ? passThroughFrom - i : 0)
                                                           : n - i + queuedAfterChunk;
            const float rest = 1.0f - dryWeight;
            const auto fadeNeeds = static_cast<uint64_t> (std::ceil (rest * static_cast<float> (fadeLength) - 1.0e-3f));
            if (stemsLeft <= fadeNeeds)
            {
                target = 1.0f;
                step = stemsLeft > 0 ? std::max (fadeStep, rest / static_cast<float> (stemsLeft)) : 1.0f;
            }
        }
        dryWeight = target > dryWeight ? std::min (target, dryWeight + step) : std::max (target, dryWeight - step);

        if (juce::exactlyEqual (dryWeight, 0.0f))
            continue;
        if (juce::exactlyEqual (dryWeight, 1.0f))
        {
            chunk.outLeft[i] = dryLeft[i];
            if (chunk.outRight != nullptr)
                chunk.outRight[i] = dryRight[i];
            continue;
        }
        const float wetWeight = 1.0f - dryWeight;
        chunk.outLeft[i] = wetWeight * chunk.outLeft[i] + dryWeight * dryLeft[i];
        if (chunk.outRight != nullptr)
            chunk.outRight[i] = wetWeight * chunk.outRight[i] + dryWeight * dryRight[i];
    }
}

void AudioPluginAudioProcessor::endUnderrunBurst (bool onAudioThread)
{
    if (burstBlocks == 0)
        return;

    if (onAudioThread && realtimeEngine != nullptr)
    {
        // Formatted and written by the engine's worker.
        realtimeEngine->realtimeLog().push ({ plog::warning, "AudioPluginAudioProcessor::endUnderrunBurst", __LINE__,
                                              "Separation fell behind real time for ", burstBlocks, " blocks: ", burstSilence,
                                              " samples of silence played or input left out", 2 });
    }
    else
    {
        PLOG_WARNING << "Separation fell behind real time for " << burstBlocks << " blocks: "
                     << burstSilence << " samples of silence played or input left out";
    }
    ++underrunBursts;
    burstBlocks = 0;
    burstSilence = 0;
}

void AudioPluginAudioProcessor::processChunk (const Chunk& chunk, bool bypassed, bool offline)
{
    const uint64_t n = chunk.length;
    dryInput->push (chunk.inLeft, chunk.inRight, n);

    // NaN, infinities and absurd magnitudes would spread through the model's window for
    // seconds: the engine gets 0 in their place (the priming pass-through still carries
    // the input as it is). A failed engine takes no more input.
    if (realtimeEngine->hasFailed())
    {
        positions.inputSent (n);
    }
    else if (allSafe (chunk.inLeft, n) && allSafe (chunk.inRight, n))
    {
        sendToEngine (chunk.inLeft, chunk.inRight, n, offline);
    }
    else
    {
        const uint64_t columns = cleanInput.size() / 2;
        float* cleanLeft = cleanInput.data();
        float* cleanRight = cleanInput.data() + columns;
        for (uint64_t offset = 0; offset < n; offset += columns)
        {
            const uint64_t m = std::min (columns, n - offset);
            replacedSamples += cleanCopy (chunk.inLeft + offset, cleanLeft, m) + cleanCopy (chunk.inRight + offset, cleanRight, m);
            sendToEngine (cleanLeft, cleanRight, m, offline);
        }
    }

    const uint64_t count = positions.stemSamplesInBlock (n);
    uint64_t passThroughFrom = n;
    if (count > 0)
        passThroughFrom = writeStems (chunk, n - count, count, offline);
    else
        vocalWeight = stemTarget();   // nothing to fade from while priming

    mixDelayedInput (chunk, n - count, bypassed, passThroughFrom);
}

void AudioPluginAudioProcessor::process (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, numSamples);

    // Without an engine there is no latency: bypassed or not, the input passes as it is.
    if (realtimeEngine == nullptr || numSamples == 0 || buffer.getNumChannels() == 0)
        return;

    if (! dryWeightSettled)
    {
        dryWeight = bypassed ? 1.0f : 0.0f;
        dryWeightSettled = true;
    }

    const bool offline = isNonRealtime();
    const auto& counts = positions.counts();
    const uint64_t troubleBefore = counts.droppedSamples + counts.lateSamples;

    if (realtimeEngine->outputAvailable() > outputLeftByLastBlock)
        ++newOutputBlocks;

    const bool stereo = buffer.getNumChannels() > 1;
    for (int offset = 0; offset < numSamples; offset += static_cast<int> (maxChunk))
    {
        const auto length = static_cast<uint64_t> (std::min (static_cast<int> (maxChunk), numSamples - offset));
        float* left = buffer.getWritePointer (0, offset);
        float* right = stereo ? buffer.getWritePointer (1, offset) : nullptr;
        processChunk ({ left, stereo ? right : left, left, right, length }, bypassed, offline);
    }
    outputLeftByLastBlock = realtimeEngine->outputAvailable();

    // One warning per burst, written at its end, so steady-state blocks record nothing.
    const uint64_t trouble = counts.droppedSamples + counts.lateSamples - troubleBefore;
    if (trouble > 0)
    {
        burstSilence += trouble;
        ++burstBlocks;
    }
    else
    {
        endUnderrunBurst (! offline);
    }
}

void AudioPluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void AudioPluginAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

void AudioPluginAudioProcessor::reset()
{
    if (realtimeEngine == nullptr)
        return;

    // A burst in progress belongs to the stream that ended.
    endUnderrunBurst (true);
    realtimeEngine->requestReset();
    positions.reset (engineLatency);
    dryInput->forget();
    outputLeftByLastBlock = 0;
    vocalWeight = stemTarget();
    dryWeightSettled = false;
}

std::vector<AudioPluginAudioProcessor::MemorySpan> AudioPluginAudioProcessor::realtimeMemory() const
{
    std::vector<MemorySpan> spans { { this, sizeof (*this) },
                                    { cleanInput.data(), cleanInput.size() * sizeof (float) },
                                    { stemScratch.data(), stemScratch.size() * sizeof (float) } };
    if (dryInput != nullptr)
    {
        spans.push_back ({ dryInput.get(), sizeof (InputDelay) });
        spans.push_back ({ dryInput->storage(), dryInput->storageBytes() });
    }
    if (engine != nullptr)
        for (const auto& span : engine->realtimeMemory())
            spans.push_back ({ span.data, span.bytes });
    return spans;
}

juce::AudioProcessorEditor* AudioPluginAudioProcessor::createEditor()
{
    return new AudioPluginAudioProcessorEditor (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AudioPluginAudioProcessor();
}
