#pragma once

#include "RenderSettings.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The render tool's command line. Names are bytes; none becomes text on the way to the
// file system.
struct RenderOptions
{
    std::vector<std::string> inputs;   // bytes as given
    std::string outputDir;             // absolute; empty: beside each input
    std::optional<std::string> plugin; // the .vst3 bundle as given (valid UTF-8); none: the installed or built one
    RenderSettings settings;
    int jobs = 1;
    int stallSeconds = 120;
    bool quiet = false;

    // The text of --help.
    static const char* const usage;

    // The options args (argv after the program's name) ask for, or nullopt with exitCode
    // set when the run ends here: 0 after --help, with the usage on out; 1 for a usage
    // error, with its message (or the usage, when no input is given) on err.
    static std::optional<RenderOptions> parse (const std::vector<std::string>& args, int& exitCode, std::ostream& out,
                                               std::ostream& err);
};
