/*
 * Runs real FFTs of one fixed size in single precision and converts from and to double at the
 * edges. forward() and inverse() hand their batch to transformRows(), which takes each row through
 * the same pair of scratch buffers: copy in, transform, copy out. A batch call therefore
 * overwrites whatever a single-row caller had left in those buffers.
 */
#include "PFFFTTransformer.h"

#include <pffft.h>

#include <algorithm>

void PFFFTTransformer::AlignedFree::operator() (float* p) const noexcept  { pffft_aligned_free (p); }
void PFFFTTransformer::SetupDeleter::operator() (PFFFT_Setup* s) const noexcept { pffft_destroy_setup (s); }

namespace
{
float* allocateZeroed (size_t n)
{
    // PFFFT's SIMD code needs this alignment, and the memory must go back through
    // pffft_aligned_free(), hence the custom deleter.
    auto* p = static_cast<float*> (pffft_aligned_malloc (n * sizeof (float)));
    std::fill (p, p + n, 0.0f);
    return p;
}
}

// Members are released in reverse order: both scratch buffers, then the setup.
PFFFTTransformer::PFFFTTransformer (size_t size)
    : fftSize (size),
      setup (pffft_new_setup (static_cast<int> (size), PFFFT_REAL)),
      inputScratch (allocateZeroed (size)),
      outputScratch (allocateZeroed (size))
{
}

PFFFTTransformer::~PFFFTTransformer() = default;

void PFFFTTransformer::forwardInPlace() noexcept
{
    // With a null work area PFFFT takes its temporary space from the stack, so a large size needs
    // a thread with enough of it.
    pffft_transform_ordered (setup.get(), inputScratch.get(), outputScratch.get(), nullptr, PFFFT_FORWARD);
    // PFFFT puts the Nyquist value here; the packed layout reads it as DC's imaginary part.
    outputScratch.get()[1] = 0.0f;
}

void PFFFTTransformer::inverseInPlaceUnscaled() noexcept
{
    pffft_transform_ordered (setup.get(), inputScratch.get(), outputScratch.get(), nullptr, PFFFT_BACKWARD);
}

SignalD PFFFTTransformer::transformRows (const SignalD& input, bool isForward)
{
    const auto rows = input.shape (0);
    SignalD result (SignalD::shape_type { rows, fftSize });
    float* in = inputScratch.get();
    const float* out = outputScratch.get();

    for (size_t r = 0; r < rows; ++r)
    {
        // Rows are stepped by fftSize, not by the input's own width, so the input must be
        // contiguous and exactly fftSize wide.
        const double* src = input.data() + r * fftSize;
        std::copy (src, src + fftSize, in);

        if (isForward)
            forwardInPlace();
        else
            inverseInPlaceUnscaled();

        std::copy (out, out + fftSize, result.data() + r * fftSize);
    }
    return result;
}

SignalD PFFFTTransformer::forward (const SignalD& input)
{
    return transformRows (input, true);
}

SignalD PFFFTTransformer::inverse (const SignalD& input)
{
    auto result = transformRows (input, false);
    // PFFFT scales neither direction: with N = 512, a sample of 0.5 comes back from the round trip
    // as 256, and dividing by 512 restores it.
    const auto scale = static_cast<double> (fftSize);
    for (auto& v : result)
        v /= scale;
    return result;
}
