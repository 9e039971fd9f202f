// This program lives in a folder without the runtime library, so the loader (which
// looks beside the module first, then on the default search path) finds none until
// the test puts a copy there.

#include "LogCapture.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
fs::path runtimeBesideThisProgram()
{
    return fs::read_symlink ("/proc/self/exe").parent_path() / "libonnxruntime_tessaron.so";
}

class MissingRuntime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::remove (runtimeBesideThisProgram());
        ASSERT_EQ (std::getenv ("LD_LIBRARY_PATH"), nullptr) << "a runtime on the search path would hide the fault";
    }

    void TearDown() override { fs::remove (runtimeBesideThisProgram()); }
};

// Error records the processor itself wrote (the backend may log its own, such as a
// hardware provider it could not set up).
std::vector<std::string> processorErrors (const LogCapture& log)
{
    std::vector<std::string> result;
    for (const auto& r : log.snapshot())
        if (r.severity <= plog::error && r.function.find ("AudioPluginAudioProcessor") != std::string::npos)
            result.push_back (r.message);
    return result;
}
} // namespace

// One test: once the runtime has been loaded it stays for the life of the process.
TEST_F (MissingRuntime, ProcessorPassesAudioThroughReportsNoLatencyAndRecoversOnceTheLibraryIsBack)
{
    AudioPluginAudioProcessor processor;
    auto& log = LogCapture::start();

    for (const double rate : { 44100.0, 48000.0 })
    {
        log.clear();
        processor.prepareToPlay (rate, 512);
        EXPECT_FALSE (processor.hasEngine()) << rate;
        EXPECT_EQ (processor.getLatencySamples(), 0) << rate;

        const auto errors = processorErrors (log);
        ASSERT_EQ (errors.size(), 1u) << "one error record for the failed start at " << rate << " Hz";
        EXPECT_EQ (log.snapshot().size(), 1u) << "nothing else is logged";
        EXPECT_NE (errors.front().find ("libonnxruntime_tessaron.so"), std::string::npos)
            << "the record names the missing library: " << errors.front();

        const auto input = makeTestMix (static_cast<size_t> (rate), rate);
        const auto output = runProcessor (processor, input, { 512 });
        EXPECT_EQ (output.left, input.left) << rate;
        EXPECT_EQ (output.right, input.right) << rate;
    }

    // The fault removed: the next preparation starts the engine.
    fs::copy_file (PARTIVA_ORT_LIBRARY, runtimeBesideThisProgram(), fs::copy_options::overwrite_existing);
    log.clear();
    processor.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (processor.hasEngine());
    EXPECT_EQ (processor.getLatencySamples(), 265216);
    EXPECT_TRUE (processorErrors (log).empty()) << processorErrors (log).front();

    const auto input = makeTestMix (265216 + 44100, 44100.0);
    const auto output = runProcessor (processor, input, { 512 });
    EXPECT_NE (output.left[265216 + 1000], input.left[265216 + 1000]) << "stems flow after recovery";
}
