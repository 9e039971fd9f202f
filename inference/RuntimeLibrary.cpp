/*
 * Opens the ONNX Runtime shared library on demand and hands out its C function table. api()
 * returns the cached table under the mutex or runs load(), which tries the full path in the
 * supplied folder, then the bare name, and asks the library's exported entry point for the table.
 * Table, path and load count are set together as the last step, so a throw on the way leaves them
 * untouched. The helpers in the unnamed namespace hide the platform's loader, and pluginRuntime()
 * ties one shared instance to this binary's own folder.
 */
#include "RuntimeLibrary.h"

#ifndef _WIN32
 #include "ElfObjectCheck.h"
#endif

#include <onnxruntime_c_api.h>

#include <stdexcept>
#include <utility>

#ifdef _WIN32
 #include <windows.h>
#else
 #include <climits>
 #include <cstdlib>
 #include <dlfcn.h>
 #include <unistd.h>
#endif

namespace
{
#ifdef _WIN32
constexpr const char* runtimeFileName = "onnxruntime_tessaron.dll";
constexpr char folderSeparator = '\\';
#else
constexpr const char* runtimeFileName = "libonnxruntime_tessaron.so";
constexpr char folderSeparator = '/';
#endif

using GetApiBaseFunction = const OrtApiBase* (ORT_API_CALL*) ();

// Lives in this module by construction, so its address identifies our own binary.
void anchorInThisModule() {}

#ifdef _WIN32
std::string lastLoaderError()
{
    // The code is per thread and later system calls may overwrite it, so this has to run right
    // after the call that failed.
    return "error " + std::to_string (GetLastError());
}

void* openLibrary (const std::string& pathOrName, bool fullPath)
{
    if (! fullPath)
        return LoadLibraryExA (pathOrName.c_str(), nullptr, 0);

    // With -1 as the input length the count includes the terminating null: "abc" gives 4.
    const int length = MultiByteToWideChar (CP_UTF8, 0, pathOrName.c_str(), -1, nullptr, 0);
    std::wstring wide (static_cast<size_t> (length), L'\0');
    MultiByteToWideChar (CP_UTF8, 0, pathOrName.c_str(), -1, wide.data(), length);
    // The runtime's own dependencies are then found beside it first.
    return LoadLibraryExW (wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
}

void* findSymbol (void* library, const char* name) { return reinterpret_cast<void*> (GetProcAddress (static_cast<HMODULE> (library), name)); }
void closeLibrary (void* library) { FreeLibrary (static_cast<HMODULE> (library)); }
std::string damageOf (const std::string&) { return {}; } // the Windows loader refuses a damaged image itself
#else
std::string lastLoaderError()
{
    // dlerror() clears the message as it returns it, so it is called once and the pointer kept.
    const char* message = dlerror();
    return message != nullptr ? message : "unknown loader error";
}

void* openLibrary (const std::string& pathOrName, bool)
{
    // The flag is not needed here: dlopen searches only when the name has no slash. RTLD_NOW makes
    // unresolved functions fail at this point instead of at a later call, and RTLD_LOCAL keeps the
    // runtime's symbols from resolving references in libraries loaded afterwards.
    return dlopen (pathOrName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol (void* library, const char* name)
{
    // Drops any older error, so that lastLoaderError() after a null result speaks of this lookup.
    dlerror();
    return dlsym (library, name);
}

void closeLibrary (void* library) { dlclose (library); }

// A file cut short maps pages past its end, and the first touch inside the loader kills
// the process with SIGBUS; a missing file is left to the loader's own message.
std::string damageOf (const std::string& path)
{
    if (access (path.c_str(), F_OK) != 0)
        return {};
    const auto problem = findElfObjectProblem (path);
    // No problem must stay an empty string, because load() takes any text as a reason not to open
    // the file.
    return problem.empty() ? problem : "the file " + problem;
}

std::string readLink (const char* link)
{
    char buffer[PATH_MAX] {};
    // readlink() writes no terminator, so the string is built from the returned length; a failure
    // (-1) gives an empty string.
    const auto length = readlink (link, buffer, sizeof (buffer) - 1);
    return length > 0 ? std::string (buffer, static_cast<size_t> (length)) : std::string();
}

std::string absolutePath (const std::string& relative)
{
    char buffer[PATH_MAX] {};
    // Resolved against the current directory at the time of the call; on failure the path comes
    // back unchanged.
    return realpath (relative.c_str(), buffer) != nullptr ? std::string (buffer) : relative;
}
#endif
} // namespace

RuntimeLibrary::RuntimeLibrary (std::function<std::string()> folder, std::string name)
    : folderToSearch (std::move (folder)), fileName (std::move (name))
{
}

const OrtApi& RuntimeLibrary::api()
{
    // Held through the whole load, so threads that arrive during the first one wait and then find
    // the table set.
    std::lock_guard lock (mutex);
    if (table != nullptr)
        return *table;
    return load();
}

std::string RuntimeLibrary::loadedPath() const
{
    std::lock_guard lock (mutex);
    return path;
}

int RuntimeLibrary::timesLoaded() const
{
    std::lock_guard lock (mutex);
    return loads;
}

// The caller must hold the mutex. It is not recursive, so folderToSearch must not call back into
// this object.
const OrtApi& RuntimeLibrary::load()
{
    // Calling an empty std::function would throw, so it counts as having no folder.
    const std::string folder = folderToSearch ? folderToSearch() : std::string();
    std::string tried;
    void* library = nullptr;
    std::string usedPath;

    if (! folder.empty())
    {
        // "/opt/p" and "/opt/p/" both give "/opt/p/" plus the file name.
        usedPath = folder.back() == folderSeparator ? folder + fileName : folder + folderSeparator + fileName;
        const std::string damage = damageOf (usedPath);
        if (! damage.empty())
            tried = usedPath + " (" + damage + ")";
        else if ((library = openLibrary (usedPath, true)) == nullptr)
            tried = usedPath + " (" + lastLoaderError() + ")";
    }
    else
    {
        tried = "no folder for the plug-in binary";
    }

    if (library == nullptr)
    {
        // From here on loadedPath() reports the bare name, not the place where the loader found
        // the file.
        usedPath = fileName;
        library = openLibrary (fileName, false);
        if (library == nullptr)
            throw std::runtime_error ("Cannot load the ONNX Runtime library " + fileName + ": tried " + tried
                                      + ", then the default library search (" + lastLoaderError() + ")");
    }

    const auto getApiBase = reinterpret_cast<GetApiBaseFunction> (findSymbol (library, "OrtGetApiBase"));
    if (getApiBase == nullptr)
    {
        // Read before closing, which may replace the loader's error.
        const auto message = lastLoaderError();
        closeLibrary (library);
        throw std::runtime_error ("The library " + usedPath + " loaded as ONNX Runtime does not export OrtGetApiBase ("
                                  + message + ")");
    }

    const OrtApiBase* base = getApiBase();
    // GetApi() returns null when the library is too old for the requested API version.
    const OrtApi* found = base != nullptr ? base->GetApi (ORT_API_VERSION) : nullptr;
    if (found == nullptr)
    {
        // Copied into a string first, because the text lies in the library's memory and goes away
        // with it.
        const std::string version = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : "unknown";
        closeLibrary (library);
        throw std::runtime_error ("The ONNX Runtime library " + usedPath + " (version " + version
                                  + ") does not offer API version " + std::to_string (ORT_API_VERSION));
    }

    // The handle is not kept and nothing closes it after this point, so the table stays valid for
    // callers that use it without the lock.
    table = found;
    path = usedPath;
    ++loads;
    return *table;
}

std::string pluginFolder()
{
    std::string file;
#ifdef _WIN32
    HMODULE module = nullptr;
    // With the reference count unchanged, no matching FreeLibrary() is needed.
    if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR> (&anchorInThisModule), &module))
        return {};
    wchar_t wide[32768] {};
    const DWORD length = GetModuleFileNameW (module, wide, static_cast<DWORD> (std::size (wide)));
    if (length == 0)
        return {};
    // The length is passed explicitly, so unlike in openLibrary() no terminator is counted.
    const int bytes = WideCharToMultiByte (CP_UTF8, 0, wide, static_cast<int> (length), nullptr, 0, nullptr, nullptr);
    file.resize (static_cast<size_t> (bytes));
    WideCharToMultiByte (CP_UTF8, 0, wide, static_cast<int> (length), file.data(), bytes, nullptr, nullptr);
    auto cut = file.find_last_of ('\\');
    if (cut == std::string::npos)
        cut = file.find_last_of ('/');
#else
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&anchorInThisModule), &info) == 0 || info.dli_fname == nullptr)
        return {};
    file = info.dli_fname;
    // Only the main executable shows up under a bare or relative name (its argv[0]).
    if (file.find ('/') == std::string::npos)
        file = readLink ("/proc/self/exe");
    else if (file.front() != '/')
        file = absolutePath (file);
    const auto cut = file.find_last_of ('/');
#endif
    if (cut == std::string::npos)
        return {};
    // Keeps the separator: "/a/b/p.so" has its last one at 4, and 5 characters give "/a/b/".
    return file.substr (0, cut + 1);
}

RuntimeLibrary& pluginRuntime()
{
    // Constructed once, on first use, even with several threads calling; nothing is loaded until
    // api().
    static RuntimeLibrary runtime (&pluginFolder, runtimeFileName);
    return runtime;
}
