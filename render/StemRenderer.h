#pragma once

#include "HostedPlugin.h"
#include "InputFiles.h"

#include <functional>
#include <string>
#include <vector>

// Separates one audio file through a hosted plug-in that outputs the vocals, and
// writes the vocal and/or instrumental stem (input minus vocals).
// The plug-in's latency is compensated: the stems start with the input's first
// sample and have the length of the audio the file holds, its rate and channel count.
// Both stems are written to temporaries and renamed into place together, or not at all.
class StemRenderer
{
public:
    enum ExitCode
    {
        success = 0,
        usageError = 1,
        inputError = 2,
        pluginError = 3,
        outputError = 4,
        damagedInput = 5 // rendered, but the input was damaged (see Result::warnings)
    };

    using OutputFormat = InputFiles::Format;

    struct Settings
    {
        int blockSize = 512;
        bool writeVocals = true;
        bool writeInstrumental = true;
        bool floatOutput = false;
        OutputFormat format = OutputFormat::automatic;
    };

    struct Result
    {
        int exitCode = success;
        std::string message;
        std::vector<std::string> warnings;
        std::vector<std::string> outputs; // paths as bytes, as the file system has them
    };

    StemRenderer (HostedPlugin& plugin, Settings settings);

    // The stems settings ask for, by name.
    static std::vector<std::string> stems (const Settings& settings);

    // progress is called after every block with the done fraction from 0 to 1 (from the
    // length the file declares; 0 while it is unknown). Paths are bytes, never decoded.
    Result render (const std::string& input, const std::string& outputFolder,
                   const std::function<void (double)>& progress = {});

private:
    HostedPlugin& plugin;
    Settings settings;
};
