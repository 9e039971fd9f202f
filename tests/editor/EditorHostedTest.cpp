// The editor of the built Partiva.vst3 bundle, opened the way a host opens it.

#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

// Read by ThreadSanitizer builds only. JUCE's VST3 wrapper takes MessageManagerLocks on
// the message thread that it never releases; after 64 of them the lock-order checker
// gives up, so this binary runs without it (races are still reported).
extern "C" const char* __tsan_default_options()
{
    return "detect_deadlocks=0";
}

namespace
{
class HostedEditor : public testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = HostedPlugin::load (HostedPlugin::defaultBundle(), error);
        ASSERT_NE (plugin, nullptr) << error.toStdString();
    }

    void TearDown() override { plugin.reset(); }

    // The host side of a plug-in view: the plug-in builds its editor when the view is
    // created, before any native window is attached, so no display is needed.
    std::unique_ptr<juce::AudioProcessorEditor> openEditor()
    {
        return std::unique_ptr<juce::AudioProcessorEditor> (plugin->getInstance().createEditorIfNeeded());
    }

    std::unique_ptr<HostedPlugin> plugin;
};
} // namespace

TEST_F (HostedEditor, TheHostSeesAFixed300By280View)
{
    ASSERT_TRUE (plugin->getInstance().hasEditor());
    auto editor = openEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 300);
    EXPECT_EQ (editor->getHeight(), 280);
    EXPECT_FALSE (editor->isResizable()) << "the plug-in view must refuse resizing";
}

TEST_F (HostedEditor, OpeningAndClosingWhileTheAudioThreadProcessesIsSafe)
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;
    constexpr int editorOpenings = 30;
    ASSERT_TRUE (plugin->prepare (sampleRate, blockSize, false));

    std::atomic<bool> stop { false };
    std::atomic<long> blocksProcessed { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        long sample = 0;
        while (! stop.load())
        {
            for (int i = 0; i < blockSize; ++i, ++sample)
            {
                const auto phase = 2.0 * juce::MathConstants<double>::pi * 330.0 * (double) sample / sampleRate;
                buffer.setSample (0, i, 0.25f * (float) std::sin (phase));
                buffer.setSample (1, i, 0.25f * (float) std::cos (phase));
            }
            plugin->process (buffer);
            blocksProcessed.fetch_add (1);
        }
    });

    auto waitForBlocks = [&] (long count)
    {
        const auto target = blocksProcessed.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (blocksProcessed.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };

    int opened = 0;
    for (int i = 0; i < editorOpenings; ++i)
    {
        auto editor = openEditor();
        opened += editor != nullptr ? 1 : 0;
        waitForBlocks (3);
        editor.reset();
        waitForBlocks (1);
    }

    stop.store (true);
    audio.join();
    plugin->release();

    EXPECT_EQ (opened, editorOpenings);
    EXPECT_GT (blocksProcessed.load(), 4L * editorOpenings);
    std::cout << "[          ] " << blocksProcessed.load() << " blocks processed during " << editorOpenings
              << " hosted editor openings" << std::endl;
}

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
