#pragma once

#include "PFFFTTransformer.h"
#include "SignalTypes.h"

#include <IInference.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// A model run that reported a failure; the backend has logged its cause.
struct ModelRunFailed : std::runtime_error
{
    ModelRunFailed() : std::runtime_error ("the model run failed") {}
};

// Spectral front end that also runs the model: cuts windowed frames, rolls their
// spectra into a window of the last numFrames frames, runs the model over the whole
// window and hands back the model's output frames that are due.
class PreProcessor
{
public:
    PreProcessor (uint64_t channels, uint64_t fftSize, uint64_t hopSize, std::vector<float> window,
                  std::shared_ptr<IInference> inference, uint64_t numFrames, bool holdBackNewest);

    // Longest input one call may take; shrinks by two hops after the first call.
    uint64_t segmentLength() const noexcept;

    // The same for a window with freeFrames frames not held back; before the first call
    // that is all of them. Queues are sized from it before a pre-processor exists.
    static uint64_t segmentLengthFor (uint64_t frameSize, uint64_t hop, uint64_t freeFrames) noexcept;

    // input is channels x N. Returns channels x (k * fftSize): k packed spectrum frames,
    // oldest first (k may be 0). final releases the frame otherwise held back.
    // Throws ModelRunFailed when the model run reports a failure.
    Signal put (const Signal& input, bool final);

    // Same, using only the input's columns from firstColumn on (saves a copy).
    Signal put (const Signal& input, uint64_t firstColumn, bool final);

    // Forgets every frame: the next call starts a new stream.
    void reset();

    // The rolling model window, planes x frames x bins (for inspection).
    const xt::xtensor<float, 3>& getModelInput() const noexcept { return modelInput; }
    uint64_t getReservedFrames() const noexcept { return reservedFrames; }

private:
    void rollWindow (uint64_t newFrames);
    void cutFrame (const float* const* channelStarts, uint64_t slot);

    uint64_t channels;
    uint64_t fftSize;
    uint64_t hopSize;
    std::vector<float> window;
    std::shared_ptr<IInference> inference;
    PFFFTTransformer transformer;
    uint64_t numFrames;
    bool holdBackNewest;
    uint64_t reservedFrames = 0;
    xt::xtensor<float, 3> modelInput;
    bool firstCall = true;

    // Allocated once and zero-filled before every run, so a failed run leaves zeros.
    xt::xtensor<float, 3> modelOutput;
};
