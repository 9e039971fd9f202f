#pragma once

#include "RealtimeLog.h"
#include "SampleRing.h"

#include <atomic>
#include <cstdint>

// What the audio thread, the worker and offline callers share without locks: the input
// and output rings (one writer and one reader each), the flags the worker publishes and
// the reset handshake. Nothing here waits; the locks and condition variables of the
// calls that may wait are kept apart, in QueueConditions.
struct StreamQueues
{
    StreamQueues (uint64_t inputCapacity, uint64_t outputCapacity, uint64_t firstInputWanted);

    StreamQueues (const StreamQueues&) = delete;
    StreamQueues& operator= (const StreamQueues&) = delete;

    // Reset handshake: the audio thread asks (generation, input mark); the worker
    // restarts and answers (servedGeneration, outputStart). Until it has, the reading
    // side sees no output, and afterwards it skips whatever lies before outputStart.
    void requestReset() noexcept;
    bool restartAnswered() const noexcept;
    static uint64_t generationOf (uint64_t request) noexcept;
    static uint64_t inputMarkOf (uint64_t request) noexcept;

    // Output samples per stem made from input sent since the last reset.
    uint64_t freshOutput() const noexcept;
    // Reading side: drops output that belongs to the stream before the last reset.
    void skipStaleOutput() noexcept;

    SampleRing inputRing;                   // written by the audio thread, read by the worker
    SampleRing outputRing;                  // rows: vocal left, right, instrumental left, right; written by the worker
    std::atomic<uint64_t> inputWanted;      // written by the worker: host samples that complete its next segment
    std::atomic<bool> starved { false };    // written by the worker: waiting for input it has not got
    std::atomic<bool> failed { false };     // written by the worker: stopped for good
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> finished { false };
    // Written by the audio thread: the input ring's count at the last reset, shifted
    // above a 16-bit reset generation, so that the worker reads both at once.
    std::atomic<uint64_t> resetRequest { 0 };
    std::atomic<uint64_t> servedGeneration { 0 };   // written by the worker once restarted
    std::atomic<uint64_t> outputStart { 0 };        // output ring count where fresh output begins
    RealtimeLog audioLog;                           // records of the audio thread, written out by the worker
};
