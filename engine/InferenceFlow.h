#pragma once

#include "FlowConfig.h"
#include "PostProcessor.h"
#include "PreProcessor.h"
#include "Resampler.h"
#include "SampleFifo.h"
#include "SignalTypes.h"

#include <IInference.h>

#include <xtensor/xarray.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Which stem(s) retrieveData hands back.
enum OutputStem : int
{
    vocalStem = 0,
    instrumentalStem = 1,
    bothStems = 2
};

// The separation engine: a worker thread turns the host-rate input queue into
// vocal and instrumental output queues (resample to the model rate, segment, model
// run, overlap-add, mixture minus vocals, resample back). The audio thread only
// copies blocks in and out.
class InferenceFlow
{
public:
    InferenceFlow (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference);
    ~InferenceFlow();

    InferenceFlow (const InferenceFlow&) = delete;
    InferenceFlow& operator= (const InferenceFlow&) = delete;

    // Delay from input to output, in host samples.
    uint64_t getLatency() const noexcept;

    // Appends a 2 x n block, waiting as long as the input queue lacks room.
    void sendData (Signal block);

    // Real-time form: copies the block into the input queue without allocating,
    // waiting at most maxWait for room (nanoseconds::max() = no limit). Returns false,
    // queueing nothing, when there was no room in time, the block can never fit, or
    // the flow is stopping.
    bool sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait);

    // Waits until at least count output samples exist (or the flow finished), then
    // takes count columns of both queues, or everything queued when all is set.
    // Returns 2 x m for vocalStem or instrumentalStem, 2 x 2 x m for bothStems, and an
    // array without samples for other stems or once finished and drained.
    xt::xarray<float> retrieveData (uint64_t count, int stem, bool all);

    // Real-time form: waits at most maxWait until at least count samples exist (or the
    // flow finished); then takes everything queued into stems (2 x 2 x m, vocal first)
    // and returns true. Otherwise takes nothing and returns false. m < count only once
    // the flow has finished.
    bool retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems);

    // Output samples queued per stem.
    uint64_t outputAvailable();

    uint64_t inputCapacity() const noexcept   { return inputFifo.capacity(); }
    uint64_t outputCapacity() const noexcept  { return vocalFifo.capacity(); }
    uint64_t modelCapacity() const noexcept   { return modelFifo.capacity(); }
    bool hasFinished() const noexcept         { return finished.load(); }

private:
    // The pre- and post-processor get copies of one analysis/synthesis window.
    InferenceFlow (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference,
                   const std::vector<float>& window);

    // Host samples the worker waits for before its first cycle.
    uint64_t cycleThreshold() const noexcept { return 15 * config.fftSize; }

    void workFunction();
    void runCycle();
    void appendToModelFifo (Signal modelRate);
    uint64_t postProcessData (const Signal& modelOutput, const Signal& segment);
    bool appendOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns);
    bool takeOutput (uint64_t count, bool all, std::chrono::nanoseconds maxWait, StemPair& stems);
    void markFinished();

    FlowConfig config;
    double hostSampleRate;

    std::mutex inputMutex, outputMutex;
    std::condition_variable inputCondition, outputCondition;
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> finished { false };

    Resampler inputResampler;
    Resampler vocalResampler;
    Resampler instrumentalResampler;
    std::unique_ptr<PreProcessor> preProcessor;
    std::unique_ptr<PostProcessor> postProcessor;

    // Read by getLatency on other threads while the worker's pre-processor changes it.
    std::atomic<uint64_t> currentSegmentLength;

    SampleFifo inputFifo;          // guarded by inputMutex
    uint64_t inputWanted;          // guarded by inputMutex: host samples that complete the next segment
    SampleFifo vocalFifo;          // guarded by outputMutex
    SampleFifo instrumentalFifo;   // guarded by outputMutex

    // Worker-only state.
    SampleFifo modelFifo;
    bool padFirstChunk = true;
    bool firstSegment = true;
    Signal vocalBlock, instrumentalBlock;
    SignalD hop;

    // Started last, once every member it uses exists.
    std::thread worker;
};
