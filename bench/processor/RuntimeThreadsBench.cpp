// One model run of the embedded model under different ONNX Runtime thread settings:
// the runtime's defaults (what the plug-in uses), one or two intra-op threads, and
// spinning on or off. Run it on a quiet machine and again beside a busy process
// (e.g. `yes > /dev/null`) to see how each setting copes with a taken core.

#include "ModelImage.h"
#include "RuntimeLibrary.h"

#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Each benchmark run sets this before its first check call, because check reads the error text
// through it.
const OrtApi* ort = nullptr;

// Turns a failed C API call into an exception, so the setup below reads as a straight sequence. A
// null status means success.
void check (OrtStatus* status)
{
    if (status == nullptr)
        return;
    // The text belongs to the status, so it is copied into a string before the status is released.
    const std::string message = ort->GetErrorMessage (status);
    ort->ReleaseStatus (status);
    throw std::runtime_error (message);
}

double processCpuSeconds()
{
    // This clock adds up the CPU time of all threads in the process: two threads busy for 10 ms
    // each advance it by 20 ms.
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
}

// intraThreads 0 = the runtime's default; spinning -1 = the runtime's default.
void BM_ModelRun (benchmark::State& state)
{
    const int intraThreads = static_cast<int> (state.range (0));
    const int spinning = static_cast<int> (state.range (1));
    ort = &pluginRuntime().api();

    OrtEnv* env = nullptr;
    check (ort->CreateEnv (ORT_LOGGING_LEVEL_WARNING, "", &env));
    OrtSessionOptions* options = nullptr;
    check (ort->CreateSessionOptions (&options));
    if (intraThreads > 0)
        check (ort->SetIntraOpNumThreads (options, intraThreads));
    if (spinning >= 0)
        check (ort->AddSessionConfigEntry (options, "session.intra_op.allow_spinning", spinning ? "1" : "0"));

    const auto model = unscrambleModel();
    OrtSession* session = nullptr;
    check (ort->CreateSessionFromArray (env, model.data(), model.size(), options, &session));

    OrtAllocator* allocator = nullptr;
    // The default allocator belongs to the runtime and is not released below; only the two names
    // it hands out are freed through it.
    check (ort->GetAllocatorWithDefaultOptions (&allocator));
    char* inputName = nullptr;
    char* outputName = nullptr;
    check (ort->SessionGetInputName (session, 0, allocator, &inputName));
    check (ort->SessionGetOutputName (session, 0, allocator, &outputName));

    const std::vector<int64_t> shape { 1, 4, 256, 2048 };
    // 2,097,152 floats, so each of the two buffers takes 8 MiB.
    const size_t elements = 4 * 256 * 2048;
    std::vector<float> input (elements), output (elements);
    // A fixed seed gives every thread setting the same input, which keeps the runs comparable.
    std::mt19937 rng (1);
    std::normal_distribution<float> spectrum (0.0f, 50.0f);
    for (auto& v : input)
        v = spectrum (rng);

    OrtMemoryInfo* memory = nullptr;
    check (ort->CreateCpuMemoryInfo (OrtDeviceAllocator, OrtMemTypeCPU, &memory));
    OrtValue* inputTensor = nullptr;
    OrtValue* outputTensor = nullptr;
    // The tensors wrap the vectors' memory without copying it, so both vectors must keep their
    // size and outlive the tensors.
    check (ort->CreateTensorWithDataAsOrtValue (memory, input.data(), elements * sizeof (float), shape.data(), shape.size(),
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputTensor));
    check (ort->CreateTensorWithDataAsOrtValue (memory, output.data(), elements * sizeof (float), shape.data(), shape.size(),
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &outputTensor));

    double cpu = 0.0;
    for (auto _ : state)
    {
        const double start = processCpuSeconds();
        const char* inNames[] = { inputName };
        const char* outNames[] = { outputName };
        // The output tensor already exists, so the model writes straight into the output vector.
        check (ort->Run (session, nullptr, inNames, &inputTensor, 1, outNames, 1, &outputTensor));
        cpu += processCpuSeconds() - start;
        benchmark::DoNotOptimize (output.data());
    }
    // Mean CPU cost of a run over all threads: 0.6 s over 3 iterations gives 200 ms. Above the
    // wall time, it shows work or spinning on several cores.
    state.counters["cpu_ms_per_run"] = 1000.0 * cpu / static_cast<double> (state.iterations());

    ort->ReleaseValue (outputTensor);
    ort->ReleaseValue (inputTensor);
    ort->ReleaseMemoryInfo (memory);
    allocator->Free (allocator, inputName);
    allocator->Free (allocator, outputName);
    ort->ReleaseSession (session);
    ort->ReleaseSessionOptions (options);
    ort->ReleaseEnv (env);
}
// Wall time sets the iteration count, since CPU time of the calling thread alone would miss work
// done on the runtime's own threads.
BENCHMARK (BM_ModelRun)
    ->Args ({ 0, -1 })->Args ({ 1, -1 })->Args ({ 2, -1 })->Args ({ 0, 0 })->Args ({ 2, 0 })
    ->ArgNames ({ "intra_threads", "spinning" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime (3.0)
    ->Repetitions (5)
    ->ReportAggregatesOnly (true);
} // namespace

BENCHMARK_MAIN();
