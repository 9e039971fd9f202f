#pragma once

#include <condition_variable>
#include <mutex>

// The locks and condition variables of the calls that may wait (OfflinePort) and of
// the worker. Kept out of StreamQueues so that the real-time port, which holds only
// StreamQueues, has no lock or condition variable within reach. The real-time side
// never notifies, so the worker also looks at the rings on its own now and then.
struct QueueConditions
{
    std::mutex inputMutex, outputMutex;
    std::condition_variable inputCondition, outputCondition;
};
