#pragma once

#include "SignalTypes.h"

// Real FFT over a batch of rows (one row per channel), in the packed layout:
// [DC re, 0 (Nyquist slot), re1, im1, ..., re(N/2-1), im(N/2-1)].
class IFFTTransformer
{
public:
    virtual ~IFFTTransformer() = default;

    // Time rows -> packed spectra, unscaled; the Nyquist value is dropped.
    virtual SignalD forward (const SignalD& input) = 0;

    // Packed spectra -> time rows, scaled by 1/N.
    virtual SignalD inverse (const SignalD& input) = 0;
};
