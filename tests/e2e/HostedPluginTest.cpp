// The built Partiva.vst3 bundle, loaded and driven the way a host drives it.

#include "HostedPlugin.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

// Blocks come far faster than real time here, as in an offline render, so the plug-in
// is put in non-realtime mode (in real time it would not wait for late output).
namespace
{
// Loads the built bundle into the test process, prepares it at a sample rate and block size,
// streams a generated mix through it and compares output with input sample by sample. Equal
// samples mean pass-through and a difference means stem audio, so the exact sample where priming
// ends can be checked. A streaming test calls load(), then prepare(), then stream(), which hands
// each input and output block to a callback. The JUCE runtime is shared by the tests of a suite:
// it is made before their first load and goes after their last plug-in is destroyed.
class HostedPartiva : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { juceRuntime = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juceRuntime.reset(); }

    std::unique_ptr<HostedPlugin> load (const juce::File& bundle = HostedPlugin::defaultBundle())
    {
        juce::String error;
        auto plugin = HostedPlugin::load (bundle, error);
        // The failure is only recorded here, because googletest's ASSERT macros cannot be used in
        // a function that returns a value. Callers have to stop on null themselves before they
        // touch the plug-in.
        EXPECT_NE (plugin, nullptr) << error;
        return plugin;
    }

    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceRuntime;
};

// Feeds the signal in blocks; calls onBlock with the block index, the input and the
// output block.
template <typename OnBlock>
void stream (HostedPlugin& plugin, const StereoSignal& input, int blockSize, size_t numBlocks, OnBlock&& onBlock)
{
    // The input must hold at least numBlocks * blockSize samples per channel; the callers size it
    // that way. process() works in place on out, so in keeps the untouched block for the
    // comparison.
    juce::AudioBuffer<float> in (2, blockSize), out (2, blockSize);
    for (size_t b = 0; b < numBlocks; ++b)
    {
        const auto start = b * static_cast<size_t> (blockSize);
        in.copyFrom (0, 0, input.left.data() + start, blockSize);
        in.copyFrom (1, 0, input.right.data() + start, blockSize);
        out.makeCopyOf (in, true);
        plugin.process (out);
        onBlock (b, in, out);
    }
}

// Index of the first sample in [from, n) where the two channels' blocks differ, or -1.
int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from = 0)
{
    // Samples are the outer loop, so the result is the earliest difference in either channel. The
    // comparison is exact: the smallest rounding change counts, and NaN differs even from itself.
    for (int i = from; i < a.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            if (a.getSample (ch, i) != b.getSample (ch, i))
                return i;
    return -1;
}

std::string logText()
{
    // The variable is read on each call, so a test that points XDG_CONFIG_HOME elsewhere gets the
    // log from there. A log that does not exist yet reads as an empty string.
    const char* config = std::getenv ("XDG_CONFIG_HOME");
    const auto file = juce::File (juce::String (config != nullptr ? config : "")).getChildFile ("Tessaron GMBH/Orvana.Plugin/plugin.log");
    return file.loadFileAsString().toStdString();
}
} // namespace

TEST_F (HostedPartiva, IdentifiesItselfAsAStereoEffect)
{
    const auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    const auto& d = plugin->getDescription();
    EXPECT_EQ (d.name, "Partiva");
    EXPECT_EQ (d.manufacturerName, "Orvana");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_EQ (d.category, "Fx");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (plugin->getInstance().getName(), "Partiva");
}

struct PrimingCase
{
    double rate;
    int blockSize;
    int latency;
    size_t passedBlocks;   // blocks that are the input unchanged
    int inputInFirstStemBlock;
};

class HostedPriming : public HostedPartiva, public ::testing::WithParamInterface<PrimingCase> {};

TEST_P (HostedPriming, PassesTheInputUntilTheLatencyIsPrimedThenEveryBlockCarriesStemSamples)
{
    const auto c = GetParam();
    const auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (c.rate, c.blockSize, true));
    EXPECT_EQ (plugin->getLatencySamples(), c.latency);

    // Three blocks more than pass unchanged: the first may hold input and stem, the two after it
    // must be stem throughout.
    const size_t numBlocks = c.passedBlocks + 3;
    const auto input = makeTestMix (numBlocks * static_cast<size_t> (c.blockSize), c.rate);
    std::vector<int> differences;
    std::vector<float> peaks;
    // The callback only collects. A fatal assertion inside it would leave just the lambda while
    // streaming went on, so the checks follow the stream.
    stream (*plugin, input, c.blockSize, numBlocks, [&] (size_t, const auto& in, const auto& out)
    {
        differences.push_back (firstDifference (in, out));
        peaks.push_back (out.getMagnitude (0, c.blockSize));
    });

    for (size_t b = 0; b < c.passedBlocks; ++b)
        ASSERT_EQ (differences[b], -1) << "block " << b + 1 << " of " << c.passedBlocks << " must be the input unchanged";

    // The first stem block: its leading samples (if any) are still input, the rest
    // is the stem, which differs from the mixture right away.
    EXPECT_EQ (differences[c.passedBlocks], c.inputInFirstStemBlock) << "block " << c.passedBlocks + 1;
    for (size_t b = c.passedBlocks + 1; b < numBlocks; ++b)
    {
        EXPECT_EQ (differences[b], 0) << "block " << b + 1 << " must carry stem samples from its first sample";
        EXPECT_GT (peaks[b], 1.0e-3f) << "block " << b + 1 << " must carry the vocals, not silence";
    }
}

// The passed blocks are the latency divided by the block size, rounded down, and the last number
// is the remainder: 265216 / 512 is exactly 518, 265216 / 480 gives 552 with 256 samples over, and
// 288670 / 512 gives 563 with 414 over. Both latencies span the same time: 265216 * 48000 / 44100
// is about 288670.5.
INSTANTIATE_TEST_SUITE_P (BlockSizesAndRates, HostedPriming,
                          ::testing::Values (PrimingCase { 44100.0, 512, 265216, 518, 0 },
                                             PrimingCase { 44100.0, 480, 265216, 552, 256 },
                                             PrimingCase { 48000.0, 512, 288670, 563, 414 }),
                          [] (const auto& info)
                          {
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz_"
                                   + std::to_string (info.param.blockSize) + "samples";
                          });

TEST_F (HostedPartiva, APreparationAtANewRateRestartsPrimingAndReportsTheNewLatency)
{
    const auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (44100.0, 512, true));
    ASSERT_EQ (plugin->getLatencySamples(), 265216);

    // Run past priming so that stems flow, then prepare again at 48 kHz.
    const size_t blocks = 530;
    // 530 blocks are 12 more than the 518 that pass through at this rate and block size, so the
    // last one must be stem from its first sample.
    const auto input44 = makeTestMix (blocks * 512, 44100.0);
    int lastDifference = -1;
    stream (*plugin, input44, 512, blocks, [&] (size_t, const auto& in, const auto& out) { lastDifference = firstDifference (in, out); });
    ASSERT_EQ (lastDifference, 0) << "stems must flow before the second preparation";

    ASSERT_TRUE (plugin->prepare (48000.0, 512, true));
    EXPECT_EQ (plugin->getLatencySamples(), 288670);
    // 64 blocks are 32768 samples, far fewer than the new latency of 288670, so each must equal
    // its input; stem audio left over from the first run would show up here.
    const auto input48 = makeTestMix (64 * 512, 48000.0);
    stream (*plugin, input48, 512, 64, [&] (size_t b, const auto& in, const auto& out)
    {
        EXPECT_EQ (firstDifference (in, out), -1) << "block " << b << " after the new preparation must pass through";
    });
}

TEST_F (HostedPartiva, AcceptsOnlyStereoInToStereoOut)
{
    const auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case { Set in, out; bool accepted; };
    for (const auto& c : { Case { Set::mono(), Set::mono(), false },
                           Case { Set::mono(), Set::stereo(), false },
                           Case { Set::stereo(), Set::mono(), false },
                           Case { Set::stereo(), Set::stereo(), true } })
    {
        EXPECT_EQ (plugin->setLayout (c.in, c.out), c.accepted) << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (HostedPartiva, WithoutItsRuntimeLibraryTheBundleLoadsPassesAudioThroughAndLogsTheError)
{
    ASSERT_EQ (std::getenv ("LD_LIBRARY_PATH"), nullptr) << "a runtime on the search path would hide the fault";

    const auto folder = juce::File::createTempFile ("partiva-no-runtime");
    ASSERT_TRUE (folder.createDirectory());
    // A log of its own: render-tool tests running beside this one write to the shared one.
    ASSERT_EQ (::setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1), 0);
    const auto bundle = folder.getChildFile ("Partiva.vst3");
    ASSERT_TRUE (HostedPlugin::defaultBundle().copyDirectoryTo (bundle));
    const auto runtime = bundle.getChildFile ("Contents/x86_64-linux/libonnxruntime_tessaron.so");
    ASSERT_TRUE (runtime.deleteFile());
    ASSERT_FALSE (runtime.exists());

    {
        // Read before loading, so that only what this instance adds to the log is searched below.
        // The inner scope destroys the plug-in before the folder with its bundle is deleted.
        const auto before = logText();
        const auto plugin = load (bundle);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->prepare (44100.0, 512, true));
        // Zero latency tells this state from ordinary priming: the 200 blocks below are 102400
        // samples, fewer than the 265216 that a working instance also passes unchanged.
        EXPECT_EQ (plugin->getLatencySamples(), 0);

        const auto input = makeTestMix (200 * 512, 44100.0);
        stream (*plugin, input, 512, 200, [&] (size_t b, const auto& in, const auto& out)
        {
            EXPECT_EQ (firstDifference (in, out), -1) << "block " << b;
        });

        const auto log = logText().substr (before.size());
        EXPECT_NE (log.find ("ERROR"), std::string::npos) << "log:\n" << log;
        EXPECT_NE (log.find ("libonnxruntime_tessaron.so"), std::string::npos) << "log:\n" << log;
    }
    folder.deleteRecursively();
}

// An installed render tool hosts the bundle installed beside it (also under a scratch
// root, as the package test unpacks it); a tool anywhere else hosts this build's bundle.
TEST (RenderToolBundle, AnInstalledToolHostsTheBundleBesideItAndABuiltOneTheBuildsBundle)
{
    // The test does not create these paths, so the answer has to come from the path itself: a tool
    // in bin maps to lib/vst3 under the same prefix.
    const struct { const char* tool; const char* expected; } cases[] = {
        { "/usr/bin/partiva-render", "/usr/lib/vst3/Partiva.vst3" },
        { "/tmp/root/usr/bin/partiva-render", "/tmp/root/usr/lib/vst3/Partiva.vst3" },
        { "/opt/partiva/bin/partiva-render", "/opt/partiva/lib/vst3/Partiva.vst3" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (HostedPlugin::bundleForTool (juce::File (c.tool)).getFullPathName(), c.expected) << c.tool;

    EXPECT_EQ (HostedPlugin::bundleForTool (juce::File ("/work/build/release/render/partiva-render")), HostedPlugin::defaultBundle());
    EXPECT_TRUE (HostedPlugin::defaultBundle().isDirectory());
}
