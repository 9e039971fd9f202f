/*
 * Keeps a rolling window of spectra and runs the model over all of it on each call. put() shifts
 * the window by the number of new frames, cuts those frames from the input, runs the model and
 * copies out the slots that are due. When the newest frame is held back, it is emitted by the
 * following call, from a run in which later frames may stand to its right. No samples are kept
 * between calls, so the caller has to repeat the overlap at the start of each input.
 */
#include "PreProcessor.h"

#include <plog/Log.h>

#include <algorithm>
#include <cstring>

// Both tensors hold two planes per channel, real then imaginary. With frameSize / 2 bins there is
// no room for the Nyquist bin.
PreProcessor::PreProcessor (uint64_t numChannels, uint64_t frameSize, uint64_t hop, std::vector<float> analysisWindow,
                            std::shared_ptr<IInference> backend, uint64_t framesInWindow, bool holdBack)
    : channels (numChannels),
      fftSize (frameSize),
      hopSize (hop),
      window (std::move (analysisWindow)),
      inference (std::move (backend)),
      transformer (frameSize),
      numFrames (framesInWindow),
      holdBackNewest (holdBack),
      modelInput (xt::xtensor<float, 3>::shape_type { 2 * numChannels, framesInWindow, frameSize / 2 }, 0.0f),
      modelOutput (xt::xtensor<float, 3>::shape_type { 2 * numChannels, framesInWindow, frameSize / 2 }, 0.0f)
{
}

uint64_t PreProcessor::segmentLength() const noexcept
{
    // With 8 frames, fftSize 1024 and hop 256, the first call may take 7 * 256 + 1024 = 2816
    // samples and later ones, with 2 frames reserved, 5 * 256 + 1024 = 2304. numFrames must exceed
    // the reserved count, or the subtraction wraps.
    return segmentLengthFor (fftSize, hopSize, numFrames - reservedFrames);
}

uint64_t PreProcessor::segmentLengthFor (uint64_t frameSize, uint64_t hop, uint64_t freeFrames) noexcept
{
    return (freeFrames - 1) * hop + frameSize;
}

void PreProcessor::reset()
{
    // modelOutput needs no clearing here, since put() zeroes it before each run.
    std::fill (modelInput.begin(), modelInput.end(), 0.0f);
    reservedFrames = 0;
    firstCall = true;
}

Signal PreProcessor::put (const Signal& input, bool final)
{
    return put (input, 0, final);
}

void PreProcessor::rollWindow (uint64_t newFrames)
{
    const auto bins = fftSize / 2;
    const auto planeSize = numFrames * bins;

    for (uint64_t p = 0; p < 2 * channels; ++p)
    {
        float* plane = modelInput.data() + p * planeSize;
        // Frames are rows within a plane, oldest first. With 8 frames and 3 new ones, rows 3 to 7
        // move to 0 to 4 and rows 5 to 7 are zeroed for cutFrame(). The ranges can overlap, hence
        // memmove; newFrames must not exceed numFrames.
        if (newFrames < numFrames)
            std::memmove (plane, plane + newFrames * bins, (numFrames - newFrames) * bins * sizeof (float));
        std::fill (plane + (numFrames - newFrames) * bins, plane + planeSize, 0.0f);
    }
}

void PreProcessor::cutFrame (const float* const* channelStarts, uint64_t slot)
{
    const auto bins = fftSize / 2;
    const auto planeSize = numFrames * bins;
    float* scratch = transformer.inputBuffer();
    const float* spectrum = transformer.outputBuffer();

    for (uint64_t c = 0; c < channels; ++c)
    {
        // Windowed in single precision; the transform runs in single precision anyway.
        const float* samples = channelStarts[c];
        for (uint64_t i = 0; i < fftSize; ++i)
            scratch[i] = samples[i] * window[i];

        transformer.forwardInPlace();

        // Splits the interleaved pairs into the channel's two planes. The imaginary part of bin 0
        // is always zero, because forwardInPlace() clears that slot.
        float* re = modelInput.data() + (2 * c) * planeSize + slot * bins;
        float* im = modelInput.data() + (2 * c + 1) * planeSize + slot * bins;
        for (uint64_t b = 0; b < bins; ++b)
        {
            re[b] = spectrum[2 * b];
            im[b] = spectrum[2 * b + 1];
        }
    }
}

Signal PreProcessor::put (const Signal& input, uint64_t firstColumn, bool final)
{
    const uint64_t rowLength = input.shape (1);
    // The guard keeps the unsigned subtraction from wrapping when firstColumn lies beyond the
    // input.
    const uint64_t n = rowLength > firstColumn ? rowLength - firstColumn : 0;
    const uint64_t bins = fftSize / 2;
    const uint64_t planeSize = numFrames * bins;

    // A longer input than one window holds keeps only its newest frames.
    const uint64_t a = n < fftSize ? 0 : std::min ((n - fftSize) / hopSize + 1, numFrames);

    PLOG_DEBUG << "Process signal: " << n;

    // 2304 samples with fftSize 1024 and hop 256 give a = 6. With a = 0 the window stays as it is
    // and the model still runs, which lets a final call without new samples release the held-back
    // frame.
    rollWindow (a);

    std::vector<const float*> starts (channels);
    for (uint64_t m = 0; m < a; ++m)
    {
        // Frames are aligned to the end of the input: for n = 1536, fftSize 1024 and hop 256 they
        // start at 512, 256 and 0, newest first. Samples that do not fill a whole hop are left
        // over at the front.
        const uint64_t frameStart = firstColumn + n - m * hopSize - fftSize;
        for (uint64_t c = 0; c < channels; ++c)
            starts[c] = input.data() + c * rowLength + frameStart;
        cutFrame (starts.data(), numFrames - 1 - m);
    }

    std::fill (modelOutput.begin(), modelOutput.end(), 0.0f);
    // The window has already rolled by now, so repeating a failed call with the same input would
    // enter its frames twice.
    if (! inference->run (modelInput.data(), modelOutput.data(),
                          { 1, static_cast<int64_t> (2 * channels), static_cast<int64_t> (numFrames), static_cast<int64_t> (bins) }))
        throw ModelRunFailed();

    uint64_t first = numFrames - a;
    uint64_t last = numFrames;
    if (holdBackNewest)
    {
        // Two reserved slots leave room for the held-back frame and one older frame before it,
        // even when the next input is as long as allowed.
        reservedFrames = 2;
        if (! final)
            last = numFrames - 1;

        if (firstCall)
            firstCall = false;
        else
            // The frame held back last time; if it was rolled out of the window (an input
            // longer than the caller's contract), start at the oldest slot instead.
            first = first > 0 ? first - 1 : 0;
    }

    // With 8 slots and a = 6, a first call emits slots 2 to 6 and a later one slots 1 to 6; a
    // final call adds slot 7. Without new frames, a later non-final call gives first = last = 7
    // and an empty result.
    const uint64_t count = last > first ? last - first : 0;
    Signal result (Signal::shape_type { channels, count * fftSize });

    // Unpacks only the emitted frames straight from the model output.
    for (uint64_t c = 0; c < channels; ++c)
    {
        const float* re = modelOutput.data() + (2 * c) * planeSize;
        const float* im = modelOutput.data() + (2 * c + 1) * planeSize;
        float* row = result.data() + c * count * fftSize;
        for (uint64_t i = first; i < last; ++i)
        {
            float* frame = row + (i - first) * fftSize;
            for (uint64_t b = 0; b < bins; ++b)
            {
                frame[2 * b] = re[i * bins + b];
                frame[2 * b + 1] = im[i * bins + b];
            }
        }
    }

    PLOG_DEBUG << "Process signal finished";
    return result;
}
