#pragma once

#include "FlowConfig.h"
#include "PostProcessor.h"
#include "PreProcessor.h"
#include "RealtimeLog.h"
#include "Resampler.h"
#include "SampleFifo.h"
#include "SampleRing.h"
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

// The separation engine: a worker thread turns the host-rate input into vocal and
// instrumental output (resample to the model rate, segment, model run, overlap-add,
// mixture minus vocals, resample back). Input and output pass through rings with one
// writer and one reader each, so the audio thread's side of them never locks, waits
// or allocates. Calls with a wait limit of zero are that real-time side; calls that
// may wait (offline rendering, tests) lock and use condition variables, and every
// such wait ends once the worker cannot produce what is waited for.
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

    // Copies the block into the input queue, waiting at most maxWait for room
    // (nanoseconds::max() = no limit). Returns false, queueing nothing, when there was
    // no room in time, the block can never fit, or the flow is stopping. With maxWait
    // zero it is wait-free: no lock, no allocation, no system call (audio thread).
    bool sendData (const float* left, const float* right, uint64_t n, std::chrono::nanoseconds maxWait);

    // Waits until at least count output samples exist (or the worker cannot make
    // them), then takes count columns of both stems, or everything queued when all is
    // set. Returns 2 x m for vocalStem or instrumentalStem, 2 x 2 x m for bothStems,
    // and an array without samples for other stems or when nothing could be taken.
    xt::xarray<float> retrieveData (uint64_t count, int stem, bool all);

    // Waits at most maxWait until at least count samples exist (or the worker cannot
    // make them); then takes everything queued into stems (2 x 2 x m, vocal first) and
    // returns true. Otherwise takes nothing and returns false.
    bool retrieveData (uint64_t count, std::chrono::nanoseconds maxWait, StemPair& stems);

    // Audio thread: copies up to n samples of one stem (vocalStem or instrumentalStem)
    // into left and right (right may be null), removes as many from both stems and
    // returns the count. Wait-free.
    uint64_t retrieveData (int stem, float* left, float* right, uint64_t n) noexcept;

    // Audio thread: copies up to n samples of both stems into rows (vocal left, right,
    // instrumental left, right), removes them and returns the count. Wait-free.
    uint64_t retrieveData (float* const* rows, uint64_t n) noexcept;

    // Audio thread: removes up to n samples from both stems; returns the count. Wait-free.
    uint64_t discardData (uint64_t n) noexcept;

    // Audio thread: starts a new stream. Input sent before is dropped, and output made
    // from it is never handed out; the worker restarts its pipeline as it was at
    // construction. Wait-free.
    void requestReset() noexcept;

    // The worker has stopped for good because the model failed (or the worker itself
    // did): no output beyond what is queued will come. Wait-free.
    bool hasFailed() const noexcept { return failed.load (std::memory_order_acquire); }

    // Offline: waits until at least count output samples are queued. Returns false
    // when that cannot happen: the flow has finished, or the worker is waiting for
    // input it has not been given. Counts beyond what the output queue can hold are
    // met by a queue the worker cannot add to.
    bool waitForData (uint64_t count);

    // Output samples queued per stem, made from input sent since the last reset. Wait-free.
    uint64_t outputAvailable() const noexcept { return freshOutput(); }

    // Memory the audio thread's calls touch: this object, the rings and the log queue.
    struct MemorySpan { const void* data; size_t bytes; };
    std::vector<MemorySpan> realtimeMemory() const;

    // Records of the audio thread, written out by the worker.
    RealtimeLog& realtimeLog() noexcept { return audioLog; }

    uint64_t inputCapacity() const noexcept   { return inputRing.capacity(); }
    uint64_t outputCapacity() const noexcept  { return outputRing.capacity(); }
    uint64_t modelCapacity() const noexcept   { return modelFifo.capacity(); }
    bool hasFinished() const noexcept         { return finished.load(); }

private:
    // The pre- and post-processor get copies of one analysis/synthesis window.
    InferenceFlow (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference,
                   const std::vector<float>& window);

    // Host samples the worker waits for before its first cycle.
    uint64_t cycleThreshold() const noexcept { return 15 * config.fftSize; }
    uint64_t firstCycleInput() const noexcept;

    void workFunction();
    void waitForInput();
    Signal takeInput();
    void appendToModelFifo (Signal modelRate, bool inputDone);
    uint64_t postProcessData (const Signal& modelOutput, const Signal& segment);
    bool queueOutput (const Signal& vocal, const Signal& instrumental, uint64_t columns);
    bool waitForOutput (uint64_t count, std::chrono::nanoseconds maxWait);
    void takeEverything (StemPair& stems);
    void setStarved (bool isStarved);
    void markFinished();

    // Reset handshake: the audio thread asks (generation, input mark); the worker
    // restarts and answers (servedGeneration, outputStart).
    bool resetPending() const noexcept;
    void restartPipeline (uint64_t request);
    uint64_t freshOutput() const noexcept;
    void skipStaleOutput() noexcept;

    FlowConfig config;
    double hostSampleRate;

    // Used only by calls that may wait, and by the worker; the real-time side never
    // touches them. The worker also wakes on its own every pollInterval, because the
    // real-time side never notifies it.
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

    SampleRing inputRing;                   // written by the audio thread, read by the worker
    SampleRing outputRing;                  // rows: vocal left, right, instrumental left, right; written by the worker
    std::atomic<uint64_t> inputWanted;      // written by the worker: host samples that complete its next segment
    std::atomic<bool> starved { false };    // written by the worker: waiting for input it has not got
    std::atomic<bool> failed { false };     // written by the worker: stopped for good
    // Written by the audio thread: the input ring's count at the last reset, shifted
    // above a 16-bit reset generation, so that the worker reads both at once.
    std::atomic<uint64_t> resetRequest { 0 };
    std::atomic<uint64_t> servedGeneration { 0 };   // written by the worker once restarted
    std::atomic<uint64_t> outputStart { 0 };        // output ring count where fresh output begins
    RealtimeLog audioLog;

    // Worker-only state.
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
