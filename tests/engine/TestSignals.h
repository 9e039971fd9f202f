/*
 * Generates repeatable stereo test signals, either a mix of sines or white noise. A fixed seed
 * gives the same samples on each run of one build, so results can be compared between runs.
 */
#pragma once

#include "SignalTypes.h"

#include <cmath>
#include <cstdint>
#include <random>

// A stereo mix of sines well below Nyquist (different per channel), so that dropping
// the Nyquist bin changes nothing measurable.
inline Signal makeTones (double sampleRate, uint64_t length, unsigned seed = 1, double maxFrequency = 12000.0)
{
    std::mt19937 rng (seed);
    // Six sines of at most 0.15 each keep the sum within 0.9, below full scale.
    std::uniform_real_distribution<double> frequency (40.0, maxFrequency), phase (0.0, 6.283185307179586), amplitude (0.02, 0.15);

    // The sines are added up in place, so the signal has to start at zero.
    Signal s (Signal::shape_type { 2, length }, 0.0f);
    for (uint64_t c = 0; c < 2; ++c)
        for (int k = 0; k < 6; ++k)
        {
            // The draw order of frequency, phase and amplitude is part of what a seed means;
            // changing it changes the signals.
            const double f = frequency (rng), p = phase (rng), a = amplitude (rng);
            const double step = 6.283185307179586 * f / sampleRate;
            for (uint64_t i = 0; i < length; ++i)
                s (c, i) += static_cast<float> (a * std::sin (step * static_cast<double> (i) + p));
        }
    return s;
}

inline Signal makeNoise (uint64_t length, unsigned seed = 7)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    Signal s (Signal::shape_type { 2, length });
    for (auto& v : s)
        v = value (rng);
    return s;
}
