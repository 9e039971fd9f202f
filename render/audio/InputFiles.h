#pragma once

#include <string>
#include <vector>

// The render tool's inputs and output names. Paths stay the bytes they are in argv and
// in the folders scanned, whatever their encoding: Linux allows any bytes but '/' and
// NUL in a name, and a name is never decoded, re-encoded or skipped for its bytes.
// Plain POSIX, no JUCE, so that the sanitizer builds test it.
namespace InputFiles
{
enum class Format { automatic, wav, flac };

struct Input
{
    std::string path;         // the file to read (absolute)
    std::string outputFolder; // where its stems go
    int failure = 0;          // exit code when it cannot be rendered; 0 otherwise
    std::string message;      // why not
};

// Files and folders given as arguments, as one list of inputs, each file once. A
// folder stands for the audio files in it and its subfolders: regular files (or
// symlinks to them) with an audio extension, not hidden and not stems of ours. With
// outputDir, stems go there, keeping a scanned folder's subfolders below it. An
// argument that is missing, not a regular file (a FIFO, device or socket), or a folder
// without audio files is an input that fails with exit code 2.
std::vector<Input> collect (const std::vector<std::string>& arguments, const std::string& outputDir);

// WAV for WAV/AIFF input (by its file name), FLAC for compressed input, unless asked.
bool writesFlac (const std::string& input, Format format);

// <folder>/<input name without its extension>.<stem>.wav or .flac
std::string stemPath (const std::string& input, const std::string& folder, const std::string& stem, Format format);

// Marks inputs whose stems cannot be named here (a name over NAME_MAX bytes or a path
// over PATH_MAX) as failed with exit code 4, then returns the conflicts among the
// others: a stem that would overwrite an input, or two inputs writing the same stem.
std::vector<std::string> checkOutputs (std::vector<Input>& inputs, const std::vector<std::string>& stems, Format format);

// A path made absolute and lexically normal, its bytes kept.
std::string absolute (const std::string& path);
} // namespace InputFiles
