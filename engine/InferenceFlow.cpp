/*
 * Wires the engine together: the worker's static functions size the queues, and both ports and the
 * worker then share that one set.
 */
#include "InferenceFlow.h"

InferenceFlow::InferenceFlow (const FlowConfig& config, double hostSampleRate, std::shared_ptr<IInference> inference)
    : queues (SeparationWorker::inputQueueSize (config, hostSampleRate), SeparationWorker::outputQueueSize (hostSampleRate),
              SeparationWorker::firstCycleInput (config, hostSampleRate)),
      realtime (queues),
      offline (queues, conditions, SeparationWorker::largestOutputBlock (config, hostSampleRate)),
      worker (config, hostSampleRate, std::move (inference), queues, conditions)
{
}

std::vector<InferenceFlow::MemorySpan> InferenceFlow::realtimeMemory() const
{
    // The rings and the log keep their contents in separate storage that sizeof does not count, so
    // each is listed beside the object.
    return { { this, sizeof (*this) },
             { queues.inputRing.storage(), queues.inputRing.storageBytes() },
             { queues.outputRing.storage(), queues.outputRing.storageBytes() },
             { queues.audioLog.storage(), queues.audioLog.storageBytes() } };
}
