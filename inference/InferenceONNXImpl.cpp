#include "IInference.h"
#include "RuntimeLibrary.h"

#include <Logging.h>

#include <onnxruntime_cxx_api.h>

#if __has_include(<dml_provider_factory.h>)
 #include <dml_provider_factory.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Process-wide function table of the loaded runtime; every createInference stores the
// same table, so a reader on another instance's worker always sees a valid one.
std::atomic<const OrtApi*> ortApi { nullptr };

const OrtApi& api() noexcept { return *ortApi.load (std::memory_order_acquire); }

// The runtime's environment is one per process and reference counted: the first
// instance creates it, the last one's release destroys it. The arena registered in it
// sits in a list the runtime does not guard, which session creation reads; creating or
// releasing the environment, registering the arena and creating or releasing a session
// all happen under this lock, whichever instance on whichever thread does them.
std::mutex& environmentLock()
{
    static std::mutex lock;
    return lock;
}

// The exception object the constructor logged before rethrowing it on this thread.
thread_local const std::exception* lastLoggedFailure = nullptr;

// Turns a runtime status into the runtime's own exception type.
void check (OrtStatus* status)
{
    if (status == nullptr)
        return;

    std::string message = api().GetErrorMessage (status);
    const OrtErrorCode code = api().GetErrorCode (status);
    api().ReleaseStatus (status);
    throw Ort::Exception (std::move (message), code);
}

void release (OrtEnv* p) noexcept { api().ReleaseEnv (p); }
void release (OrtSession* p) noexcept { api().ReleaseSession (p); }
void release (OrtSessionOptions* p) noexcept { api().ReleaseSessionOptions (p); }
void release (OrtMemoryInfo* p) noexcept { api().ReleaseMemoryInfo (p); }
void release (OrtValue* p) noexcept { api().ReleaseValue (p); }
void release (OrtRunOptions* p) noexcept { api().ReleaseRunOptions (p); }
void release (OrtTypeInfo* p) noexcept { api().ReleaseTypeInfo (p); }

template <typename T>
struct Releaser
{
    void operator() (T* p) const noexcept { release (p); }
};

template <typename T>
using Owned = std::unique_ptr<T, Releaser<T>>;

template <typename T, typename Create>
Owned<T> make (Create&& create)
{
    T* raw = nullptr;
    check (create (&raw));
    return Owned<T> (raw);
}

#if ! __has_include(<dml_provider_factory.h>)
// Leading entry of the DirectML provider table, for builds whose headers lack it.
struct OrtDmlApi
{
    OrtStatus* (ORT_API_CALL* SessionOptionsAppendExecutionProvider_DML) (OrtSessionOptions* options, int deviceId);
};
#endif

const std::deque<std::string> defaultProviderPreference {
    "DmlExecutionProvider",
    "QNNExecutionProvider",
    "CUDAExecutionProvider",
    "ROCmExecutionProvider",
    "CoreMLExecutionProvider",
    "CPUExecutionProvider",
};

class InferenceONNXImpl final : public IInference
{
public:
    InferenceONNXImpl (const void* modelBytes, size_t modelSize, const std::string& preferredProvider)
    {
        const std::lock_guard environment (environmentLock());
        try
        {
            build (modelBytes, modelSize, preferredProvider);
        }
        catch (...)
        {
            // Released here, under the lock, not by the members' destructors after it.
            releaseSessionAndEnvironment();
            throw;
        }
    }

    ~InferenceONNXImpl() override
    {
        const std::lock_guard environment (environmentLock());
        releaseSessionAndEnvironment();
    }

    InferenceONNXImpl (const InferenceONNXImpl&) = delete;
    InferenceONNXImpl& operator= (const InferenceONNXImpl&) = delete;

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        // Every step is inside the guard: a failure anywhere is one logged, reported failure.
        try
        {
            auto memoryInfo = make<OrtMemoryInfo> ([] (OrtMemoryInfo** out) { return api().CreateCpuMemoryInfo (OrtDeviceAllocator, OrtMemTypeCPU, out); });

            const size_t bytes = byteCount (dims);
            auto inputTensor = wrap (*memoryInfo, const_cast<float*> (input), bytes, inputShape);
            auto outputTensor = wrap (*memoryInfo, output, bytes, outputShape);
            auto runOptions = make<OrtRunOptions> ([] (OrtRunOptions** out) { return api().CreateRunOptions (out); });

            Profiler profiler ("Inference ONNX run");
            const char* inputNames[] = { inputName.c_str() };
            const char* outputNames[] = { outputName.c_str() };
            const OrtValue* inputs[] = { inputTensor.get() };
            OrtValue* outputs[] = { outputTensor.get() };
            check (api().Run (session.get(), runOptions.get(), inputNames, inputs, 1, outputNames, 1, outputs));
            return true;
        }
        catch (const std::exception& e)
        {
            PLOG_ERROR << "[INFERENCE_onnx] Exception during inference: " << e.what();
        }
        catch (...)
        {
            PLOG_ERROR << "[INFERENCE_onnx] Exception during inference: unknown error";
        }
        return false;
    }

private:
    void build (const void* modelBytes, size_t modelSize, const std::string& preferredProvider)
    {
        env = make<OrtEnv> ([] (OrtEnv** out) { return api().CreateEnv (ORT_LOGGING_LEVEL_WARNING, "", out); });
        check (api().SetLanguageProjection (env.get(), ORT_PROJECTION_CPLUSPLUS));
        shareCpuArenaThroughEnvironment();

        try
        {
            PLOG_INFO << "[INFERENCE_onnx] Create Inference ONNX";

            const auto available = availableProviders();
            for (const auto& name : available)
                PLOG_INFO << "[INFERENCE_onnx] Available Provider: " << name;

            for (const auto& name : preferenceWith (preferredProvider))
            {
                if (std::find (available.begin(), available.end(), name) == available.end())
                    continue;
                if (name == "CPUExecutionProvider")
                    break;

                auto options = make<OrtSessionOptions> ([] (OrtSessionOptions** out) { return api().CreateSessionOptions (out); });
                PLOG_INFO << "[INFERENCE_onnx] Append execution provider: " << name;

                try
                {
                    if (! appendProvider (*options, name))
                    {
                        PLOG_WARNING << "[INFERENCE_onnx] Unknown EP: " << name;
                        continue;
                    }
                    createSession (modelBytes, modelSize, *options);
                    break;
                }
                catch (const Ort::Exception& e)
                {
                    PLOG_ERROR << "[INFERENCE_onnx] Failed to init backend: " << e.what();
                }
            }

            if (session == nullptr)
            {
                auto options = make<OrtSessionOptions> ([] (OrtSessionOptions** out) { return api().CreateSessionOptions (out); });
                // Without an arena in the environment the session falls back to its own.
                check (api().AddSessionConfigEntry (options.get(), "session.use_env_allocators", "1"));
                createSession (modelBytes, modelSize, *options);
            }
        }
        catch (const std::exception& e)
        {
            PLOG_ERROR << "[INFERENCE_onnx] Failed to initialize ONNX session: " << e.what();
            lastLoggedFailure = &e;
            throw;
        }

        readModelInterface();
    }


    static std::vector<std::string> availableProviders()
    {
        char** names = nullptr;
        int count = 0;
        check (api().GetAvailableProviders (&names, &count));
        std::vector<std::string> result (names, names + count);
        check (api().ReleaseAvailableProviders (names, count));
        return result;
    }

    static std::deque<std::string> preferenceWith (const std::string& preferredProvider)
    {
        auto providerPreference = defaultProviderPreference;
        if (! preferredProvider.empty())
        {
            std::erase (providerPreference, preferredProvider);
            providerPreference.push_front (preferredProvider);
        }
        return providerPreference;
    }

    // False for a provider name this backend does not know how to set up.
    static bool appendProvider (OrtSessionOptions& options, const std::string& name)
    {
        if (name == "DmlExecutionProvider")
        {
            const void* table = nullptr;
            check (api().GetExecutionProviderApi ("DML", ORT_API_VERSION, &table));
            check (api().SetSessionExecutionMode (&options, ORT_SEQUENTIAL));
            check (api().DisableMemPattern (&options));
            check (static_cast<const OrtDmlApi*> (table)->SessionOptionsAppendExecutionProvider_DML (&options, 0));
            return true;
        }

        if (name == "CUDAExecutionProvider")
        {
            OrtCUDAProviderOptions cuda {};
            cuda.device_id = 0;
            cuda.cudnn_conv_algo_search = OrtCudnnConvAlgoSearchExhaustive;
            cuda.gpu_mem_limit = std::numeric_limits<size_t>::max();
            cuda.arena_extend_strategy = 0;
            cuda.do_copy_in_default_stream = 1;
            cuda.has_user_compute_stream = 0;
            cuda.user_compute_stream = nullptr;
            cuda.default_memory_arena_cfg = nullptr;
            cuda.tunable_op_enable = 0;
            cuda.tunable_op_tuning_enable = 0;
            cuda.tunable_op_max_tuning_duration_ms = 0;
            check (api().SessionOptionsAppendExecutionProvider_CUDA (&options, &cuda));
            return true;
        }

        if (name == "ROCmExecutionProvider")
        {
            OrtROCMProviderOptions rocm {};
            rocm.device_id = 0;
            rocm.miopen_conv_exhaustive_search = 0;
            rocm.gpu_mem_limit = std::numeric_limits<size_t>::max();
            rocm.arena_extend_strategy = 0;
            rocm.do_copy_in_default_stream = 1;
            rocm.has_user_compute_stream = 0;
            rocm.user_compute_stream = nullptr;
            rocm.default_memory_arena_cfg = nullptr;
            rocm.enable_hip_graph = 0;
            rocm.tunable_op_enable = 0;
            rocm.tunable_op_tuning_enable = 0;
            rocm.tunable_op_max_tuning_duration_ms = 0;
            check (api().SessionOptionsAppendExecutionProvider_ROCM (&options, &rocm));
            return true;
        }

        return false;
    }

    // The runtime's environment is one per process. An arena registered in it serves
    // every instance's session in turn, instead of each instance keeping an arena of
    // its own for intermediate results it needs only while its model runs (about 55 MB
    // each). Registration fails once one is there (another instance made it): nothing
    // to do then, and after any other failure each session keeps its own, as by default.
    void shareCpuArenaThroughEnvironment() noexcept
    {
        OrtMemoryInfo* rawInfo = nullptr;
        OrtStatus* status = api().CreateCpuMemoryInfo (OrtArenaAllocator, OrtMemTypeDefault, &rawInfo);
        Owned<OrtMemoryInfo> info (rawInfo);
        if (status == nullptr)
            status = api().CreateAndRegisterAllocator (env.get(), info.get(), nullptr);
        if (status != nullptr)
            api().ReleaseStatus (status);
    }

    // The session first: it holds the environment's arena.
    void releaseSessionAndEnvironment() noexcept
    {
        session.reset();
        env.reset();
    }

    void createSession (const void* modelBytes, size_t modelSize, const OrtSessionOptions& options)
    {
        session = make<OrtSession> ([&] (OrtSession** out) { return api().CreateSessionFromArray (env.get(), modelBytes, modelSize, &options, out); });
    }

    void readModelInterface()
    {
        OrtAllocator* allocator = nullptr;
        check (api().GetAllocatorWithDefaultOptions (&allocator));

        char* name = nullptr;
        check (api().SessionGetInputName (session.get(), 0, allocator, &name));
        inputName = name;
        check (api().AllocatorFree (allocator, name));

        check (api().SessionGetOutputName (session.get(), 0, allocator, &name));
        outputName = name;
        check (api().AllocatorFree (allocator, name));

        inputShape = shapeOf (make<OrtTypeInfo> ([this] (OrtTypeInfo** out) { return api().SessionGetInputTypeInfo (session.get(), 0, out); }));
        outputShape = shapeOf (make<OrtTypeInfo> ([this] (OrtTypeInfo** out) { return api().SessionGetOutputTypeInfo (session.get(), 0, out); }));
    }

    static std::vector<int64_t> shapeOf (const Owned<OrtTypeInfo>& typeInfo)
    {
        const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
        check (api().CastTypeInfoToTensorInfo (typeInfo.get(), &tensorInfo));
        size_t count = 0;
        check (api().GetDimensionsCount (tensorInfo, &count));
        std::vector<int64_t> shape (count);
        check (api().GetDimensions (tensorInfo, shape.data(), count));
        return shape;
    }

    // A negative dimension gives no bytes, so wrapping fails instead of overrunning.
    static size_t byteCount (const std::array<int64_t, 4>& dims) noexcept
    {
        size_t count = 1;
        for (const auto d : dims)
        {
            if (d < 0)
                return 0;
            count *= static_cast<size_t> (d);
        }
        return count * sizeof (float);
    }

    static Owned<OrtValue> wrap (const OrtMemoryInfo& memoryInfo, float* data, size_t bytes, const std::vector<int64_t>& shape)
    {
        return make<OrtValue> ([&] (OrtValue** out) {
            return api().CreateTensorWithDataAsOrtValue (&memoryInfo, data, bytes, shape.data(), shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out);
        });
    }

    Owned<OrtEnv> env;
    Owned<OrtSession> session;
    std::string inputName;
    std::string outputName;
    std::vector<int64_t> inputShape;
    std::vector<int64_t> outputShape;
};
} // namespace

std::shared_ptr<IInference> createInference (const void* modelBytes, size_t modelSize, const std::string& preferredProvider)
{
    const OrtApi& table = pluginRuntime().api();
    ortApi.store (&table, std::memory_order_release);
    // The C++ wrapper's table is a plain global: set it once, not from every instance's thread.
    static std::once_flag wrapperApiSet;
    std::call_once (wrapperApiSet, [&table] { Ort::InitApi (&table); });
    return std::make_shared<InferenceONNXImpl> (modelBytes, modelSize, preferredProvider);
}

bool isLoggedInferenceFailure (const std::exception& failure) noexcept
{
    const bool logged = &failure == lastLoggedFailure;
    lastLoggedFailure = nullptr;
    return logged;
}
