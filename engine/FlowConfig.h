#pragma once

#include "ModelContract.h"

#include <cstdint>

// Build-time sizes of the separation engine.
struct FlowConfig
{
    uint64_t fftSize = modelContract::fftSize;
    uint64_t hopSize = modelContract::hopSize;
    uint64_t numFrames = modelContract::numFrames;
    uint64_t modelSampleRate = modelContract::modelSampleRate;
};
