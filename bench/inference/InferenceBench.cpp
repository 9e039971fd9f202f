// One model run over a full 256-frame window, with the real runtime and the embedded
// model, as the engine's worker does it; the real-time budget is 50 ms per run.
#include "IInference.h"
#include "ModelImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
constexpr std::array<int64_t, 4> dims { 1, 4, 256, 2048 };
constexpr size_t elements = 1 * 4 * 256 * 2048;

void modelRun (benchmark::State& state)
{
    const auto model = unscrambleModel();
    const auto session = createInference (model.data(), model.size(), "");

    // Spectrum-like magnitudes: the graph's cost does not depend on the values.
    std::mt19937 rng (1);
    std::normal_distribution<float> spectrum (0.0f, 50.0f);
    std::vector<float> input (elements), output (elements, 0.0f);
    for (auto& v : input)
        v = spectrum (rng);

    for (auto _ : state)
    {
        session->run (input.data(), output.data(), dims);
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
    state.counters["model_bytes"] = double (storedModelImage().size());
}

// Other work on a shared machine only ever adds to a run, so the fastest repetition is
// the closest to the model's own cost.
double fastest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

void modelRestore (benchmark::State& state)
{
    for (auto _ : state)
    {
        auto buffer = unscrambleModel();
        benchmark::DoNotOptimize (buffer.data());
    }
    state.counters["model_bytes"] = double (storedModelImage().size());
}
} // namespace

BENCHMARK (modelRun)->Unit (benchmark::kMillisecond)->UseRealTime()->Repetitions (9)->ComputeStatistics ("min", fastest)->ReportAggregatesOnly (true);
// CPU time of every thread, the runtime's pool included: the work a run costs,
// whatever else the machine is busy with.
BENCHMARK (modelRun)->Name ("modelRunProcessCpu")->Unit (benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions (9)->ComputeStatistics ("min", fastest)->ReportAggregatesOnly (true);
BENCHMARK (modelRestore)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
