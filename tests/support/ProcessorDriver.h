#pragma once

// Drives an AudioPluginAudioProcessor block by block, as a host's audio thread does,
// and the test doubles that the processor's real-time tests build on.

#include "InferenceDoubles.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct StereoBuffer
{
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

// Noise with nothing at the Nyquist frequency (the model's spectra leave that bin out),
// so a copying model gives it back exactly; every sample still differs from its
// neighbours, so a shift of one sample shows as a large error.
inline StereoBuffer makeNoise (size_t numSamples, uint32_t seed = 1, float level = 0.5f)
{
    StereoBuffer s;
    s.left.resize (numSamples);
    s.right.resize (numSamples);
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state, level]
    {
        state = state * 1664525u + 1013904223u;
        return level * (static_cast<float> (state >> 8) / static_cast<float> (1u << 24) * 2.0f - 1.0f);
    };
    float previousLeft = next(), previousRight = next();
    for (size_t i = 0; i < numSamples; ++i)
    {
        const float left = next(), right = next();
        s.left[i] = 0.5f * (left + previousLeft);
        s.right[i] = 0.5f * (right + previousRight);
        previousLeft = left;
        previousRight = right;
    }
    return s;
}

struct BlockInfo
{
    size_t index = 0;
    size_t position = 0;   // first sample of the block
    int size = 0;
    std::chrono::nanoseconds took {};
};

// Processes input[from, to) in blocks whose sizes cycle through blockSizes and writes
// the result to the same positions of output (sized like the input). afterBlock sees
// every block with the wall time its processBlock call took.
inline void driveProcessor (AudioPluginAudioProcessor& processor, const StereoBuffer& input, StereoBuffer& output,
                            size_t from, size_t to, const std::vector<int>& blockSizes,
                            const std::function<void (const BlockInfo&)>& afterBlock = {})
{
    output.left.resize (input.size());
    output.right.resize (input.size());
    const int largest = *std::max_element (blockSizes.begin(), blockSizes.end());
    juce::AudioBuffer<float> buffer (2, largest);
    juce::MidiBuffer midi;
    size_t position = from;
    for (size_t block = 0; position < to; ++block)
    {
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (blockSizes[block % blockSizes.size()]), to - position));
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, input.left.data() + position, n);
        buffer.copyFrom (1, 0, input.right.data() + position, n);
        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (buffer, midi);
        const auto took = std::chrono::steady_clock::now() - start;
        std::copy_n (buffer.getReadPointer (0), n, output.left.data() + position);
        std::copy_n (buffer.getReadPointer (1), n, output.right.data() + position);
        if (afterBlock)
            afterBlock ({ block, position, n, std::chrono::duration_cast<std::chrono::nanoseconds> (took) });
        position += static_cast<size_t> (n);
    }
}

// Waits until the engine has queued output for every sample played late so far and a
// few blocks more, as it does once a stalled model runs again. The deadline only turns
// a hang into a failure.
inline bool waitForEngineToCatchUp (const AudioPluginAudioProcessor& processor, uint64_t moreSamples)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (2);
    for (;;)
    {
        const auto stats = processor.getRealtimeStats();
        if (stats.outputQueued >= stats.lateSamples + moreSamples)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

// A host's session on the audio thread, paced at most 20 times faster than real time:
// bypass from 1 s to 2 s after priming, a stop (reset) at 3 s, a stem switch before
// every fifth block, for input.size() samples. audioThread runs each block's calls
// (the reset included), so that a test can count what happens inside them.
struct SessionCounts
{
    size_t blocks = 0, bypassedBlocks = 0, resets = 0;
};

inline SessionCounts playSession (AudioPluginAudioProcessor& processor, double rate, int blockSize, const StereoBuffer& input,
                                  const std::function<void (const std::function<void()>&)>& audioThread)
{
    const auto latency = static_cast<size_t> (processor.getLatencySamples());
    const auto at = [&] (double seconds) { return latency + static_cast<size_t> (seconds * rate); };
    const auto start = std::chrono::steady_clock::now();
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    SessionCounts counts;
    const auto n = static_cast<size_t> (blockSize);
    for (size_t position = 0; position + n <= input.size(); position += n, ++counts.blocks)
    {
        if (counts.blocks % 5 == 0)
            processor.setVocalsSelected (! processor.getVocalsSelected());
        const bool bypassed = position >= at (1.0) && position < at (2.0);
        const bool reset = position < at (3.0) && position + n >= at (3.0);
        buffer.copyFrom (0, 0, input.left.data() + position, blockSize);
        buffer.copyFrom (1, 0, input.right.data() + position, blockSize);
        audioThread ([&]
        {
            if (reset)
                processor.reset();
            // As the plug-in wrappers bypass: the bypassed call while bypass is on.
            if (bypassed)
                processor.processBlockBypassed (buffer, midi);
            else
                processor.processBlock (buffer, midi);
        });
        counts.bypassedBlocks += bypassed ? 1 : 0;
        counts.resets += reset ? 1 : 0;
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                   std::chrono::duration<double> (static_cast<double> (position + n) / rate / 20.0)));
    }
    return counts;
}

// Processor whose preparations build the given backend instead of the real model.
inline EngineSource sourceWith (std::function<std::shared_ptr<IInference>()> make)
{
    EngineSource source;
    source.modelBytes = [] { return std::vector<uint8_t> {}; };
    source.makeInference = [make = std::move (make)] (const std::vector<uint8_t>&) { return make(); };
    return source;
}

inline EngineSource copyingSource()
{
    return sourceWith ([] { return std::make_shared<CopyingInference>(); });
}

// Copies like CopyingInference, but every run waits until the gate is open.
class GatedInference : public IInference
{
public:
    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        {
            std::unique_lock lock (mutex);
            ++waiting;
            condition.wait (lock, [this] { return open; });
        }
        const auto n = static_cast<size_t> (dims[0] * dims[1] * dims[2] * dims[3]);
        std::copy (input, input + n, output);
        return true;
    }

    void openGate()
    {
        {
            std::lock_guard lock (mutex);
            open = true;
        }
        condition.notify_all();
    }

    bool hasRunWaiting()
    {
        std::lock_guard lock (mutex);
        return waiting > 0;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;
    int waiting = 0;
};

// How many samples of output after the latency differ from the input latency samples
// earlier by more than tolerance, and how many of them are exactly 0 (silence played).
struct AlignmentCount
{
    size_t aligned = 0, silent = 0, wrong = 0;
    size_t firstWrong = SIZE_MAX;
};

inline AlignmentCount countAlignment (const StereoBuffer& input, const StereoBuffer& output, size_t latency,
                                      size_t from, size_t to, float tolerance = 1.0e-3f)
{
    AlignmentCount count;
    for (size_t t = std::max (from, latency); t < to; ++t)
    {
        const bool silent = output.left[t] == 0.0f && output.right[t] == 0.0f;
        const bool aligned = std::abs (output.left[t] - input.left[t - latency]) <= tolerance
                          && std::abs (output.right[t] - input.right[t - latency]) <= tolerance;
        if (silent)
            ++count.silent;
        else if (aligned)
            ++count.aligned;
        else
        {
            ++count.wrong;
            count.firstWrong = std::min (count.firstWrong, t);
        }
    }
    return count;
}
