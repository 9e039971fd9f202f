#pragma once

#include "PFFFTTransformer.h"
#include "SignalTypes.h"

#include <cstdint>
#include <vector>

// Streaming inverse STFT: one packed spectrum frame in, one hop of audio out
// (inverse FFT, synthesis window, overlap-add, division by the summed squared window).
class PostProcessor
{
public:
    PostProcessor (uint64_t channels, uint64_t fftSize, uint64_t hopSize, std::vector<float> window);

    // frame: channels x fftSize packed spectra. Returns channels x hopSize.
    SignalD process (const Signal& frame);

    // Same for the frame at columns [firstColumn, firstColumn + fftSize) of spectra,
    // writing into hop (channels x hopSize, resized if needed).
    void process (const Signal& spectra, uint64_t firstColumn, SignalD& hop);

    // Forgets the overlap: the next frame starts a new stream.
    void reset();

private:
    PFFFTTransformer transformer;
    uint64_t fftSize;
    uint64_t hopSize;
    std::vector<float> window;
    std::vector<float> windowSquared;
    SignalD overlapBuffer;
    std::vector<double> windowSumBuffer;
};
