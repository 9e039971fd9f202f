/*
 * Computes window taps from cosines. Hann and Hamming are symmetric, spreading one cosine period
 * over length - 1 steps, while Blackman divides by the full length. The taps are returned as
 * computed, with no normalisation.
 */
#include "Window.h"

#include <cmath>
#include <iostream>

std::vector<float> makeWindow (WindowType type, int32_t length)
{
    constexpr double twoPi = 6.283185307179586;
    // A negative length becomes 0 here; cast directly it would turn into a huge size.
    const auto count = length > 0 ? static_cast<size_t> (length) : size_t { 0 };

    switch (type)
    {
        case WindowType::Hann:
        case WindowType::Hamming:
        {
            std::vector<float> w (count);
            // Length 1 would divide by zero; a single tap of 1 is the only sensible window.
            if (count == 1)
            {
                w[0] = 1.0f;
                return w;
            }
            // Length 5 gives steps of a quarter period, so Hann yields 0, 0.5, 1, 0.5, 0.
            const double denominator = static_cast<double> (length - 1);
            for (size_t i = 0; i < count; ++i)
            {
                const double c = std::cos (twoPi * static_cast<double> (i) / denominator);
                w[i] = static_cast<float> (type == WindowType::Hann ? 0.5 * (1.0 - c) : 0.54 - 0.46 * c);
            }
            return w;
        }

        case WindowType::Blackman:
        {
            // Periodic, and in single precision throughout so both stages see the same taps.
            std::vector<float> w (count);
            // Length 4 gives about 0, 0.34, 1, 0.34: the closing zero would be the next period's
            // first tap.
            const float s = static_cast<float> (twoPi / static_cast<double> (static_cast<float> (length)));
            const float s2 = s + s;
            for (size_t i = 0; i < count; ++i)
            {
                const float x = static_cast<float> (i);
                w[i] = (0.42f - std::cos (x * s) * 0.5f) + std::cos (x * s2) * 0.08f;
            }
            return w;
        }
    }

    std::cerr << "Unknown window type: " << static_cast<int> (type) << "\n";
    return {};
}
