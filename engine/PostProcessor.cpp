/*
 * Rebuilds audio from packed spectra by weighted overlap-add. Each process() call adds one
 * windowed inverse frame per channel to overlapBuffer and the squared window to windowSumBuffer,
 * emits the first hopSize positions divided by that sum, then shifts both buffers by one hop. The
 * two must move in step, because position i of one normalises position i of the other. Frames must
 * come in stream order.
 */
#include "PostProcessor.h"

#include <algorithm>
#include <cstring>

PostProcessor::PostProcessor (uint64_t channels, uint64_t frameSize, uint64_t hop, std::vector<float> synthesisWindow)
    : transformer (frameSize),
      fftSize (frameSize),
      hopSize (hop),
      window (std::move (synthesisWindow)),
      windowSquared (window.size()),
      overlapBuffer (SignalD::shape_type { channels, frameSize }, 0.0),
      windowSumBuffer (frameSize, 0.0)
{
    // Squares stand for one window at analysis and one at synthesis, so the division restores the
    // level only if the frames were cut with this same window.
    for (size_t i = 0; i < window.size(); ++i)
        windowSquared[i] = window[i] * window[i];
}

void PostProcessor::reset()
{
    std::fill (overlapBuffer.begin(), overlapBuffer.end(), 0.0);
    std::fill (windowSumBuffer.begin(), windowSumBuffer.end(), 0.0);
}

SignalD PostProcessor::process (const Signal& frame)
{
    SignalD hop;
    process (frame, 0, hop);
    return hop;
}

void PostProcessor::process (const Signal& spectra, uint64_t firstColumn, SignalD& hop)
{
    const uint64_t channels = overlapBuffer.shape (0);
    const uint64_t rowLength = spectra.shape (1);
    const double scale = static_cast<double> (fftSize);

    // A caller that passes the same hop again causes no resize. Old contents do not matter, as
    // every element is assigned below.
    if (hop.shape (0) != channels || hop.shape (1) != hopSize)
        hop.resize ({ channels, hopSize });

    for (uint64_t c = 0; c < channels; ++c)
    {
        const float* frame = spectra.data() + c * rowLength + firstColumn;
        std::copy (frame, frame + fftSize, transformer.inputBuffer());
        transformer.inverseInPlaceUnscaled();

        const float* x = transformer.outputBuffer();
        double* acc = overlapBuffer.data() + c * fftSize;
        for (uint64_t i = 0; i < fftSize; ++i)
            acc[i] += static_cast<double> (window[i]) * (static_cast<double> (x[i]) / scale);
    }

    // Added once per frame, outside the channel loop, because all channels share one window sum.
    for (uint64_t i = 0; i < fftSize; ++i)
        windowSumBuffer[i] += static_cast<double> (windowSquared[i]);

    // Positions no window has reached yet pass through undivided instead of dividing by ~0.
    constexpr double minimumWindowSum = 1.1754944e-38;
    for (uint64_t c = 0; c < channels; ++c)
    {
        const double* acc = overlapBuffer.data() + c * fftSize;
        double* out = hop.data() + c * hopSize;
        for (uint64_t i = 0; i < hopSize; ++i)
        {
            // Only the first hopSize positions are complete; the next frame starts right after
            // them. An accumulated 0.6 under a window sum of 1.5 gives 0.4.
            const double d = windowSumBuffer[i];
            out[i] = d > minimumWindowSum ? acc[i] / d : acc[i];
        }
    }

    // With fftSize 8 and hopSize 2 the tail is 6: positions 2 to 7 move to 0 to 5, and 6 and 7
    // become zero. hopSize must not exceed fftSize, or this unsigned subtraction wraps.
    const uint64_t tail = fftSize - hopSize;
    for (uint64_t c = 0; c < channels; ++c)
    {
        double* acc = overlapBuffer.data() + c * fftSize;
        std::memmove (acc, acc + hopSize, tail * sizeof (double));
        std::fill (acc + tail, acc + fftSize, 0.0);
    }
    std::memmove (windowSumBuffer.data(), windowSumBuffer.data() + hopSize, tail * sizeof (double));
    std::fill (windowSumBuffer.begin() + static_cast<std::ptrdiff_t> (tail), windowSumBuffer.end(), 0.0);
}
