#pragma once

#include "RealtimeLog.h"
#include "SignalTypes.h"
#include "StreamQueues.h"

#include <cstdint>

// The audio thread's way into the engine. Every call is wait-free: no lock, no
// allocation, no system call, no exception. It holds only the lock-free rings and
// flags it shares with the worker; the calls that wait are on OfflinePort.
class RealtimePort
{
public:
    explicit RealtimePort (StreamQueues& shared) noexcept : queues (shared) {}

    RealtimePort (const RealtimePort&) = delete;
    RealtimePort& operator= (const RealtimePort&) = delete;

    // Copies the 2 x n block into the input queue; returns false, queueing nothing, when
    // it does not fit now, can never fit, or the flow is stopping. The worker finds it
    // on its next look.
    bool sendData (const float* left, const float* right, uint64_t n) noexcept;

    // Copies up to n samples of one stem (vocalStem or instrumentalStem) into left and
    // right (right may be null), removes as many from both stems and returns the count.
    uint64_t retrieveData (int stem, float* left, float* right, uint64_t n) noexcept;

    // Copies up to n samples of both stems into rows (vocal left, right, instrumental
    // left, right), removes them and returns the count.
    uint64_t retrieveData (float* const* rows, uint64_t n) noexcept;

    // Removes up to n samples from both stems; returns the count.
    uint64_t discardData (uint64_t n) noexcept;

    // Starts a new stream. Input sent before is dropped, and output made from it is
    // never handed out; the worker restarts its pipeline as it was at construction.
    void requestReset() noexcept;

    // The worker has stopped for good because the model failed (or the worker itself
    // did): no output beyond what is queued will come.
    bool hasFailed() const noexcept;

    // Output samples queued per stem, made from input sent since the last reset.
    uint64_t outputAvailable() const noexcept;

    // Records of the audio thread, written out by the worker.
    RealtimeLog& realtimeLog() noexcept;

private:
    StreamQueues& queues;
};
