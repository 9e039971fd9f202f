// Stands in for a runtime library too old for the API version the backend needs.
#include <onnxruntime_c_api.h>

namespace
{
const OrtApi* ORT_API_CALL noTable (uint32_t) NO_EXCEPTION { return nullptr; }
const char* ORT_API_CALL fakeVersion() NO_EXCEPTION { return "0.0-fake"; }
const OrtApiBase base { &noTable, &fakeVersion };
} // namespace

extern "C" __attribute__ ((visibility ("default"))) const OrtApiBase* ORT_API_CALL OrtGetApiBase() NO_EXCEPTION
{
    return &base;
}
