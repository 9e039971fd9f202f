#pragma once

#include "HostedPlugin.h"

#include <functional>

// Separates one audio file through a hosted plug-in that outputs the vocals, and
// writes the vocal and/or instrumental stem (input minus vocals) beside it.
// The plug-in's latency is compensated: the stems start with the input's first
// sample and have the input's length.
class StemRenderer
{
public:
    enum ExitCode
    {
        success = 0,
        usageError = 1,
        inputError = 2,
        pluginError = 3,
        outputError = 4
    };

    struct Settings
    {
        int blockSize = 512;
        bool writeVocals = true;
        bool writeInstrumental = true;
        bool floatOutput = false;
    };

    struct Result
    {
        int exitCode = success;
        juce::String message;
        juce::Array<juce::File> outputs;
    };

    StemRenderer (HostedPlugin& plugin, Settings settings);

    // The stem files are <folder>/<input name>.vocals.wav and .instrumental.wav.
    static juce::File stemFile (const juce::File& input, const juce::File& folder, const juce::String& stem);

    // progress receives the done fraction from 0 to 1.
    Result render (const juce::File& input, const juce::File& outputFolder,
                   const std::function<void (double)>& progress = {});

private:
    HostedPlugin& plugin;
    Settings settings;
};
