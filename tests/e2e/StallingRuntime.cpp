// Stands in for the bundled ONNX Runtime: passes everything to the real one, which sits
// beside it as libonnxruntime_real.so, except that a model run never returns. The
// plug-in bundled with it stops responding the way a hung plug-in does.
#include <onnxruntime_c_api.h>

#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace
{
OrtApi table {};
const OrtApiBase* real = nullptr;

OrtStatus* ORT_API_CALL neverReturns (OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t,
                                      const char* const*, size_t, OrtValue**) NO_EXCEPTION
{
    for (;;)
        ::pause();
}

const OrtApi* ORT_API_CALL stallingTable (uint32_t version) NO_EXCEPTION
{
    const OrtApi* found = real != nullptr ? real->GetApi (version) : nullptr;
    if (found == nullptr)
        return nullptr;
    table = *found;
    table.Run = neverReturns;
    return &table;
}

const char* ORT_API_CALL version() NO_EXCEPTION { return real != nullptr ? real->GetVersionString() : "none"; }
const OrtApiBase base { &stallingTable, &version };
} // namespace

extern "C" __attribute__ ((visibility ("default"))) const OrtApiBase* ORT_API_CALL OrtGetApiBase() NO_EXCEPTION
{
    if (real == nullptr)
    {
        Dl_info self {};
        dladdr (reinterpret_cast<void*> (&stallingTable), &self);
        std::string folder = self.dli_fname != nullptr ? self.dli_fname : "";
        folder = folder.substr (0, folder.rfind ('/') + 1);
        if (void* library = dlopen ((folder + "libonnxruntime_real.so").c_str(), RTLD_NOW | RTLD_LOCAL))
            if (auto get = reinterpret_cast<const OrtApiBase* (*) ()> (dlsym (library, "OrtGetApiBase")))
                real = get();
    }
    return &base;
}
