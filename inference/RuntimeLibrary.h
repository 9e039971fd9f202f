#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct OrtApi;

// The ONNX Runtime library, loaded explicitly on first use rather than linked, so
// that loading or scanning the plug-in touches nothing of it.
class RuntimeLibrary
{
public:
    // folderToSearch is asked at every load attempt; the file is looked for there by
    // full path first, then by bare name through the loader's default search.
    RuntimeLibrary (std::function<std::string()> folderToSearch, std::string fileName);
    ~RuntimeLibrary() = default; // a loaded runtime stays for the life of the process

    RuntimeLibrary (const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator= (const RuntimeLibrary&) = delete;

    // The runtime's function table for the version these headers were written against.
    // Loads the library on the first successful call; a failed attempt leaves nothing
    // behind and is repeated by the next call. Thread-safe. Throws std::runtime_error
    // naming the file, the folders tried and the loader's message.
    const OrtApi& api();

    // Path the library was loaded from, empty while it is not loaded.
    std::string loadedPath() const;

    // How many times a library was opened and kept: at most once per instance.
    int timesLoaded() const;

private:
    const OrtApi& load();

    std::function<std::string()> folderToSearch;
    std::string fileName;
    mutable std::mutex mutex;
    const OrtApi* table = nullptr;
    std::string path;
    int loads = 0;
};

// Folder of the module holding this code (the plug-in binary, not the host executable),
// ending with its separator; empty when it cannot be found.
std::string pluginFolder();

// The process-wide runtime: "libonnxruntime_tessaron.so" beside the plug-in binary.
RuntimeLibrary& pluginRuntime();
