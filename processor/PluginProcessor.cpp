#include "PluginProcessor.h"

#include "IInference.h"
#include "InferenceFlow.h"
#include "Logging.h"
#include "ModelImage.h"
#include "PluginEditor.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace
{
constexpr FlowConfig flowConfig { 4096, 1024, 256, 44100 };

// Waits are unbounded for now; bounding them is a matter of changing these two.
constexpr auto sendWait = std::chrono::nanoseconds::max();
constexpr auto fetchWait = std::chrono::nanoseconds::max();
} // namespace

AudioPluginAudioProcessor::AudioPluginAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    initLogging();
}

AudioPluginAudioProcessor::~AudioPluginAudioProcessor()
{
    engine.reset();
}

void AudioPluginAudioProcessor::prepareToPlay (double sampleRate, int)
{
    initLogging();
    PLOG_INFO << "Input rate: " << sampleRate;
    samplesSent = 0;

    std::unique_ptr<InferenceFlow> newEngine;
    try
    {
        const auto model = unscrambleModel();
        auto inference = createInference (model.data(), model.size(), {});
        newEngine = std::make_unique<InferenceFlow> (flowConfig, sampleRate, std::move (inference));
        // The model buffer is freed here, at the end of this scope.
    }
    catch (const std::exception& e)
    {
        // Without a runtime or a session the plug-in stays usable as a pass-through;
        // the next preparation tries again.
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
}

void AudioPluginAudioProcessor::releaseResources()
{
    engine.reset();
}

bool AudioPluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

void AudioPluginAudioProcessor::copyStoredStem (juce::AudioBuffer<float>& buffer, int destStart, uint64_t count) const
{
    const size_t stem = getVocalsSelected() ? 0 : 1;
    const int channels = std::min (buffer.getNumChannels(), 2);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* source = &storedStems (stem, static_cast<size_t> (ch), static_cast<size_t> (readPosition));
        buffer.copyFrom (ch, destStart, source, static_cast<int> (count));
    }
}

bool AudioPluginAudioProcessor::fetchStems (uint64_t count)
{
    const bool gotData = engine->retrieveData (count, fetchWait, storedStems);
    readPosition = 0;
    storedLength = gotData ? storedStems.shape (2) : 0;
    return gotData;
}

void AudioPluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, numSamples);

    if (engine == nullptr || numSamples == 0 || buffer.getNumChannels() == 0)
        return;

    const auto n = static_cast<uint64_t> (numSamples);
    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : left;
    engine->sendData (left, right, n, sendWait);

    uint64_t count = n;
    if (samplesSent <= engineLatency)
    {
        samplesSent += n;
        if (samplesSent <= engineLatency)
            return;
        count = std::min (n, samplesSent - engineLatency);
    }

    auto writePosition = static_cast<int> (n - count);

    if (storedLength != 0 && readPosition + count <= storedLength)
    {
        copyStoredStem (buffer, writePosition, count);
        readPosition += count;
        return;
    }

    if (readPosition < storedLength)
    {
        const auto remainder = storedLength - readPosition;
        copyStoredStem (buffer, writePosition, remainder);
        writePosition += static_cast<int> (remainder);
        count -= remainder;
    }

    fetchStems (count);

    // Only a stopping engine hands back less than asked for: what it has, then silence.
    const auto available = std::min (count, storedLength);
    copyStoredStem (buffer, writePosition, available);
    readPosition = available;
    if (available < count)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, writePosition + static_cast<int> (available), static_cast<int> (count - available));
}

juce::AudioProcessorEditor* AudioPluginAudioProcessor::createEditor()
{
    return new AudioPluginAudioProcessorEditor (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AudioPluginAudioProcessor();
}
