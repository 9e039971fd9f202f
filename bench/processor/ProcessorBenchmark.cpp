// What the plug-in costs: processBlock per call on the audio thread, the engine's CPU
// per second of audio split into the model run and everything else, and the memory of
// one instance and of each further one.

#include "IInference.h"
#include "InferenceDoubles.h"
#include "InferenceFlow.h"
#include "ModelImage.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
}

double threadCpuMicros()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) * 1e6 + static_cast<double> (ts.tv_nsec) * 1e-3;
}

double residentMegabytes()
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stod (line.substr (6)) / 1024.0;
    return 0.0;
}

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    const auto index = static_cast<size_t> (std::ceil (p * static_cast<double> (v.size()))) - 1;
    return v[std::min (index, v.size() - 1)];
}

void fillTones (juce::AudioBuffer<float>& buffer, double rate, uint64_t start)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double t = static_cast<double> (start + static_cast<uint64_t> (i)) / rate;
        buffer.setSample (0, i, static_cast<float> (0.3 * std::sin (2.0 * M_PI * 220.0 * t)));
        buffer.setSample (1, i, static_cast<float> (0.3 * std::sin (2.0 * M_PI * 330.0 * t)));
    }
}

EngineSource copyingSource()
{
    EngineSource source;
    source.modelBytes = [] { return std::vector<uint8_t> {}; };
    source.makeInference = [] (const std::vector<uint8_t>&) { return std::make_shared<CopyingInference>(); };
    return source;
}

//==============================================================================
// processBlock per call at 44.1 kHz, in real time. The latency is primed offline (fast);
// then 20 s of audio go through paced at four times real time, which the engine (with
// a copying model, so that the model's threads do not compete with the measurement)
// keeps up with. Calls are split into steady blocks (served from stored stems) and fetch
// blocks (which take a new array of output from the engine); late blocks, if any,
// are counted. Wall time and the thread's CPU time are both reported.
void BM_ProcessBlock (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    constexpr double rate = 44100.0;
    std::vector<double> steady, fetch, steadyCpu;
    uint64_t late = 0;

    for (auto _ : state)
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (true);
        processor.prepareToPlay (rate, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        uint64_t position = 0;
        const auto latency = static_cast<uint64_t> (processor.getLatencySamples());
        while (position < latency + static_cast<uint64_t> (rate))
        {
            fillTones (buffer, rate, position);
            processor.processBlock (buffer, midi);
            position += static_cast<uint64_t> (blockSize);
        }

        processor.setNonRealtime (false);
        const auto blockTime = std::chrono::duration<double> (blockSize / rate / 4.0);
        auto next = std::chrono::steady_clock::now();
        const uint64_t end = position + static_cast<uint64_t> (20.0 * rate);
        while (position < end)
        {
            fillTones (buffer, rate, position);
            const auto before = processor.getRealtimeStats();
            const double cpuStart = threadCpuMicros();
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock (buffer, midi);
            const double micros = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
            const double cpuMicros = threadCpuMicros() - cpuStart;
            const auto& after = processor.getRealtimeStats();
            if (after.lateSamples != before.lateSamples || after.droppedSamples != before.droppedSamples)
                ++late;
            else if (after.fetches != before.fetches)
                fetch.push_back (micros);
            else
            {
                steady.push_back (micros);
                steadyCpu.push_back (cpuMicros);
            }
            position += static_cast<uint64_t> (blockSize);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
            std::this_thread::sleep_until (next);
        }
    }

    state.counters["steady_p50_us"] = percentile (steady, 0.5);
    state.counters["steady_p99_us"] = percentile (steady, 0.99);
    state.counters["steady_max_us"] = percentile (steady, 1.0);
    // Thread CPU time leaves out time the thread was not running (other processes on a
    // shared machine); the gap to wall time is preemption or waiting for a lock.
    state.counters["steady_cpu_p50_us"] = percentile (steadyCpu, 0.5);
    state.counters["steady_cpu_p99_us"] = percentile (steadyCpu, 0.99);
    state.counters["fetch_p50_us"] = percentile (fetch, 0.5);
    state.counters["fetch_p99_us"] = percentile (fetch, 0.99);
    state.counters["fetch_blocks"] = static_cast<double> (fetch.size());
    state.counters["steady_blocks"] = static_cast<double> (steady.size());
    state.counters["late_blocks"] = static_cast<double> (late);
}
BENCHMARK (BM_ProcessBlock)->Arg (64)->Arg (512)->Arg (4096)->Iterations (1)->Unit (benchmark::kMillisecond);

//==============================================================================
// Times every model run in process CPU (the runtime's own threads included) and lets
// the feeder wait for it to finish.
class MeteredInference : public IInference
{
public:
    explicit MeteredInference (std::shared_ptr<IInference> model) : inner (std::move (model)) {}

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        const double start = processCpuSeconds();
        const bool ok = inner->run (input, output, dims);
        const double used = processCpuSeconds() - start;
        {
            std::lock_guard lock (mutex);
            modelCpu += used;
            ++runs;
        }
        condition.notify_all();
        return ok;
    }

    bool waitForRuns (int count, std::chrono::seconds timeout)
    {
        std::unique_lock lock (mutex);
        return condition.wait_for (lock, timeout, [&] { return runs >= count; });
    }

    double cpu()
    {
        std::lock_guard lock (mutex);
        return modelCpu;
    }

private:
    std::shared_ptr<IInference> inner;
    std::mutex mutex;
    std::condition_variable condition;
    double modelCpu = 0.0;
    int runs = 0;
};

// The engine fed as in real time: 61,440 host samples (in 512-sample blocks) at a time,
// waiting while idle for the model runs that input completes (one per 61,440 samples
// at the model's 44.1 kHz), taking the output as the processor would. Process CPU per
// second of audio, split into the model run and everything else.
void BM_EngineCpuPerAudioSecond (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    const bool realModel = state.range (1) != 0;
    const int cycles = realModel ? 12 : 30;
    constexpr uint64_t cycleInput = 15 * 4096;
    constexpr uint64_t block = 512;
    constexpr double modelRate = 44100.0;

    std::vector<float> left (cycleInput), right (cycleInput);
    for (uint64_t i = 0; i < cycleInput; ++i)
    {
        left[i] = static_cast<float> (0.3 * std::sin (2.0 * M_PI * 220.0 * static_cast<double> (i) / rate));
        right[i] = static_cast<float> (0.3 * std::sin (2.0 * M_PI * 330.0 * static_cast<double> (i) / rate));
    }

    double total = 0.0, model = 0.0, audio = 0.0;
    for (auto _ : state)
    {
        std::shared_ptr<IInference> inner;
        if (realModel)
        {
            const auto bytes = unscrambleModel();
            inner = createInference (bytes.data(), bytes.size(), {});
        }
        else
        {
            inner = std::make_shared<CopyingInference>();
        }
        auto metered = std::make_shared<MeteredInference> (inner);
        InferenceFlow flow (FlowConfig {}, rate, metered);
        StemPair stems;

        const double start = processCpuSeconds();
        for (int cycle = 1; cycle <= cycles; ++cycle)
        {
            for (uint64_t i = 0; i < cycleInput; i += block)
                flow.sendData (left.data() + i, right.data() + i, block, std::chrono::nanoseconds::max());

            // The converter holds a few hundred samples back.
            const double modelSamples = static_cast<double> (cycle * cycleInput) * modelRate / rate - (rate == modelRate ? 0.0 : 1000.0);
            const auto completed = static_cast<int> (modelSamples / static_cast<double> (cycleInput));
            if (completed > 0 && ! metered->waitForRuns (completed, 60s))
            {
                state.SkipWithError ("no model run");
                return;
            }
            std::this_thread::sleep_for (5ms);   // the cycle's post-processing
            flow.retrieveData (1, std::chrono::nanoseconds::zero(), stems);
        }
        total += processCpuSeconds() - start;
        model += metered->cpu();
        audio += static_cast<double> (cycles * cycleInput) / rate;
    }

    state.counters["total_core_percent"] = 100.0 * total / audio;
    state.counters["model_core_percent"] = 100.0 * model / audio;
    state.counters["rest_core_percent"] = 100.0 * (total - model) / audio;
    state.counters["runs_per_audio_s"] = modelRate / static_cast<double> (cycleInput);
}
BENCHMARK (BM_EngineCpuPerAudioSecond)
    ->ArgsProduct ({ { 44100, 48000, 96000 }, { 0, 1 } })
    ->ArgNames ({ "rate", "real_model" })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond);

//==============================================================================
// Resident memory: one prepared instance with the real model, then each further one,
// each having processed two seconds past its latency.
void BM_InstanceMemory (benchmark::State& state)
{
    const int instances = static_cast<int> (state.range (0));
    for (auto _ : state)
    {
        const double before = residentMegabytes();
        std::vector<std::unique_ptr<AudioPluginAudioProcessor>> processors;
        std::vector<double> after;
        for (int i = 0; i < instances; ++i)
        {
            auto p = std::make_unique<AudioPluginAudioProcessor>();
            p->setNonRealtime (true);
            p->prepareToPlay (44100.0, 512);
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            const auto end = static_cast<uint64_t> (p->getLatencySamples()) + 2 * 44100;
            for (uint64_t position = 0; position < end; position += 512)
            {
                fillTones (buffer, 44100.0, position);
                p->processBlock (buffer, midi);
            }
            processors.push_back (std::move (p));
            after.push_back (residentMegabytes());
        }
        state.counters["first_instance_MB"] = after.front() - before;
        state.counters["per_extra_instance_MB"] = instances > 1 ? (after.back() - after.front()) / (instances - 1) : 0.0;
        state.counters["process_rss_MB"] = after.back();
    }
}
BENCHMARK (BM_InstanceMemory)->Arg (4)->Iterations (1)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
