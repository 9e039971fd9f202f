#pragma once

#include "FlowConfig.h"
#include "OfflinePort.h"
#include "QueueConditions.h"
#include "RealtimePort.h"
#include "SeparationWorker.h"
#include "SignalTypes.h"
#include "StreamQueues.h"

#include <IInference.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The separation engine, assembled: the queues it shares between threads, the worker
// that turns host-rate input into vocal and instrumental output, and the two ports
// callers reach it through. Which port a caller holds says whether its calls may wait:
// RealtimePort never does (the audio thread), OfflinePort does (offline rendering,
// tests, benchmarks).
class InferenceFlow
{
public:
    InferenceFlow (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference);

    InferenceFlow (const InferenceFlow&) = delete;
    InferenceFlow& operator= (const InferenceFlow&) = delete;

    RealtimePort& realtimePort() noexcept { return realtime; }
    OfflinePort& offlinePort() noexcept { return offline; }

    // Delay from input to output, in host samples.
    uint64_t getLatency() const noexcept { return worker.getLatency(); }

    // Memory the real-time port's calls touch: this object (the ports and the shared
    // queues live in it), the rings and the log queue.
    struct MemorySpan { const void* data; size_t bytes; };
    std::vector<MemorySpan> realtimeMemory() const;

    uint64_t inputCapacity() const noexcept   { return queues.inputRing.capacity(); }
    uint64_t outputCapacity() const noexcept  { return queues.outputRing.capacity(); }
    uint64_t modelCapacity() const noexcept   { return worker.modelCapacity(); }
    bool hasFinished() const noexcept         { return queues.finished.load(); }

private:
    StreamQueues queues;
    QueueConditions conditions;
    RealtimePort realtime;
    OfflinePort offline;

    // Last: its thread starts once everything it shares exists, and is stopped and
    // joined before any of it goes.
    SeparationWorker worker;
};
