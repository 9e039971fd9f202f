#pragma once

#include "HostedPlugin.h"
#include "InputFiles.h"
#include "RenderResult.h"
#include "RenderSettings.h"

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
    // The exit codes, settings and result have no JUCE: the command line's units use them too.
    using ExitCode = RenderExit::Code;
    using enum RenderExit::Code;
    using OutputFormat = InputFiles::Format;
    using Settings = RenderSettings;
    using Result = RenderResult;

    StemRenderer (HostedPlugin& plugin, Settings settings);

    // progress is called after every block with the done fraction from 0 to 1 (from the
    // length the file declares; 0 while it is unknown). Paths are bytes, never decoded.
    Result render (const std::string& input, const std::string& outputFolder,
                   const std::function<void (double)>& progress = {});

private:
    HostedPlugin& plugin;
    Settings settings;
};
