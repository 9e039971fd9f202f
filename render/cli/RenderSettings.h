#pragma once

#include "InputFiles.h"

#include <string>
#include <vector>

// How one file is rendered, as the command line asks. No JUCE (see RenderResult.h).
struct RenderSettings
{
    int blockSize = 512;
    bool writeVocals = true;
    bool writeInstrumental = true;
    bool floatOutput = false;
    InputFiles::Format format = InputFiles::Format::automatic;

    // The stems these settings ask for, by name.
    std::vector<std::string> stems() const;
};
