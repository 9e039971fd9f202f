// CPU cost of the separation engine with a model run that only copies, i.e. what the
// engine itself costs on top of the model.

#include "InferenceDoubles.h"
#include "InferenceFlow.h"
#include "PostProcessor.h"
#include "PreProcessor.h"
#include "Window.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

namespace
{
using namespace std::chrono_literals;

constexpr uint64_t fftSize = 4096, hopSize = 1024;

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
}

Signal makeSignal (double rate, uint64_t length)
{
    Signal s (Signal::shape_type { 2, length });
    for (uint64_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        s (0, i) = static_cast<float> (0.3 * std::sin (2.0 * M_PI * 220.0 * t) + 0.1 * std::sin (2.0 * M_PI * 3100.0 * t));
        s (1, i) = static_cast<float> (0.3 * std::sin (2.0 * M_PI * 330.0 * t) + 0.1 * std::sin (2.0 * M_PI * 5200.0 * t));
    }
    return s;
}

// The whole engine driven like the audio processor does it: host blocks go in, and
// once the latency is primed each block takes its share of output (fetching everything
// queued whenever the stored output runs out). CPU time of all threads per second of audio.
void runFlow (benchmark::State& state, double rate, const Signal& input)
{
    const uint64_t block = 512;
    const uint64_t length = input.shape (1);

    double cpuTotal = 0.0, audioTotal = 0.0;
    for (auto _ : state)
    {
        InferenceFlow flow (FlowConfig {}, rate, std::make_shared<CopyingInference>());
        const uint64_t latency = flow.getLatency();
        StemPair stems;
        uint64_t stored = 0;

        const double cpuStart = processCpuSeconds();
        for (uint64_t sent = 0; sent + block <= length; sent += block)
        {
            flow.offlinePort().sendData (input.data() + sent, input.data() + length + sent, block, std::chrono::nanoseconds::max());
            if (sent + block <= latency)
                continue;

            while (stored < block)
            {
                if (! flow.offlinePort().retrieveData (block, 20s, stems))
                {
                    state.SkipWithError ("engine delivered no output");
                    return;
                }
                stored += stems.shape (2);
            }
            stored -= block;
        }
        const double cpu = processCpuSeconds() - cpuStart;

        state.SetIterationTime (cpu);
        cpuTotal += cpu;
        audioTotal += static_cast<double> (length) / rate;
    }

    state.counters["cpu_s_per_audio_s"] = cpuTotal / audioTotal;
    state.counters["core_percent"] = 100.0 * cpuTotal / audioTotal;
}
void BM_InferenceFlow (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    runFlow (state, rate, makeSignal (rate, static_cast<uint64_t> (rate * 30.0)));
}

// A fading tail: every sample subnormal, the case that stalls unflushed float arithmetic.
void BM_InferenceFlowSubnormalInput (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    runFlow (state, rate, makeSignal (rate, static_cast<uint64_t> (rate * 30.0)) * 1e-38f);
}

BENCHMARK (BM_InferenceFlowSubnormalInput)->Arg (44100)->Arg (48000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_InferenceFlow)->Arg (44100)->Arg (48000)->Arg (96000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// One pre-processor call as in real time: 60 new frames (61,440 samples), one model run.
void BM_PreProcessorPut (benchmark::State& state)
{
    PreProcessor pre (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize),
                      std::make_shared<CopyingInference>(), 256, true);
    const Signal segment = makeSignal (44100.0, 61440 + hopSize);
    pre.put (segment, false);

    for (auto _ : state)
        benchmark::DoNotOptimize (pre.put (segment, hopSize, false));

    const double audioPerCall = 60.0 * hopSize / 44100.0;
    state.counters["cpu_s_per_audio_s"] = benchmark::Counter (audioPerCall, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_PreProcessorPut)->Unit (benchmark::kMillisecond);

// One frame in, one hop out.
void BM_PostProcessorProcess (benchmark::State& state)
{
    PostProcessor post (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize));
    PreProcessor pre (2, fftSize, hopSize, makeWindow (WindowType::Blackman, fftSize),
                      std::make_shared<CopyingInference>(), 256, false);
    const Signal spectra = pre.put (makeSignal (44100.0, fftSize + 15 * hopSize), false);
    SignalD hop;

    uint64_t frame = 0;
    for (auto _ : state)
    {
        post.process (spectra, (frame++ % 16) * fftSize, hop);
        benchmark::DoNotOptimize (hop.data());
    }

    const double audioPerFrame = static_cast<double> (hopSize) / 44100.0;
    state.counters["cpu_s_per_audio_s"] = benchmark::Counter (audioPerFrame, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_PostProcessorProcess)->Unit (benchmark::kMicrosecond);
}

BENCHMARK_MAIN();
