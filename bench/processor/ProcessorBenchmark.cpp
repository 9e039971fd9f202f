// What the plug-in costs: processBlock per call on the audio thread (and whether a
// paced real-time run plays silence), the engine's CPU
// per second of audio split into the model run and everything else, and the memory of
// one instance and of each further one.

#include "AllocationCounter.h"
#include "IInference.h"
#include "InferenceDoubles.h"
#include "InferenceFlow.h"
#include "ModelImage.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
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
// Minutes of audio per processBlock run (PARTIVA_BENCH_MINUTES, default 10) and how
// many times faster than real time the host's blocks come (PARTIVA_BENCH_SPEED,
// default 8): fast enough to finish, slow enough for the engine to keep up, so that
// the blocks are the ones a host sees. PARTIVA_BENCH_SERIES names a folder that gets
// every call's wall and CPU time.
double settingFromEnvironment (const char* name, double fallback)
{
    const char* text = std::getenv (name);
    return text != nullptr && std::atof (text) > 0.0 ? std::atof (text) : fallback;
}

// Keeps the other core busy for as long as it lives.
class BusyCore
{
public:
    explicit BusyCore (bool on)
    {
        if (on)
            spinner = std::thread ([this]
            {
                volatile double x = 1.0;
                while (! stop.load (std::memory_order_relaxed))
                    x = x * 1.0000001 + 1e-9;
            });
    }
    ~BusyCore()
    {
        stop = true;
        if (spinner.joinable())
            spinner.join();
    }

private:
    std::atomic<bool> stop { false };
    std::thread spinner;
};

// Per-call figures of a paced stream of blocks: wall time, the thread's CPU time, heap
// allocations, and the page faults and context switches that fell inside a call (read
// from the thread's rusage around each call, outside the timed window).
class BlockMeter
{
public:
    BlockMeter (double blockSeconds, uint64_t blocks) : blockMicros (1.0e6 * blockSeconds)
    {
        wall.reserve (blocks);
        cpu.reserve (blocks);
    }

    template <typename Call>
    double measure (Call&& call)
    {
        rusage before {}, after {};
        getrusage (RUSAGE_THREAD, &before);
        const auto allocationsBefore = audioThreadAllocations.load();
        const double cpuStart = threadCpuMicros();
        const auto callStart = std::chrono::steady_clock::now();
        countThisThread = true;
        call();
        countThisThread = false;
        const auto callEnd = std::chrono::steady_clock::now();
        const double cpuMicros = threadCpuMicros() - cpuStart;
        getrusage (RUSAGE_THREAD, &after);
        const double micros = std::chrono::duration<double, std::micro> (callEnd - callStart).count();

        allocations += audioThreadAllocations.load() - allocationsBefore;
        pageFaults += static_cast<uint64_t> ((after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt));
        voluntarySwitches += static_cast<uint64_t> (after.ru_nvcsw - before.ru_nvcsw);
        involuntarySwitches += static_cast<uint64_t> (after.ru_nivcsw - before.ru_nivcsw);
        wall.push_back (static_cast<float> (micros));
        cpu.push_back (static_cast<float> (cpuMicros));
        // The thread's CPU clock is read just outside the call (each reading is a system
        // call), and on this virtual machine a reading now and then exceeds the call's
        // wall time by milliseconds: time spent around the call, not in it. The call
        // cannot have used more CPU than its wall time, so min (CPU, wall) bounds it.
        const double bounded = std::min (cpuMicros, micros);
        wallSum += micros;
        maxBoundedCpu = std::max (maxBoundedCpu, bounded);
        overBudget += bounded > 0.2 * blockMicros ? 1 : 0;
        return bounded;
    }

    void report (benchmark::State& state, const std::string& prefix = {}) const
    {
        auto& counters = state.counters;
        const auto set = [&] (const char* name, double value) { counters[prefix + name] = value; };
        std::vector<double> w (wall.begin(), wall.end());
        std::vector<double> c (cpu.begin(), cpu.end());
        set ("wall_p50_us", percentile (w, 0.5));
        set ("wall_p99_us", percentile (w, 0.99));
        set ("wall_p999_us", percentile (w, 0.999));
        set ("wall_max_us", percentile (w, 1.0));
        set ("cpu_p99_us", percentile (c, 0.99));
        set ("cpu_p999_us", percentile (c, 0.999));
        set ("cpu_max_us", percentile (c, 1.0));
        set ("cpu_bounded_max_us", maxBoundedCpu);
        set ("cpu_bounded_max_percent_of_block", 100.0 * maxBoundedCpu / blockMicros);
        set ("blocks_over_20_percent_cpu", static_cast<double> (overBudget));
        set ("blocks", static_cast<double> (w.size()));
        set ("wall_mean_us", w.empty() ? 0.0 : wallSum / static_cast<double> (w.size()));
        set ("allocations", static_cast<double> (allocations));
        set ("page_faults_in_calls", static_cast<double> (pageFaults));
        set ("voluntary_switches_in_calls", static_cast<double> (voluntarySwitches));
        set ("involuntary_switches_in_calls", static_cast<double> (involuntarySwitches));
    }

    // Every call's wall time and CPU time bounded by it, in order, as raw 32-bit floats
    // (<stem>.wall.f32, <stem>.cpu.f32): where in a run the slow calls fall, and which
    // of them come back in every run of the same blocks.
    void writeSeries (const std::string& stem) const
    {
        std::vector<float> bounded (cpu.size());
        std::transform (cpu.begin(), cpu.end(), wall.begin(), bounded.begin(), [] (float c, float w) { return std::min (c, w); });
        const auto write = [] (const std::string& path, const std::vector<float>& values)
        {
            std::ofstream out (path, std::ios::binary);
            out.write (reinterpret_cast<const char*> (values.data()), static_cast<std::streamsize> (values.size() * sizeof (float)));
        };
        write (stem + ".wall.f32", wall);
        write (stem + ".cpu.f32", bounded);
    }

private:
    const double blockMicros;
    std::vector<float> wall, cpu;
    double maxBoundedCpu = 0.0;
    double wallSum = 0.0;
    uint64_t overBudget = 0, allocations = 0, pageFaults = 0, voluntarySwitches = 0, involuntarySwitches = 0;
};

// Hands blocks over at the given multiple of real time; sleeps only when a millisecond
// or more ahead, because finer sleeps overshoot.
class BlockPacer
{
public:
    BlockPacer (double blockSeconds, double speed)
        : period (std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (blockSeconds / speed)))
    {
    }

    void waitForBlock (uint64_t block)
    {
        const auto due = start + period * static_cast<int64_t> (block + 1);
        if (due - std::chrono::steady_clock::now() > 1ms)
            std::this_thread::sleep_until (due);
    }

private:
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration period;
};

struct PacedRun
{
    int blockSize;
    double rate;
    bool busy;
    double seconds;
    double speed;
    uint64_t blocks;

    explicit PacedRun (const benchmark::State& state)
        : blockSize (static_cast<int> (state.range (0))),
          rate (static_cast<double> (state.range (1))),
          busy (state.range (2) != 0),
          seconds (60.0 * settingFromEnvironment ("PARTIVA_BENCH_MINUTES", 10.0)),
          speed (settingFromEnvironment ("PARTIVA_BENCH_SPEED", 8.0)),
          blocks (static_cast<uint64_t> (seconds * rate) / static_cast<uint64_t> (blockSize))
    {
    }

    double blockSeconds() const { return blockSize / rate; }
};

// processBlock per call in real-time mode, every block counted: those in which new
// engine output has arrived, late ones (silence) and all others. The latency is primed
// offline (fast); then the given minutes of audio go through paced at the given speed.
// Wall time shows preemption on a shared machine too; the thread's CPU time is what
// the call itself cost, plus whatever the machine charges to a running thread (on a
// virtual machine that includes the moments the hypervisor runs something else).
// To tell the two apart, each block is followed by a floor call that only spins for
// as long as the plug-in's calls have taken on average, measured the same way: the
// same exposure at the same moments, so its blocks over the budget are the machine's.
void BM_ProcessBlock (benchmark::State& state)
{
    const PacedRun run (state);
    BlockMeter meter (run.blockSeconds(), run.blocks);
    BlockMeter machineFloor (run.blockSeconds(), run.blocks);
    double callMicrosSum = 0.0;
    double maxNewOutputCpu = 0.0;
    uint64_t newOutput = 0, late = 0;

    for (auto _ : state)
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (true);
        processor.prepareToPlay (run.rate, run.blockSize);
        juce::AudioBuffer<float> buffer (2, run.blockSize);
        juce::MidiBuffer midi;
        uint64_t position = 0;
        const auto latency = static_cast<uint64_t> (processor.getLatencySamples());
        while (position < latency + static_cast<uint64_t> (run.rate))
        {
            fillTones (buffer, run.rate, position);
            processor.processBlock (buffer, midi);
            position += static_cast<uint64_t> (run.blockSize);
        }

        processor.setNonRealtime (false);
        const BusyCore otherCore (run.busy);
        BlockPacer pacer (run.blockSeconds(), run.speed);
        for (uint64_t block = 0; block < run.blocks; ++block)
        {
            fillTones (buffer, run.rate, position);
            const auto before = processor.getRealtimeStats();
            const double cpuMicros = meter.measure ([&] { processor.processBlock (buffer, midi); });
            const auto after = processor.getRealtimeStats();
            callMicrosSum += cpuMicros;
            const auto spin = std::chrono::duration<double, std::micro> (callMicrosSum / static_cast<double> (block + 1));
            machineFloor.measure ([spin]
            {
                const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration> (spin);
                while (std::chrono::steady_clock::now() < end) {}
            });
            late += after.lateSamples != before.lateSamples || after.droppedSamples != before.droppedSamples ? 1 : 0;
            if (after.newOutputBlocks != before.newOutputBlocks)
            {
                ++newOutput;
                maxNewOutputCpu = std::max (maxNewOutputCpu, cpuMicros);
            }
            position += static_cast<uint64_t> (run.blockSize);
            pacer.waitForBlock (block);
        }
    }

    meter.report (state);
    machineFloor.report (state, "floor_");
    if (const char* directory = std::getenv ("PARTIVA_BENCH_SERIES"))
    {
        const auto name = std::string (directory) + "/" + std::to_string (run.blockSize) + "_" + std::to_string (static_cast<int> (run.rate))
                        + "_" + std::to_string (run.busy ? 1 : 0);
        meter.writeSeries (name);
        machineFloor.writeSeries (name + "_floor");
    }
    state.counters["new_output_blocks"] = static_cast<double> (newOutput);
    state.counters["new_output_cpu_bounded_max_us"] = maxNewOutputCpu;
    state.counters["late_blocks"] = static_cast<double> (late);
}
BENCHMARK (BM_ProcessBlock)
    ->ArgsProduct ({ { 32, 64, 512, 4096 }, { 44100, 96000 }, { 0, 1 } })
    ->ArgNames ({ "block", "rate", "busy" })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond);

//==============================================================================
// A host in real time with the default model: blocks of 64 samples at 48 kHz, each
// handed over when it is due, for PARTIVA_BENCH_MINUTES of audio (default 10), with
// the other core kept busy. Counts the blocks that carried silence after priming.
void BM_RealtimePaced (benchmark::State& state)
{
    constexpr int blockSize = 64;
    constexpr double rate = 48000.0;
    const bool busy = state.range (0) != 0;
    const double minutes = settingFromEnvironment ("PARTIVA_BENCH_MINUTES", 10.0);

    uint64_t silentBlocks = 0, lateSamples = 0, droppedSamples = 0, blocks = 0, overruns = 0;
    double maxWall = 0.0;
    for (auto _ : state)
    {
        AudioPluginAudioProcessor processor;
        processor.setNonRealtime (false);
        processor.prepareToPlay (rate, blockSize);
        if (! processor.hasEngine())
        {
            state.SkipWithError ("no engine");
            return;
        }
        const auto latency = static_cast<uint64_t> (processor.getLatencySamples());
        const BusyCore otherCore (busy);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto total = latency + static_cast<uint64_t> (minutes * 60.0 * rate);
        const auto blockTime = std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (blockSize / rate));
        auto due = std::chrono::steady_clock::now();
        for (uint64_t position = 0; position < total; position += blockSize)
        {
            fillTones (buffer, rate, position);
            const auto before = processor.getRealtimeStats();
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock (buffer, midi);
            const auto end = std::chrono::steady_clock::now();
            maxWall = std::max (maxWall, std::chrono::duration<double, std::micro> (end - start).count());
            overruns += end - start > blockTime ? 1 : 0;
            ++blocks;

            // Silence is played only for late output or for input left out.
            const auto after = processor.getRealtimeStats();
            silentBlocks += after.lateSamples != before.lateSamples || after.gapSamples != before.gapSamples ? 1 : 0;
            due += blockTime;
            std::this_thread::sleep_until (due);
        }
        const auto stats = processor.getRealtimeStats();
        lateSamples = stats.lateSamples;
        droppedSamples = stats.droppedSamples;
    }
    state.counters["blocks"] = static_cast<double> (blocks);
    state.counters["blocks_with_silence_after_priming"] = static_cast<double> (silentBlocks);
    state.counters["late_samples"] = static_cast<double> (lateSamples);
    state.counters["dropped_samples"] = static_cast<double> (droppedSamples);
    state.counters["wall_max_us"] = maxWall;
    state.counters["blocks_over_their_duration"] = static_cast<double> (overruns);
}
BENCHMARK (BM_RealtimePaced)->Arg (0)->Arg (1)->ArgName ("busy")->Iterations (1)->Unit (benchmark::kMillisecond);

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
                flow.offlinePort().sendData (left.data() + i, right.data() + i, block, std::chrono::nanoseconds::max());

            // The converter holds a few hundred samples back.
            const double modelSamples = static_cast<double> (cycle * cycleInput) * modelRate / rate - (rate == modelRate ? 0.0 : 1000.0);
            const auto completed = static_cast<int> (modelSamples / static_cast<double> (cycleInput));
            if (completed > 0 && ! metered->waitForRuns (completed, 60s))
            {
                state.SkipWithError ("no model run");
                return;
            }
            std::this_thread::sleep_for (5ms);   // the cycle's post-processing
            flow.offlinePort().retrieveData (1, std::chrono::nanoseconds::zero(), stems);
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
