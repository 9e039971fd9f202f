/*
 * Runs the inference backend against the real ONNX Runtime and judges it by its outputs and by its
 * log records. The fixture starts a log capture and restores the embedded model, create() builds a
 * session from whatever bytes the fixture's model holds, and the tests compare the captured
 * records with expected lists. The tests cover the provider search, timing, tensor shapes, failed
 * runs, rejected models and several sessions running at once. Many of them compare exact record
 * counts, so an added log line in the backend can break them.
 */
#include "IInference.h"
#include "LogCapture.h"
#include "ModelImage.h"
#include "RuntimeLibrary.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::array<int64_t, 4> modelDims { 1, 4, 256, 2048 };
// The product of modelDims, 2097152 floats; both constants have to change together.
constexpr size_t modelElements = 1 * 4 * 256 * 2048;

// A file that cannot be opened gives an empty vector, so callers assert that it is not empty.
std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

std::string severityName (plog::Severity s)
{
    return plog::severityToString (s);
}

// "SEVERITY message" for every record of the inference backend, in order.
std::vector<std::string> backendRecords (const LogCapture& capture)
{
    // Records of other sources, such as the profiler, are left out, because the message must begin
    // with the backend's tag.
    std::vector<std::string> result;
    for (const auto& r : capture.snapshot())
        if (r.message.rfind ("[INFERENCE_onnx] ", 0) == 0)
            result.push_back (severityName (r.severity) + " " + r.message);
    return result;
}

// Expected entries ending in "*" match any record starting with the text before it.
::testing::AssertionResult recordsMatch (const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    auto listing = [&] {
        std::string text = "\nactual records:\n";
        for (const auto& a : actual)
            text += "  " + a + "\n";
        text += "expected:\n";
        for (const auto& e : expected)
            text += "  " + e + "\n";
        return text;
    };
    // Comparing the sizes first keeps expected[i] in range in the loop below.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " records instead of " << expected.size() << listing();
    for (size_t i = 0; i < actual.size(); ++i)
    {
        const auto& e = expected[i];
        const bool prefix = ! e.empty() && e.back() == '*';
        // A starred entry needs at least one character beyond its prefix, so an error record that
        // ends right after its colon and space does not match.
        const bool ok = prefix ? actual[i].rfind (e.substr (0, e.size() - 1), 0) == 0 && actual[i].size() > e.size() - 1
                               : actual[i] == e;
        if (! ok)
            return ::testing::AssertionFailure() << "record " << i << " differs" << listing();
    }
    return ::testing::AssertionSuccess();
}

class InferenceONNX : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The debug level lets info records through, which most expectations here are about.
        capture = &LogCapture::start (plog::debug);
        model = unscrambleModel();
    }

    // Lowers the log volume again, so that the debug level does not carry over to tests that run
    // later in the same process.
    void TearDown() override { plog::get()->setMaxSeverity (plog::warning); }

    // Uses the model member as it is at the time of the call, so a test can swap in other bytes
    // first. An empty preference leaves the provider order to the backend.
    std::shared_ptr<IInference> create (const std::string& preferred = {})
    {
        return createInference (model.data(), model.size(), preferred);
    }

    LogCapture* capture = nullptr;
    std::vector<uint8_t> model;
};

// The providers the loaded runtime offers, in its own order: whichever build is
// installed. (The bundled one is a GPU build without its provider libraries, and the
// machine has no GPU: every GPU provider it offers fails.)
std::vector<std::string> offeredProviders()
{
    const OrtApi& api = pluginRuntime().api();
    char** names = nullptr;
    int count = 0;
    std::vector<std::string> result;
    // A failed query gives an empty list, and the status has to be released by the caller.
    if (OrtStatus* status = api.GetAvailableProviders (&names, &count); status != nullptr)
    {
        api.ReleaseStatus (status);
        return result;
    }
    // The names belong to the runtime and must be copied into strings before the array is released
    // below.
    result.assign (names, names + count);
    api.ReleaseAvailableProviders (names, count);
    return result;
}

// Built from what the runtime reports, so the expected records follow whichever build is
// installed.
std::vector<std::string> creationPreamble()
{
    std::vector<std::string> records { "INFO [INFERENCE_onnx] Create Inference ONNX" };
    for (const auto& name : offeredProviders())
        records.push_back ("INFO [INFERENCE_onnx] Available Provider: " + name);
    return records;
}
} // namespace

TEST_F (InferenceONNX, LogsTheRuntimesProvidersInItsOrder)
{
    // Preferring the CPU ends the search without a record of its own, which leaves just the
    // preamble to compare.
    create ("CPUExecutionProvider");
    EXPECT_TRUE (recordsMatch (backendRecords (*capture), creationPreamble()));
}

struct ProviderCase
{
    const char* label;
    std::string preferred;
    // Empty where the search is expected to log nothing.
    std::vector<std::string> searchRecords; // after the preamble
    std::vector<std::string> needs;         // providers the case is about; skipped where not offered
};

// GoogleTest finds this by argument lookup and uses it to describe a case; without it the struct
// would be printed as raw bytes.
void PrintTo (const ProviderCase& c, std::ostream* os) { *os << "preferred \"" << c.preferred << "\""; }

class ProviderSearch : public InferenceONNX, public ::testing::WithParamInterface<ProviderCase>
{
};

TEST_P (ProviderSearch, TriesProvidersInPreferenceOrderAndEndsOnTheCpu)
{
    const auto& c = GetParam();
    const auto offered = offeredProviders();
    for (const auto& needed : c.needs)
        if (std::find (offered.begin(), offered.end(), needed) == offered.end())
            GTEST_SKIP() << "the installed runtime does not offer " << needed;
    const auto session = create (c.preferred);
    ASSERT_NE (session, nullptr);

    // The whole log is compared, so a provider tried twice or in another order fails the test as
    // well.
    auto expected = creationPreamble();
    expected.insert (expected.end(), c.searchRecords.begin(), c.searchRecords.end());
    EXPECT_TRUE (recordsMatch (backendRecords (*capture), expected));

    // Whatever was tried, the session that results runs the model.
    std::vector<float> input (modelElements, 0.0f), output (modelElements, 1.0f);
    EXPECT_TRUE (session->run (input.data(), output.data(), modelDims));
    // The output was filled with 1, so a full count of zeros shows that the run wrote each
    // element.
    EXPECT_EQ (std::count (output.begin(), output.end(), 0.0f), static_cast<long> (modelElements)) << "silence in, silence out";
}

const std::string appendCuda = "INFO [INFERENCE_onnx] Append execution provider: CUDAExecutionProvider";
// The star stands for the runtime's own explanation, which is not fixed here.
const std::string cudaFails = "ERROR [INFERENCE_onnx] Failed to init backend: *";

// A preferred provider moves to the front only if the runtime offers it. An offered one the
// backend does not handle is tried, logged as unknown and followed by CUDA; one that is not
// offered leaves the same records as the default order. After CUDA fails, the fallback to the CPU
// adds no record. The labels become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P (
    Preferences,
    ProviderSearch,
    ::testing::Values (
        ProviderCase { "DefaultOrder", "", { appendCuda, cudaFails }, { "CUDAExecutionProvider" } },
        ProviderCase { "CpuFirstEndsTheSearchAtOnce", "CPUExecutionProvider", {}, {} },
        ProviderCase { "OfferedButUnhandledIsTriedFirst", "TensorrtExecutionProvider",
                       { "INFO [INFERENCE_onnx] Append execution provider: TensorrtExecutionProvider",
                         "WARN [INFERENCE_onnx] Unknown EP: TensorrtExecutionProvider",
                         appendCuda, cudaFails },
                       { "TensorrtExecutionProvider", "CUDAExecutionProvider" } },
        ProviderCase { "HandledPreferenceMovesToTheFront", "CUDAExecutionProvider", { appendCuda, cudaFails }, { "CUDAExecutionProvider" } },
        ProviderCase { "NotOfferedIsSkipped", "NoSuchExecutionProvider", { appendCuda, cudaFails }, { "CUDAExecutionProvider" } },
        ProviderCase { "UnknownDefaultsNotOfferedAreSkipped", "CoreMLExecutionProvider", { appendCuda, cudaFails },
                       { "CUDAExecutionProvider" } }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST_F (InferenceONNX, RunIsTimedByTheProfiler)
{
    const auto session = create ("CPUExecutionProvider");
    // Drops the records of the session's creation, so that the single info record expected below
    // can come only from the run.
    capture->clear();

    std::vector<float> input (modelElements, 0.25f), output (modelElements, 0.0f);
    EXPECT_TRUE (session->run (input.data(), output.data(), modelDims));

    const auto infos = capture->messages (plog::info);
    ASSERT_EQ (infos.size(), 1u);
    EXPECT_EQ (infos[0].rfind ("[Profiler] Inference ONNX run took: ", 0), 0u) << infos[0];
    EXPECT_TRUE (capture->messages (plog::error).empty());
}

// The shapes given to the runtime are the model's own, so a larger caller buffer works
// and only its front is used.
TEST_F (InferenceONNX, TensorsTakeTheModelsShapeNotTheCallersDims)
{
    const auto session = create ("CPUExecutionProvider");
    // Both buffers hold twice the model's elements, matching the 4096 in the dims passed to run().
    // The fill of 7 marks what was not written.
    std::vector<float> input (2 * modelElements, 0.0f), output (2 * modelElements, 7.0f);
    EXPECT_TRUE (session->run (input.data(), output.data(), { 1, 4, 256, 4096 }));
    EXPECT_EQ (std::count (output.begin(), output.begin() + modelElements, 0.0f), static_cast<long> (modelElements));
    // The back half must still hold its fill, which shows that the larger dims did not widen the
    // output.
    EXPECT_EQ (std::count (output.begin() + modelElements, output.end(), 7.0f), static_cast<long> (modelElements));
}

// A failure before the model runs (here: the tensors cannot be made) is a failed run
// like any other: reported and logged once, never thrown at the caller.
TEST_F (InferenceONNX, DimsSmallerThanTheModelAreAFailedRun)
{
    const auto session = create ("CPUExecutionProvider");
    capture->clear();
    std::vector<float> input (modelElements, 0.0f), output (modelElements, 3.0f);

    // Starts as true, so the check below passes only if run() really returned false.
    bool succeeded = true;
    // These dims describe 1048576 elements, half of what the model needs, although the buffers
    // themselves are full size.
    EXPECT_NO_THROW (succeeded = session->run (input.data(), output.data(), { 1, 4, 256, 1024 }));
    EXPECT_FALSE (succeeded);
    const auto errors = capture->messages (plog::error);
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].rfind ("[INFERENCE_onnx] Exception during inference: ", 0), 0u) << errors[0];
    EXPECT_EQ (std::count (output.begin(), output.end(), 3.0f), static_cast<long> (modelElements)) << "buffers stay untouched";
}

TEST_F (InferenceONNX, FailedRunIsLoggedOnceAndReportedAsAFailure)
{
    // Replaces the fixture's model before create() reads it.
    model = readFile (std::string (PARTIVA_TEST_MODELS) + "/run_fails_on_large_input.onnx");
    ASSERT_FALSE (model.empty());
    const auto session = create ("CPUExecutionProvider");

    std::vector<float> input (modelElements, 1.0f), output (modelElements, 0.0f);
    // Shows first that the model runs at all, so that the later failure can be put down to the
    // input.
    ASSERT_TRUE (session->run (input.data(), output.data(), modelDims));
    ASSERT_EQ (output[0], 1.5f) << "a valid input must run: the model looks up table[1]";

    // Fresh buffers: the runtime's pool threads wrote the first ones, and ThreadSanitizer
    // cannot see how the runtime hands them back.
    capture->clear();
    // The fill of -1 is not a value the model produces, so untouched elements can be told from
    // written ones.
    std::vector<float> largeInput (modelElements, 100.0f), untouched (modelElements, -1.0f);
    EXPECT_FALSE (session->run (largeInput.data(), untouched.data(), modelDims));

    const auto records = capture->snapshot();
    // A failed run is still timed, and its duration is logged before the error.
    ASSERT_EQ (records.size(), 2u) << "expected the profiler's report, then one error";
    EXPECT_EQ (records[0].severity, plog::info);
    EXPECT_EQ (records[0].message.rfind ("[Profiler] Inference ONNX run took: ", 0), 0u) << records[0].message;
    EXPECT_EQ (records[1].severity, plog::error);
    EXPECT_EQ (records[1].message.rfind ("[INFERENCE_onnx] Exception during inference: ", 0), 0u) << records[1].message;
    EXPECT_GT (records[1].message.size(), std::string ("[INFERENCE_onnx] Exception during inference: ").size()) << "the runtime's message follows";

    // Whatever the runtime left: the caller's fill or a value the model produces.
    const auto foreign = std::count_if (untouched.begin(), untouched.end(), [] (float v) { return v != -1.0f && v != 0.5f && v != 1.5f && v != 2.5f && v != 3.5f; });
    // The output may be partly written after a failure, so the test accepts a mix of fill and
    // model values but nothing else.
    EXPECT_EQ (foreign, 0);
}

TEST_F (InferenceONNX, ImageRestoredWithAWrongKeyIsRejected)
{
    const auto stored = storedModelImage();
    std::array<uint8_t, modelKeySize> wrongKey {};
    // Gives the bytes 0xA5, 0x80, 0xEF and so on; the cast keeps the low eight bits once i * 37
    // passes 255.
    for (size_t i = 0; i < wrongKey.size(); ++i)
        wrongKey[i] = static_cast<uint8_t> (0xA5 ^ (i * 37));
    model = unscrambleImage (stored, wrongKey);

    std::string what;
    try
    {
        // No preference is given, so the provider search may log errors of its own before the
        // model is rejected.
        create();
        FAIL() << "a model restored with the wrong key must not give a session";
    }
    catch (const Ort::Exception& e)
    {
        // Kept outside the handler because the log record must end with exactly the text the
        // caller receives.
        what = e.what();
    }

    const auto errors = capture->messages (plog::error);
    ASSERT_FALSE (errors.empty());
    EXPECT_EQ (errors.back(), "[INFERENCE_onnx] Failed to initialize ONNX session: " + what);
    // Earlier provider errors are allowed, but the rejection itself must be logged exactly once.
    EXPECT_EQ (std::count_if (errors.begin(), errors.end(), [] (const std::string& m) { return m.rfind ("[INFERENCE_onnx] Failed to initialize", 0) == 0; }), 1);
}

TEST_F (InferenceONNX, EmptyModelIsRejectedWithTheSameRecord)
{
    // A one-element array gives a valid pointer to go with the length of 0.
    const uint8_t nothing[1] {};
    EXPECT_THROW (createInference (nothing, 0, "CPUExecutionProvider"), Ort::Exception);
    const auto errors = capture->messages (plog::error);
    // With the CPU preferred there are no provider errors, so the rejection has to be the sole
    // one.
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].rfind ("[INFERENCE_onnx] Failed to initialize ONNX session: ", 0), 0u) << errors[0];
}

// Every instance's session draws its intermediate results from one arena: instances
// running at the same time still each get exactly what the model gives alone.
TEST_F (InferenceONNX, InstancesRunningAtOnceGetWhatEachWouldAlone)
{
    constexpr int instances = 3, runsEach = 3;
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < instances; ++i)
    {
        inputs.emplace_back (modelElements);
        // Each instance gets its own pattern, with factors 7, 9 and 11 and scales 0.05, 0.15 and
        // 0.25. For instance 0, k = 200 gives 1400 % 1013 = 387, times 0.05 = 19.35. Results mixed
        // up between instances therefore show as mismatches.
        for (size_t k = 0; k < modelElements; ++k)
            inputs.back()[k] = static_cast<float> ((k * (7 + 2 * i)) % 1013) * (0.05f + 0.1f * static_cast<float> (i));
    }

    std::vector<std::vector<float>> alone;
    {
        // The reference session is gone at the end of this block, before the sessions that run
        // together are made.
        const auto session = create ("CPUExecutionProvider");
        for (const auto& input : inputs)
        {
            alone.emplace_back (modelElements, 0.0f);
            ASSERT_TRUE (session->run (input.data(), alone.back().data(), modelDims));
        }
    }

    // The sessions are created one after another here, so only their runs overlap.
    std::vector<std::shared_ptr<IInference>> sessions;
    for (int i = 0; i < instances; ++i)
        sessions.push_back (create ("CPUExecutionProvider"));
    // Each thread writes just its own slot, so no lock is needed. The element type matters:
    // vector<bool> packs neighbours into shared bytes and would make these writes race.
    std::vector<int> mismatches (instances, 0), failures (instances, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i)
        threads.emplace_back ([&, i] {
            std::vector<float> output (modelElements);
            for (int r = 0; r < runsEach; ++r)
            {
                // A failed run is counted without looking at the output, which may still hold the
                // previous round's result.
                if (! sessions[i]->run (inputs[i].data(), output.data(), modelDims))
                    ++failures[i];
                else if (output != alone[i])
                    ++mismatches[i];
            }
        });
    // The counters may be read only after all threads have ended.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < instances; ++i)
    {
        EXPECT_EQ (failures[i], 0) << "instance " << i;
        EXPECT_EQ (mismatches[i], 0) << "instance " << i;
    }
}
