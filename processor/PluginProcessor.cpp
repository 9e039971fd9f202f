#include "PluginProcessor.h"

#include "IInference.h"
#include "InferenceFlow.h"
#include "Logging.h"
#include "ModelImage.h"
#include "PluginEditor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace
{
constexpr FlowConfig flowConfig {};

// Exponent all ones: NaN or infinity. A bit test, so that no compiler flag can fold it away.
inline bool isFinite (float v) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

bool allFinite (const float* samples, uint64_t n) noexcept
{
    bool finite = true;
    for (uint64_t i = 0; i < n; ++i)
        finite &= isFinite (samples[i]);
    return finite;
}

uint64_t cleanCopy (const float* source, float* dest, uint64_t n) noexcept
{
    uint64_t replaced = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const bool finite = isFinite (source[i]);
        dest[i] = finite ? source[i] : 0.0f;
        replaced += finite ? 0 : 1;
    }
    return replaced;
}

constexpr uint64_t minCleanColumns = 512;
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
    engine.reset();
}

void AudioPluginAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    initLogging();
    PLOG_INFO << "Input rate: " << sampleRate;
    endUnderrunBurst();
    samplesSent = 0;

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

    // The old engine's worker is joined here, after the new one is in place.
    std::swap (engine, newEngine);
    newEngine.reset();

    engineLatency = engine != nullptr ? engine->getLatency() : 0;
    if (getLatencySamples() != static_cast<int> (engineLatency))
        setLatencySamples (static_cast<int> (engineLatency));

    storedStems = StemPair::from_shape ({ 2, 2, 0 });
    readPosition = 0;
    storedLength = 0;

    preparedRate = sampleRate > 0.0 ? sampleRate : 44100.0;
    inputPosition = 0;
    outputPosition = 0;
    samplesOwed = 0;
    firstGap = 0;
    gapCount = 0;
    stats = {};
    cleanInput.assign (2 * std::max<uint64_t> (minCleanColumns, static_cast<uint64_t> (std::max (maximumExpectedSamplesPerBlock, 0))), 0.0f);
}

void AudioPluginAudioProcessor::releaseResources()
{
    endUnderrunBurst();
    engine.reset();
}

bool AudioPluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

std::chrono::nanoseconds AudioPluginAudioProcessor::realtimeWait (int numSamples) const noexcept
{
    // A block's stems are due a whole latency (about six seconds) after its input went
    // in, so an engine that keeps up has them queued long before they are needed. A
    // wait can only help when the worker is appending them at this very moment; when
    // it is seconds behind, no wait the host can afford makes up for it. Half a block
    // covers the first case and leaves the other half of the callback's time to the
    // host and the other plug-ins.
    const double seconds = 0.5 * static_cast<double> (std::max (numSamples, 0)) / preparedRate;
    return std::chrono::nanoseconds (static_cast<int64_t> (seconds * 1.0e9));
}

//==============================================================================
// Alignment. Every host sample has an input position (inputPosition counts them, sent
// or not), and the stem sample played engineLatency samples later belongs to that
// position (outputPosition is the position of the next one to play). The engine's
// output stream holds one sample per input sample it was sent, in order. Two things
// break the one-to-one match, and both are booked so that later samples stay aligned:
// - Input the engine had no room for (real-time rendering never waits for room) is
//   left out and recorded as a gap; when its positions come up, silence is played
//   and no engine output is used for them. The gaps wait in a fixed ring; when it is
//   full, the newest gap is widened over the input sent since, and the engine's
//   output for that input is thrown away after it (skipAfter).
// - Output that is not there in time (waited for at most realtimeWait) is played as
//   silence and owed: the same number of engine samples is thrown away as soon as
//   they arrive.
// Offline rendering waits for room and for output, so neither happens there.

void AudioPluginAudioProcessor::recordGap (uint64_t start, uint64_t length)
{
    if (gapCount > 0)
    {
        Gap& newest = gaps[(firstGap + gapCount - 1) % maxGaps];
        const uint64_t newestEnd = newest.start + newest.length;
        if (newestEnd == start || gapCount == maxGaps)
        {
            newest.skipAfter += start - newestEnd;
            newest.length = start + length - newest.start;
            return;
        }
    }
    gaps[(firstGap + gapCount) % maxGaps] = { start, length, 0 };
    ++gapCount;
}

void AudioPluginAudioProcessor::sendToEngine (const float* left, const float* right, uint64_t n)
{
    const auto maxWait = isNonRealtime() ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::zero();
    if (! engine->sendData (left, right, n, maxWait))
    {
        recordGap (inputPosition, n);
        stats.droppedSamples += n;
    }
    inputPosition += n;
}

void AudioPluginAudioProcessor::copyStoredStem (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const
{
    const size_t stem = getVocalsSelected() ? 0 : 1;
    const int channels = std::min (buffer.getNumChannels(), 2);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* stemData = &storedStems (stem, static_cast<size_t> (ch), static_cast<size_t> (readPosition));
        buffer.copyFrom (ch, destStart, stemData, static_cast<int> (count));
    }
}

void AudioPluginAudioProcessor::clearChannels (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, destStart, static_cast<int> (count));
}

void AudioPluginAudioProcessor::writeEngineOutput (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count,
                                                   std::chrono::steady_clock::time_point deadline, bool unbounded)
{
    while (count > 0)
    {
        const uint64_t stored = storedLength - readPosition;
        if (samplesOwed > 0 && stored > 0)
        {
            const uint64_t dropped = std::min (samplesOwed, stored);
            readPosition += dropped;
            samplesOwed -= dropped;
            stats.discardedSamples += dropped;
            continue;
        }
        if (stored > 0)
        {
            const uint64_t n = std::min (count, stored);
            copyStoredStem (buffer, destStart, n);
            readPosition += n;
            destStart += static_cast<int> (n);
            count -= n;
            continue;
        }

        // While output is owed, anything that has arrived is worth taking.
        const uint64_t wanted = samplesOwed > 0 ? 1 : count;
        auto maxWait = std::chrono::nanoseconds::max();
        if (! unbounded)
            maxWait = std::max (std::chrono::nanoseconds::zero(),
                                std::chrono::duration_cast<std::chrono::nanoseconds> (deadline - std::chrono::steady_clock::now()));

        if (engine->retrieveData (wanted, maxWait, storedStems))
        {
            ++stats.fetches;
            readPosition = 0;
            storedLength = storedStems.shape (2);
            continue;
        }

        // Late (or the engine has stopped): silence now, the same count thrown away later.
        readPosition = 0;
        storedLength = 0;
        clearChannels (buffer, destStart, count);
        samplesOwed += count;
        stats.lateSamples += count;
        return;
    }
}

void AudioPluginAudioProcessor::writeStems (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count,
                                            std::chrono::nanoseconds maxWait)
{
    const bool unbounded = maxWait == std::chrono::nanoseconds::max();
    const auto deadline = unbounded ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + maxWait;

    while (count > 0)
    {
        uint64_t run = count;
        if (gapCount > 0)
        {
            const Gap& gap = gaps[firstGap];
            if (outputPosition >= gap.start)
            {
                const uint64_t gapEnd = gap.start + gap.length;
                const uint64_t n = std::min (count, gapEnd - outputPosition);
                clearChannels (buffer, destStart, n);
                stats.gapSamples += n;
                outputPosition += n;
                destStart += static_cast<int> (n);
                count -= n;
                if (outputPosition == gapEnd)
                {
                    samplesOwed += gap.skipAfter;
                    firstGap = (firstGap + 1) % maxGaps;
                    --gapCount;
                }
                continue;
            }
            run = std::min (count, gap.start - outputPosition);
        }

        writeEngineOutput (buffer, destStart, run, deadline, unbounded);
        outputPosition += run;
        destStart += static_cast<int> (run);
        count -= run;
    }
}

void AudioPluginAudioProcessor::endUnderrunBurst()
{
    if (burstBlocks == 0)
        return;

    PLOG_WARNING << "Separation fell behind real time for " << burstBlocks << " blocks: "
                 << burstSilence << " samples of silence played or input left out";
    ++stats.underrunBursts;
    burstBlocks = 0;
    burstSilence = 0;
}

void AudioPluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, numSamples);

    if (engine == nullptr || numSamples == 0 || buffer.getNumChannels() == 0)
        return;

    const uint64_t troubleBefore = stats.droppedSamples + stats.lateSamples;
    const auto n = static_cast<uint64_t> (numSamples);
    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : left;

    // NaN or infinities would spread through the model's window for seconds: the engine
    // gets 0 in their place (the priming pass-through still carries the input as it is).
    if (allFinite (left, n) && allFinite (right, n))
    {
        sendToEngine (left, right, n);
    }
    else
    {
        const uint64_t columns = cleanInput.size() / 2;
        float* cleanLeft = cleanInput.data();
        float* cleanRight = cleanInput.data() + columns;
        for (uint64_t offset = 0; offset < n; offset += columns)
        {
            const uint64_t m = std::min (columns, n - offset);
            stats.nonFiniteSamples += cleanCopy (left + offset, cleanLeft, m) + cleanCopy (right + offset, cleanRight, m);
            sendToEngine (cleanLeft, cleanRight, m);
        }
    }

    uint64_t count = n;
    bool priming = false;
    if (samplesSent <= engineLatency)
    {
        samplesSent += n;
        priming = samplesSent <= engineLatency;
        if (! priming)
            count = std::min (n, samplesSent - engineLatency);
    }

    if (! priming)
        writeStems (buffer, static_cast<int> (n - count), count,
                    isNonRealtime() ? std::chrono::nanoseconds::max() : realtimeWait (numSamples));

    // One warning per burst, written at its end, so steady-state blocks format nothing.
    const uint64_t trouble = stats.droppedSamples + stats.lateSamples - troubleBefore;
    if (trouble > 0)
    {
        burstSilence += trouble;
        ++burstBlocks;
    }
    else
    {
        endUnderrunBurst();
    }
}

juce::AudioProcessorEditor* AudioPluginAudioProcessor::createEditor()
{
    return new AudioPluginAudioProcessorEditor (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AudioPluginAudioProcessor();
}
