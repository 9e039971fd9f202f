#pragma once

#include "PluginProcessor.h"
#include "TestSignals.h"

#include <algorithm>
#include <functional>
#include <vector>

// Drives a processor with the signal in blocks; beforeBlock may change the
// processor between blocks (block index, first sample of the block).
inline StereoSignal runProcessor (AudioPluginAudioProcessor& processor, const StereoSignal& input,
                                  const std::vector<int>& blockSizes,
                                  const std::function<void (size_t, size_t)>& beforeBlock = {})
{
    StereoSignal output;
    output.left.resize (input.size());
    output.right.resize (input.size());

    // Blocks come far faster than real time here, which is what an offline render does:
    // in real time the processor would not wait for the engine and play silence instead.
    processor.setNonRealtime (true);

    const int largest = *std::max_element (blockSizes.begin(), blockSizes.end());
    juce::AudioBuffer<float> buffer (2, largest);
    juce::MidiBuffer midi;
    size_t position = 0;
    for (size_t block = 0; position < input.size(); ++block)
    {
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (blockSizes[block % blockSizes.size()]),
                                                          input.size() - position));
        if (beforeBlock)
            beforeBlock (block, position);
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, input.left.data() + position, n);
        buffer.copyFrom (1, 0, input.right.data() + position, n);
        processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, output.left.data() + position);
        std::copy_n (buffer.getReadPointer (1), n, output.right.data() + position);
        position += static_cast<size_t> (n);
    }
    return output;
}
