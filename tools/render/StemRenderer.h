#pragma once

#include "HostedPlugin.h"

#include <functional>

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

    enum class OutputFormat { automatic, wav, flac };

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
        juce::String message;
        juce::StringArray warnings;
        juce::Array<juce::File> outputs;
    };

    StemRenderer (HostedPlugin& plugin, Settings settings);

    // WAV for WAV/AIFF input (by its file name), FLAC for compressed input, unless
    // settings ask for one.
    static bool writesFlac (const juce::File& input, const Settings& settings);

    // <folder>/<input name>.<stem>.wav or .flac
    static juce::File stemFile (const juce::File& input, const juce::File& folder, const juce::String& stem,
                                const Settings& settings);

    // progress is called after every block with the done fraction from 0 to 1 (from the
    // length the file declares; 0 while it is unknown).
    Result render (const juce::File& input, const juce::File& outputFolder,
                   const std::function<void (double)>& progress = {});

private:
    HostedPlugin& plugin;
    Settings settings;
};
