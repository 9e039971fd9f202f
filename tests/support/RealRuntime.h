#pragma once
// For runtime stand-ins that pass calls on to the real ONNX Runtime, which sits beside
// them as libonnxruntime_real.so.
#include <onnxruntime_c_api.h>

#include <string>

#include <dlfcn.h>

// The real runtime's entry, from the folder of the library that holds `anchor` (any
// symbol of the stand-in); nullptr when it is not there.
inline const OrtApiBase* loadRealRuntimeBeside (const void* anchor)
{
    Dl_info self {};
    dladdr (anchor, &self);
    std::string folder = self.dli_fname != nullptr ? self.dli_fname : "";
    folder = folder.substr (0, folder.rfind ('/') + 1);
    if (void* library = dlopen ((folder + "libonnxruntime_real.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        if (auto get = reinterpret_cast<const OrtApiBase* (*) ()> (dlsym (library, "OrtGetApiBase")))
            return get();
    return nullptr;
}
