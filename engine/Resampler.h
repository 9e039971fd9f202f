#pragma once

#include "SignalTypes.h"

#include <cstdint>
#include <vector>

struct soxr;

// Streaming sample-rate converter: one mono libsoxr converter per channel, so
// consecutive calls continue one unbroken stream. Equal rates pass through.
class Resampler
{
public:
    Resampler (uint64_t channels, double inputRate, double outputRate);
    ~Resampler();

    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    // channels x N in, channels x M out: everything the converters can give so far, so
    // that the delay through them stays the same for the life of the stream (their
    // filter's own delay comes out in later calls).
    Signal resample (const Signal& input);

    // Starts a new stream: forgets everything given so far.
    void reset();

    double getRatio() const noexcept       { return ratio; }
    bool isPassthrough() const noexcept    { return passthrough; }

    // Output samples the converters still hold back (0 when passing through).
    double getDelay() const noexcept;

private:
    double ratio;
    std::vector<soxr*> converters;
    bool passthrough;
};
