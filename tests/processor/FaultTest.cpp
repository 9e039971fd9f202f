// Faults at preparation: a runtime library too old for the backend, a corrupt model
// image, an image restored with the wrong key. The plug-in must load, pass audio
// through, report no latency, write one error record, and start normally at the next
// preparation once the fault is gone. This program lives in a folder of its own, where
// each test puts the runtime library it needs.

#include "LogCapture.h"
#include "ModelImage.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace
{
fs::path runtimeBesideThisProgram()
{
    return fs::read_symlink ("/proc/self/exe").parent_path() / "libonnxruntime_tessaron.so";
}

void placeRuntime (const char* file)
{
    fs::copy_file (file, runtimeBesideThisProgram(), fs::copy_options::overwrite_existing);
}

// A hardware provider the runtime offers but cannot start (its libraries are not
// installed here) is logged and the CPU is used; that is no preparation fault.
std::vector<std::string> faultErrors (const LogCapture& log)
{
    std::vector<std::string> errors;
    for (const auto& r : log.snapshot())
        if ((r.severity == plog::error || r.severity == plog::fatal)
            && r.message.rfind ("[INFERENCE_onnx] Failed to init backend: ", 0) != 0)
            errors.push_back (r.message);
    return errors;
}

size_t errorRecords (const LogCapture& log)
{
    return faultErrors (log).size();
}

std::string firstError (const LogCapture& log)
{
    const auto errors = faultErrors (log);
    return errors.empty() ? std::string ("(none)") : errors.front();
}

// The processor gives the input back unchanged, block by block.
void expectPassThrough (AudioPluginAudioProcessor& processor, const std::string& what)
{
    const auto input = makeNoise (20'000, 4);
    StereoBuffer output;
    driveProcessor (processor, input, output, 0, input.size(), { 512, 7 });
    EXPECT_EQ (output.left, input.left) << what;
    EXPECT_EQ (output.right, input.right) << what;
}

class PreparationFault : public ::testing::Test
{
protected:
    void TearDown() override { fs::remove (runtimeBesideThisProgram()); }
};
} // namespace

TEST_F (PreparationFault, RuntimeWithoutApiVersion21)
{
    placeRuntime (PARTIVA_FAKE_RUNTIME);
    AudioPluginAudioProcessor processor;
    auto& log = LogCapture::start();

    processor.prepareToPlay (44100.0, 512);
    EXPECT_FALSE (processor.hasEngine());
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_EQ (errorRecords (log), 1u) << firstError (log);
    EXPECT_NE (firstError (log).find ("API version"), std::string::npos) << firstError (log);
    expectPassThrough (processor, "old runtime");

    placeRuntime (PARTIVA_ORT_LIBRARY);
    log.clear();
    processor.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (processor.hasEngine());
    EXPECT_EQ (processor.getLatencySamples(), 265216);
    EXPECT_EQ (errorRecords (log), 0u) << firstError (log);
}

TEST_F (PreparationFault, BrokenModelImages)
{
    placeRuntime (PARTIVA_ORT_LIBRARY);

    struct Case
    {
        const char* name;
        std::function<std::vector<uint8_t>()> image;
    };
    const std::array<uint8_t, modelKeySize> wrongKey {};   // all zeros: the image stays scrambled
    const std::vector<Case> cases {
        { "wrong key", [&] { return unscrambleImage (storedModelImage(), wrongKey); } },
        { "truncated", [] { auto m = unscrambleModel(); m.resize (m.size() / 3); return m; } },
        { "header overwritten", [] { auto m = unscrambleModel(); std::fill_n (m.begin(), 256, uint8_t { 0xA7 }); return m; } },
        { "empty", [] { return std::vector<uint8_t> {}; } },
    };

    for (const auto& c : cases)
    {
        auto broken = std::make_shared<bool> (true);
        EngineSource source;
        source.modelBytes = [broken, image = c.image] { return *broken ? image() : unscrambleModel(); };
        AudioPluginAudioProcessor processor (source);
        auto& log = LogCapture::start();

        processor.prepareToPlay (48000.0, 256);
        EXPECT_FALSE (processor.hasEngine()) << c.name;
        EXPECT_EQ (processor.getLatencySamples(), 0) << c.name;
        EXPECT_EQ (errorRecords (log), 1u) << c.name << ": " << firstError (log);
        expectPassThrough (processor, c.name);

        *broken = false;
        log.clear();
        processor.prepareToPlay (48000.0, 256);
        EXPECT_TRUE (processor.hasEngine()) << c.name;
        EXPECT_EQ (processor.getLatencySamples(), 288670) << c.name;
        EXPECT_EQ (errorRecords (log), 0u) << c.name << ": " << firstError (log);
    }
}

// A backend factory that fails (or hands back nothing) is a fault like any other.
TEST_F (PreparationFault, FailingOrEmptyBackendFactory)
{
    for (const bool throws : { true, false })
    {
        EngineSource source = sourceWith ([throws]() -> std::shared_ptr<IInference>
        {
            if (throws)
                throw std::runtime_error ("no device");
            return nullptr;
        });
        AudioPluginAudioProcessor processor (source);
        auto& log = LogCapture::start();
        processor.prepareToPlay (44100.0, 512);
        EXPECT_FALSE (processor.hasEngine());
        EXPECT_EQ (processor.getLatencySamples(), 0);
        EXPECT_EQ (errorRecords (log), 1u) << firstError (log);
        expectPassThrough (processor, throws ? "throwing factory" : "empty factory");
    }
}
