// Stands in for the bundled ONNX Runtime: passes everything to the real one, which sits
// beside it as libonnxruntime_real.so, except model runs. Built twice: one whose runs
// never return (the plug-in bundled with it stops responding the way a hung plug-in
// does), and one whose runs give NaN (PARTIVA_RUNS_GIVE_NAN: a plug-in whose output
// goes bad).
#include "RealRuntime.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <limits>

#include <unistd.h>

namespace
{
OrtApi table {};
const OrtApi* realApi = nullptr;
const OrtApiBase* real = nullptr;

#ifdef PARTIVA_RUNS_GIVE_NAN
OrtStatus* ORT_API_CALL faultyRun (OrtSession* session, const OrtRunOptions* options, const char* const* inputNames,
                                   const OrtValue* const* inputs, size_t inputCount, const char* const* outputNames,
                                   size_t outputCount, OrtValue** outputs) NO_EXCEPTION
{
    if (OrtStatus* failed = realApi->Run (session, options, inputNames, inputs, inputCount, outputNames, outputCount, outputs))
        return failed;
    for (size_t i = 0; i < outputCount; ++i)
    {
        OrtTensorTypeAndShapeInfo* shape = nullptr;
        size_t count = 0;
        float* data = nullptr;
        if (realApi->GetTensorTypeAndShape (outputs[i], &shape) == nullptr && realApi->GetTensorShapeElementCount (shape, &count) == nullptr
            && realApi->GetTensorMutableData (outputs[i], reinterpret_cast<void**> (&data)) == nullptr)
            std::fill (data, data + count, std::numeric_limits<float>::quiet_NaN());
        realApi->ReleaseTensorTypeAndShapeInfo (shape);
    }
    return nullptr;
}
#else
OrtStatus* ORT_API_CALL faultyRun (OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t,
                                   const char* const*, size_t, OrtValue**) NO_EXCEPTION
{
    for (;;)
        ::pause();
}
#endif

const OrtApi* ORT_API_CALL faultyTable (uint32_t version) NO_EXCEPTION
{
    realApi = real != nullptr ? real->GetApi (version) : nullptr;
    if (realApi == nullptr)
        return nullptr;
    table = *realApi;
    table.Run = faultyRun;
    return &table;
}

const char* ORT_API_CALL version() NO_EXCEPTION { return real != nullptr ? real->GetVersionString() : "none"; }
const OrtApiBase base { &faultyTable, &version };
} // namespace

extern "C" __attribute__ ((visibility ("default"))) const OrtApiBase* ORT_API_CALL OrtGetApiBase() NO_EXCEPTION
{
    if (real == nullptr)
        real = loadRealRuntimeBeside (reinterpret_cast<void*> (&faultyTable));
    return &base;
}
