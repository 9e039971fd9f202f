// Stands in for the bundled ONNX Runtime: passes everything to the real one, which sits
// beside it as libonnxruntime_real.so, but holds each call that creates or releases the
// environment, registers an allocator in it, or creates or releases a session a little
// longer, and counts those calls that overlap another in time. The runtime does not
// guard the environment's allocator list those calls share, so none may overlap.
#include "RealRuntime.h"

#include <onnxruntime_c_api.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
OrtApi table {};
const OrtApi* realApi = nullptr;
const OrtApiBase* real = nullptr;
std::atomic<int> inside { 0 };
std::atomic<int> overlaps { 0 };
std::atomic<int> watched { 0 };

// Marks one watched call, held long enough that a call made on another thread meanwhile
// is seen.
struct Watch
{
    Watch()
    {
        watched.fetch_add (1);
        if (inside.fetch_add (1) > 0)
            overlaps.fetch_add (1);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    ~Watch()
    {
        if (inside.load() > 1)
            overlaps.fetch_add (1);
        inside.fetch_sub (1);
    }
};

OrtStatus* ORT_API_CALL createEnv (OrtLoggingLevel level, const char* id, OrtEnv** out) NO_EXCEPTION
{
    Watch watch;
    return realApi->CreateEnv (level, id, out);
}

void ORT_API_CALL releaseEnv (OrtEnv* env) NO_EXCEPTION
{
    Watch watch;
    realApi->ReleaseEnv (env);
}

OrtStatus* ORT_API_CALL createAndRegisterAllocator (OrtEnv* env, const OrtMemoryInfo* info, const OrtArenaCfg* config) NO_EXCEPTION
{
    Watch watch;
    return realApi->CreateAndRegisterAllocator (env, info, config);
}

OrtStatus* ORT_API_CALL createSessionFromArray (const OrtEnv* env, const void* data, size_t size, const OrtSessionOptions* options,
                                                OrtSession** out) NO_EXCEPTION
{
    Watch watch;
    return realApi->CreateSessionFromArray (env, data, size, options, out);
}

void ORT_API_CALL releaseSession (OrtSession* session) NO_EXCEPTION
{
    Watch watch;
    realApi->ReleaseSession (session);
}

const OrtApi* ORT_API_CALL watchingTable (uint32_t version) NO_EXCEPTION
{
    realApi = real != nullptr ? real->GetApi (version) : nullptr;
    if (realApi == nullptr)
        return nullptr;
    table = *realApi;
    table.CreateEnv = createEnv;
    table.ReleaseEnv = releaseEnv;
    table.CreateAndRegisterAllocator = createAndRegisterAllocator;
    table.CreateSessionFromArray = createSessionFromArray;
    table.ReleaseSession = releaseSession;
    return &table;
}

const char* ORT_API_CALL version() NO_EXCEPTION { return real != nullptr ? real->GetVersionString() : "none"; }
const OrtApiBase base { &watchingTable, &version };
} // namespace

extern "C" __attribute__ ((visibility ("default"))) const OrtApiBase* ORT_API_CALL OrtGetApiBase() NO_EXCEPTION
{
    if (real == nullptr)
        real = loadRealRuntimeBeside (reinterpret_cast<void*> (&watchingTable));
    return &base;
}

// Watched calls so far, and how many of them overlapped another.
extern "C" __attribute__ ((visibility ("default"))) int watchedRuntimeCalls() { return watched.load(); }
extern "C" __attribute__ ((visibility ("default"))) int overlappingRuntimeCalls() { return overlaps.load(); }
