#include "EditorTestHelpers.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace editor_test;

// The editor lives on the message thread while the host's audio thread runs processBlock.
// No window system is available here (a hosted VST3 view needs one to build its editor),
// so the processor class is driven directly: the host's two threads are this thread and
// one audio thread. Run under ThreadSanitizer to check for data races.
TEST (EditorWhileProcessing, OpeningClosingAndClickingWhileAudioRunsIsRaceFree)
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;
    constexpr int editorOpenings = 40;

    AudioPluginAudioProcessor processor;
    processor.setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    std::atomic<bool> stop { false };
    std::atomic<long> blocksProcessed { 0 };
    std::atomic<long> stemBlocks { 0 };  // blocks that carried engine output, read with the stem flag

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::AudioBuffer<float> input (2, blockSize);
        juce::MidiBuffer midi;
        long sample = 0;
        while (! stop.load())
        {
            for (int i = 0; i < blockSize; ++i, ++sample)
            {
                const auto phase = 2.0 * juce::MathConstants<double>::pi * 220.0 * (double) sample / sampleRate;
                buffer.setSample (0, i, 0.25f * (float) std::sin (phase));
                buffer.setSample (1, i, 0.25f * (float) std::sin (1.5 * phase));
            }
            input.makeCopyOf (buffer, true);
            processor.processBlock (buffer, midi);
            blocksProcessed.fetch_add (1);

            bool changed = false;
            for (int ch = 0; ch < 2 && ! changed; ++ch)
                for (int i = 0; i < blockSize && ! changed; ++i)
                    changed = buffer.getSample (ch, i) != input.getSample (ch, i);
            if (changed)
                stemBlocks.fetch_add (1);
        }
    });

    auto waitForBlocks = [&] (long count)
    {
        const auto target = blocksProcessed.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (blocksProcessed.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };

    bool expectVocals = processor.getVocalsSelected();
    for (int i = 0; i < editorOpenings; ++i)
    {
        auto editor = openEditor (processor);
        ASSERT_EQ (child<juce::Button> (*editor, "vocalsButton").getToggleState(), expectVocals) << "opening " << i;

        render (*editor);
        waitForBlocks (2);

        const auto* id = expectVocals ? "instrumentalButton" : "vocalsButton";
        click (child<juce::Button> (*editor, id));
        expectVocals = ! expectVocals;
        EXPECT_EQ (processor.getVocalsSelected(), expectVocals) << "opening " << i;

        waitForBlocks (2);
        editor.reset();
        dispatchPendingMessages();
    }

    stop.store (true);
    audio.join();
    processor.releaseResources();

    EXPECT_GT (blocksProcessed.load(), 4L * editorOpenings) << "the audio thread ran alongside every opening";
    EXPECT_GT (stemBlocks.load(), 0) << "no block carried stem output, so the stem flag was never read";
    std::cout << "[          ] " << blocksProcessed.load() << " blocks processed (" << stemBlocks.load()
              << " carrying stem output) during " << editorOpenings << " editor openings" << std::endl;
}
