#pragma once

#include "FlowConfig.h"
#include "PostProcessor.h"
#include "PreProcessor.h"
#include "QueueConditions.h"
#include "Resampler.h"
#include "SampleFifo.h"
#include "SignalTypes.h"
#include "StreamQueues.h"

#include <IInference.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// The engine's worker thread and everything only it touches. It takes the host-rate
// input from the shared input ring, resamples it to the model rate, cuts segments,
// runs the model, overlap-adds, makes the instrumental as mixture minus vocals,
// resamples both stems back and appends them to the output ring. It answers reset
// requests by restarting its pipeline, and writes out the audio thread's log records.
class SeparationWorker
{
public:
    // Starts the thread; the queues and conditions must outlive this object.
    SeparationWorker (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference,
                      StreamQueues& queues, QueueConditions& conditions);
    // Stops the thread, waiting for a model run in progress.
    ~SeparationWorker();

    SeparationWorker (const SeparationWorker&) = delete;
    SeparationWorker& operator= (const SeparationWorker&) = delete;

    // Sizes of the shared queues, known before a worker exists.
    static uint64_t inputQueueSize (const FlowConfig& config, double hostSampleRate) noexcept;
    static uint64_t outputQueueSize (double hostSampleRate) noexcept;
    // Host samples the worker waits for before its first cycle.
    static uint64_t firstCycleInput (const FlowConfig& config, double hostSampleRate) noexcept;
    // The most output samples per stem the worker appends at once.
    static uint64_t largestOutputBlock (const FlowConfig& config, double hostSampleRate) noexcept;

    // Delay from input to output, in host samples.
    uint64_t getLatency() const noexcept;

    uint64_t modelCapacity() const noexcept { return modelFifo.capacity(); }

private:
    // The pre- and post-processor get copies of one analysis/synthesis window.
    SeparationWorker (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference,
                      StreamQueues& queues, QueueConditions& conditions, const std::vector<float>& window);

    // Model-rate samples the first cycle takes in (the lead-in makes up the rest of its
    // segment); later cycles take as many new ones.
    static uint64_t cycleThreshold (const FlowConfig& config) noexcept { return 15 * config.fftSize; }

    void workFunction();
    void waitForInput();
    Signal takeInput();
    void appendToModelFifo (Signal modelRate, bool inputDone);
    uint64_t postProcessData (const Signal& modelOutput, const Signal& segment);
    bool queueOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns);
    void setStarved (bool isStarved);
    void markFinished();

    bool resetPending() const noexcept;
    void restartPipeline (uint64_t request);

    FlowConfig config;
    double hostSampleRate;
    StreamQueues& queues;
    QueueConditions& conditions;

    Resampler inputResampler;
    Resampler vocalResampler;
    Resampler instrumentalResampler;
    std::unique_ptr<PreProcessor> preProcessor;
    std::unique_ptr<PostProcessor> postProcessor;

    // Read by getLatency on other threads while the pre-processor changes it.
    std::atomic<uint64_t> currentSegmentLength;

    uint64_t handledGeneration = 0;
    SampleFifo modelFifo;
    bool padFirstChunk = true;
    Signal leadInSource;   // the stream's first samples, until there are enough to mirror
    bool firstSegment = true;
    Signal vocalBlock, instrumentalBlock;
    SignalD hop;

    // Started last, once every member it uses exists.
    std::thread worker;
};
