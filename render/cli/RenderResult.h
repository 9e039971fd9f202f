#pragma once

#include <string>
#include <vector>

// What rendering one file gives back. No JUCE, so that the command line's units build
// and test without the plug-in.
namespace RenderExit
{
// One file's outcome and, combined over the files (see BatchOutcome), the process's.
enum Code
{
    success = 0,
    usageError = 1,
    inputError = 2,
    pluginError = 3,
    outputError = 4,
    damagedInput = 5 // rendered, but the input was damaged (see RenderResult::warnings)
};
} // namespace RenderExit

struct RenderResult
{
    int exitCode = RenderExit::success;
    std::string message;
    std::vector<std::string> warnings;
    std::vector<std::string> outputs; // paths as bytes, as the file system has them
};
