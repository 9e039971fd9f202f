// Instances prepared at once on several threads, as hosts that activate plug-ins in
// parallel do, through the real runtime behind a stand-in (WatchingRuntime.cpp) that
// counts environment and session calls overlapping in time.

#include "IInference.h"
#include "ModelImage.h"
#include "RuntimeLibrary.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace
{
constexpr std::array<int64_t, 4> modelDims { 1, 4, 256, 2048 };
constexpr size_t modelElements = 1 * 4 * 256 * 2048;

// A function of the stand-in runtime the plug-in code loaded.
int runtimeCount (const char* name)
{
    void* library = dlopen (PARTIVA_WATCHED_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
    auto* count = library != nullptr ? reinterpret_cast<int (*)()> (dlsym (library, name)) : nullptr;
    const int result = count != nullptr ? count() : -1;
    if (library != nullptr)
        dlclose (library);
    return result;
}

// How many CPU arenas the process-wide environment holds, found by taking them out of it
// one by one (the instances alive keep theirs). Nothing alive must hold the environment
// but these instances.
int registeredArenas()
{
    const OrtApi& api = pluginRuntime().api();
    OrtEnv* env = nullptr;
    OrtMemoryInfo* info = nullptr;
    if (OrtStatus* s = api.CreateEnv (ORT_LOGGING_LEVEL_WARNING, "", &env))
        return api.ReleaseStatus (s), -1;
    if (OrtStatus* s = api.CreateCpuMemoryInfo (OrtArenaAllocator, OrtMemTypeDefault, &info))
        return api.ReleaseStatus (s), api.ReleaseEnv (env), -1;
    int arenas = 0;
    for (; arenas < 100; ++arenas)
    {
        OrtStatus* status = api.UnregisterAllocator (env, info);
        if (status != nullptr)
        {
            api.ReleaseStatus (status);
            break;
        }
    }
    api.ReleaseMemoryInfo (info);
    api.ReleaseEnv (env);
    return arenas;
}
} // namespace

// Round after round, from a fresh environment (no instance alive before it), several
// instances are prepared at once on several threads: each gives what an instance made
// alone gives, the environment holds one shared arena, and no environment or session
// call of one instance overlaps another's.
TEST (InferenceConcurrency, InstancesPreparedAtOnceOnSeveralThreadsGetWhatEachWouldAlone)
{
    const auto model = unscrambleModel();
    std::vector<float> input (modelElements);
    for (size_t k = 0; k < modelElements; ++k)
        input[k] = static_cast<float> ((k * 7) % 1013) * 0.01f;

    std::vector<float> alone (modelElements, 0.0f);
    {
        const auto session = createInference (model.data(), model.size(), "CPUExecutionProvider");
        ASSERT_TRUE (session->run (input.data(), alone.data(), modelDims));
    }
    ASSERT_GT (runtimeCount ("watchedRuntimeCalls"), 0) << "the stand-in runtime is not the one loaded";

    constexpr int instances = 4, rounds = 5;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        std::vector<std::shared_ptr<IInference>> made (instances);
        std::vector<std::string> errors (instances);
        std::atomic<int> ready { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < instances; ++i)
            threads.emplace_back ([&, i] {
                ready.fetch_add (1);
                while (ready.load() < instances)
                    std::this_thread::yield();
                try
                {
                    made[i] = createInference (model.data(), model.size(), "CPUExecutionProvider");
                }
                catch (const std::exception& e)
                {
                    errors[i] = e.what();
                }
            });
        for (auto& t : threads)
            t.join();

        for (int i = 0; i < instances; ++i)
        {
            ASSERT_NE (made[i], nullptr) << "instance " << i << ": " << errors[i];
            std::vector<float> output (modelElements, 0.0f);
            ASSERT_TRUE (made[i]->run (input.data(), output.data(), modelDims)) << "instance " << i;
            EXPECT_EQ (output, alone) << "instance " << i;
        }
        EXPECT_EQ (registeredArenas(), 1);

        // Released on several threads at once too, in no particular order.
        threads.clear();
        for (int i = instances - 1; i >= 0; --i)
            threads.emplace_back ([&made, i] { made[i].reset(); });
        for (auto& t : threads)
            t.join();
    }
    EXPECT_GT (runtimeCount ("watchedRuntimeCalls"), rounds * instances * 2);
    EXPECT_EQ (runtimeCount ("overlappingRuntimeCalls"), 0);
}
