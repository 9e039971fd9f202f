#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// One model run: feeds one float tensor in, receives one float tensor out.
class IInference
{
public:
    virtual ~IInference() = default;

    // input and output point to caller-owned floats of dims[0]*dims[1]*dims[2]*dims[3]
    // elements each. Returns false when the run failed; the backend has then logged the
    // cause as an error, and the output holds nothing usable.
    virtual bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) = 0;
};

// Builds an ONNX Runtime session from a model held in memory. The first call in the
// process loads the runtime library. Throws when the runtime cannot be loaded or the
// session cannot be created.
std::shared_ptr<IInference> createInference (const void* modelBytes, size_t modelSize, const std::string& preferredProvider);

// True when the failure that createInference threw on this thread was already written
// to the log as an error by the backend, so that a caller need not log it again.
bool isLoggedInferenceFailure (const std::exception& failure) noexcept;
