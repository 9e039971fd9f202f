#pragma once

// Deterministic stereo test material: a centred harmonic "voice" (what the model
// keeps as vocals) over hard-panned and off-centre parts (what it rejects).

#include <cmath>
#include <cstdint>
#include <vector>

struct StereoSignal
{
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

// hissLevel scales a white-noise part that reaches up to the Nyquist frequency.
inline StereoSignal makeTestMix (size_t numSamples, double sampleRate, uint32_t seed = 1, double hissLevel = 0.05)
{
    StereoSignal s;
    s.left.resize (numSamples);
    s.right.resize (numSamples);
    constexpr double twoPi = 6.283185307179586;
    uint32_t state = seed * 747796405u + 2891336453u;
    auto noise = [&state]
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double> (state >> 8) / static_cast<double> (1u << 24) * 2.0 - 1.0;
    };

    for (size_t i = 0; i < numSamples; ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        const double pitch = 220.0 * (1.0 + 0.01 * std::sin (twoPi * 5.0 * t));
        double voice = 0.0;
        for (int h = 1; h <= 6; ++h)
            voice += std::sin (twoPi * pitch * h * t) / h;
        voice *= 0.15 * (0.6 + 0.4 * std::sin (twoPi * 0.5 * t));

        const double guitar = 0.12 * std::sin (twoPi * 329.63 * t) * std::exp (-std::fmod (t, 0.25) * 8.0);
        const double hiss = hissLevel * noise();
        s.left[i] = static_cast<float> (voice + guitar + 0.3 * hiss);
        s.right[i] = static_cast<float> (voice + 0.2 * guitar + hiss);
    }
    return s;
}
