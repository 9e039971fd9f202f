#pragma once

#include <cstdint>

// Build-time sizes of the separation engine.
struct FlowConfig
{
    uint64_t fftSize = 4096;
    uint64_t hopSize = 1024;
    uint64_t numFrames = 256;
    uint64_t modelSampleRate = 44100;
};
