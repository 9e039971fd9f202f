#pragma once

#include "IFFTTransformer.h"

#include <cstddef>
#include <memory>

struct PFFFT_Setup;

// Single-precision PFFFT behind the double-precision batch interface. Owns its
// setup and scratch buffers, so it is neither copied nor shared between threads.
class PFFFTTransformer final : public IFFTTransformer
{
public:
    explicit PFFFTTransformer (size_t size);
    ~PFFFTTransformer() override;

    PFFFTTransformer (const PFFFTTransformer&) = delete;
    PFFFTTransformer& operator= (const PFFFTTransformer&) = delete;

    SignalD forward (const SignalD& input) override;
    SignalD inverse (const SignalD& input) override;

    size_t size() const noexcept { return fftSize; }

    // Single-row forms for the spectral stages' per-frame work: fill inputBuffer()
    // with size() floats, call the transform, read outputBuffer(). Their results equal
    // one row of forward() (before widening) and of inverse() (before the 1/N scale).
    float* inputBuffer() noexcept         { return inputScratch.get(); }
    const float* outputBuffer() const noexcept { return outputScratch.get(); }
    void forwardInPlace() noexcept;
    void inverseInPlaceUnscaled() noexcept;

private:
    struct AlignedFree { void operator() (float* p) const noexcept; };
    struct SetupDeleter { void operator() (PFFFT_Setup* s) const noexcept; };

    SignalD transformRows (const SignalD& input, bool isForward);

    size_t fftSize;
    std::unique_ptr<PFFFT_Setup, SetupDeleter> setup;
    std::unique_ptr<float, AlignedFree> inputScratch;
    std::unique_ptr<float, AlignedFree> outputScratch;
};
