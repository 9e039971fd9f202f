#pragma once

#include <cstdint>
#include <vector>

enum class WindowType : int
{
    Hann = 0,
    Hamming = 1,
    Blackman = 2
};

// Builds an analysis/synthesis window. An unknown type is reported on stderr and
// gives an empty window.
std::vector<float> makeWindow (WindowType type, int32_t length);
