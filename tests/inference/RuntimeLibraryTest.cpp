// Every test runs in its own process under ctest, with a decoy copy of the runtime on
// LD_LIBRARY_PATH, so "first load in the process" is observable.
#include "IInference.h"
#include "ModelImage.h"
#include "RuntimeLibrary.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Copies under this one name lie in the test binary's folder, the decoy folder and the fake
// runtime's folder, so a test can tell which one was loaded only by its path.
const std::string runtimeName = "libonnxruntime_tessaron.so";
// The trailing slash lets a file name be appended directly, and is the form pluginFolder() is
// expected to return.
const std::string testBinaryDir = std::string (PARTIVA_TEST_BINARY_DIR) + "/";

// The file a runtime function lives in, as the dynamic loader mapped it.
std::string fileHolding (const void* function)
{
    // dladdr returns 0 when no mapped object holds the address. The result is then empty, which
    // matches no expected path, so the calling test fails instead of crashing.
    Dl_info info {};
    if (dladdr (function, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code ignored;
    return fs::weakly_canonical (info.dli_fname, ignored).string();
}

// Applies the same symlink resolution as fileHolding(), so that two routes to one file compare
// equal.
std::string canonical (const std::string& path)
{
    std::error_code ignored;
    return fs::weakly_canonical (path, ignored).string();
}

std::vector<std::string> mappedRuntimes()
{
    std::vector<std::string> found;
    // The callback is a plain C function pointer, so the lambda may capture nothing and gets the
    // vector through the data argument. Returning 0 continues the walk; any other value would end
    // it early.
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find ("onnxruntime") != std::string::npos)
            static_cast<std::vector<std::string>*> (data)->push_back (name);
        return 0;
    }, &found);
    return found;
}

// A fresh, empty folder for one test.
class TempFolder
{
public:
    TempFolder()
    {
        // Test name plus process id keeps tests that ctest runs in parallel out of each other's
        // folders. Leftovers of an earlier process with the same id are removed before the folder
        // is created.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = fs::path (PARTIVA_TEST_BINARY_DIR) / "loader_tmp" / (std::string (info->name()) + "_" + std::to_string (getpid()));
        fs::remove_all (path);
        fs::create_directories (path);
    }
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the process.
    ~TempFolder() { std::error_code ignored; fs::remove_all (path, ignored); }

    std::string folder() const { return path.string() + "/"; }

    fs::path path;
};

::testing::AssertionResult mentions (const std::string& text, const std::vector<std::string>& parts)
{
    for (const auto& p : parts)
        if (text.find (p) == std::string::npos)
            return ::testing::AssertionFailure() << "message lacks \"" << p << "\":\n  " << text;
    return ::testing::AssertionSuccess();
}

// Only std::runtime_error is turned into text; another exception type escapes and fails the test.
// The "(no error)" result holds none of the expected parts, so a load that unexpectedly succeeds
// fails in mentions().
std::string loadError (RuntimeLibrary& library)
{
    try
    {
        library.api();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(no error)";
}
} // namespace

TEST (RuntimeLibrary, NothingIsLoadedBeforeTheFirstSession)
{
    // The streamed front() runs only when the expectation fails, that is when the list has an
    // element, so it never touches an empty vector.
    EXPECT_TRUE (mappedRuntimes().empty()) << "already mapped: " << mappedRuntimes().front();
    EXPECT_EQ (pluginRuntime().timesLoaded(), 0);

    const auto model = unscrambleModel();
    // The session is dropped at once; what counts is that creating it is the first thing to touch
    // the runtime in this process.
    createInference (model.data(), model.size(), "CPUExecutionProvider");

    EXPECT_EQ (pluginRuntime().timesLoaded(), 1);
    EXPECT_EQ (canonical (pluginRuntime().loadedPath()), canonical (testBinaryDir + runtimeName));
}

TEST (RuntimeLibrary, ProductionLookupUsesTheFolderOfThisBinary)
{
    // The library is linked straight into this executable, so its own binary is the one
    // /proc/self/exe points to.
    EXPECT_EQ (pluginFolder(), canonical (fs::read_symlink ("/proc/self/exe").parent_path().string()) + "/");
}

TEST (RuntimeLibrary, PluginFolderIsTheModulesOwnFolderNotTheHosts)
{
    void* module = dlopen (PARTIVA_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << dlerror();
    using Probe = void (*) (char*, size_t);
    auto probe = reinterpret_cast<Probe> (dlsym (module, "partivaProbePluginFolder"));
    ASSERT_NE (probe, nullptr);

    char folder[4096] {};
    probe (folder, sizeof (folder));
    EXPECT_EQ (std::string (folder), fs::path (PARTIVA_PROBE_MODULE).parent_path().string() + "/");
    // A lookup that named the executable would return the same folder in both places, so this
    // needs the probe module to be built into a different folder.
    EXPECT_NE (std::string (folder), pluginFolder());
}

TEST (RuntimeLibrary, ChosenFolderWinsOverACopyOnTheDefaultPath)
{
    // Without the decoy nothing would compete with the chosen folder, and the test would pass
    // without showing any preference.
    ASSERT_TRUE (fs::exists (std::string (PARTIVA_DECOY_DIR) + "/" + runtimeName)) << "decoy missing";
    RuntimeLibrary library ([] { return testBinaryDir; }, runtimeName);

    const OrtApi& api = library.api();
    EXPECT_EQ (library.loadedPath(), testBinaryDir + runtimeName);
    // loadedPath() is only what the library reports. The address of a function from the table
    // shows which file was really mapped.
    EXPECT_EQ (fileHolding (reinterpret_cast<const void*> (api.CreateEnv)), canonical (testBinaryDir + runtimeName));
}

TEST (RuntimeLibrary, MissingBesideTheBinaryFallsBackToTheDefaultSearch)
{
    TempFolder empty;
    RuntimeLibrary library ([&] { return empty.folder(); }, runtimeName);

    const OrtApi& api = library.api();
    // The bare name, without a folder, marks a load through the default search. It can't tell
    // which copy was found, so the next check asks the loader.
    EXPECT_EQ (library.loadedPath(), runtimeName);
    EXPECT_EQ (fileHolding (reinterpret_cast<const void*> (api.CreateEnv)), canonical (std::string (PARTIVA_DECOY_DIR) + "/" + runtimeName));
}

TEST (RuntimeLibrary, LibraryFoundNowhereGivesAClearError)
{
    TempFolder empty;
    // The lambda holds a reference to the folder, which is declared first and so outlives the
    // library.
    RuntimeLibrary library ([&] { return empty.folder(); }, "libpartiva_absent_runtime.so");

    EXPECT_TRUE (mentions (loadError (library), { "libpartiva_absent_runtime.so", empty.folder() + "libpartiva_absent_runtime.so",
                                                  "default library search", "No such file" }));
    EXPECT_EQ (library.timesLoaded(), 0);
    EXPECT_EQ (library.loadedPath(), "");
}

TEST (RuntimeLibrary, NoFolderForTheBinaryIsNamedInTheError)
{
    // An empty string stands for a folder that could not be determined; the message must say so
    // and still mention the default search.
    RuntimeLibrary library ([] { return std::string(); }, "libpartiva_absent_runtime.so");
    EXPECT_TRUE (mentions (loadError (library), { "no folder for the plug-in binary", "default library search" }));
}

TEST (RuntimeLibrary, LibraryWithoutTheEntryPointGivesAClearError)
{
    TempFolder folder;
    const std::string impostor = "libpartiva_impostor_runtime.so";
    // zlib is a valid shared library, so it maps without trouble and the failure comes only at the
    // symbol lookup. copy_file throws if this path does not exist on the machine.
    fs::copy_file ("/lib/x86_64-linux-gnu/libz.so.1", folder.path / impostor);
    RuntimeLibrary library ([&] { return folder.folder(); }, impostor);

    EXPECT_TRUE (mentions (loadError (library), { folder.folder() + impostor, "does not export OrtGetApiBase" }));
    EXPECT_EQ (library.timesLoaded(), 0);
}

TEST (RuntimeLibrary, RuntimeWithoutOurApiVersionGivesAClearError)
{
    RuntimeLibrary library ([] { return std::string (PARTIVA_FAKE_RUNTIME_DIR); }, runtimeName);

    EXPECT_TRUE (mentions (loadError (library), { std::string (PARTIVA_FAKE_RUNTIME_DIR) + "/" + runtimeName, "0.0-fake",
                                                  "does not offer API version " + std::to_string (ORT_API_VERSION) }));
    // Getting as far as reading the version string does not count as a load; only a usable API
    // table does.
    EXPECT_EQ (library.timesLoaded(), 0);
}

TEST (RuntimeLibrary, ADamagedLibraryIsNeverMappedAndIsNamedInTheError)
{
    TempFolder folder;
    const std::string name = "libpartiva_truncated_runtime.so";
    const auto whole = fs::file_size (testBinaryDir + runtimeName);
    // Both lengths keep the 64-byte ELF header, so the file still begins like a proper library.
    // Checking its first bytes alone would not reveal the cut.
    for (const auto kept : { uintmax_t { 1024 }, whole / 2 })
    {
        // The second pass finds the shortened file of the first under the same name, and without
        // this option copy_file would fail on it.
        fs::copy_file (testBinaryDir + runtimeName, folder.path / name, fs::copy_options::overwrite_existing);
        fs::resize_file (folder.path / name, kept);
        RuntimeLibrary library ([&] { return folder.folder(); }, name);

        // Mapping either file would end the process with SIGBUS.
        EXPECT_TRUE (mentions (loadError (library), { folder.folder() + name, "truncated", "default library search" })) << kept;
        EXPECT_EQ (library.timesLoaded(), 0);
        EXPECT_TRUE (mappedRuntimes().empty());
    }
}

TEST (RuntimeLibrary, ADamagedCopyBesideTheBinaryFallsBackToTheDefaultSearch)
{
    TempFolder folder;
    fs::copy_file (testBinaryDir + runtimeName, folder.path / runtimeName);
    fs::resize_file (folder.path / runtimeName, 1024);
    RuntimeLibrary library ([&] { return folder.folder(); }, runtimeName);

    const OrtApi& api = library.api();
    EXPECT_EQ (library.loadedPath(), runtimeName);
    EXPECT_EQ (fileHolding (reinterpret_cast<const void*> (api.CreateEnv)), canonical (std::string (PARTIVA_DECOY_DIR) + "/" + runtimeName));
}

TEST (RuntimeLibrary, FailedAttemptIsRetriedByTheNextCall)
{
    TempFolder folder;
    const std::string name = "libpartiva_late_runtime.so";
    RuntimeLibrary library ([&] { return folder.folder(); }, name);

    EXPECT_TRUE (mentions (loadError (library), { name }));

    // The same RuntimeLibrary object is used again, so a remembered failure would show here. The
    // link appears only after the first attempt has failed.
    fs::create_symlink (testBinaryDir + runtimeName, folder.path / name);
    const OrtApi* api = nullptr;
    EXPECT_NO_THROW (api = &library.api());
    EXPECT_NE (api, nullptr);
    EXPECT_EQ (library.timesLoaded(), 1);
    // The path is reported as it was tried, not resolved to the link's target.
    EXPECT_EQ (library.loadedPath(), folder.folder() + name);
}

TEST (RuntimeLibrary, LoadsOncePerProcessUnderConcurrentFirstUse)
{
    // Under ctest this is false, but when the whole suite runs in one process an earlier test may
    // have loaded the runtime already.
    const bool loadedBefore = pluginRuntime().timesLoaded() > 0;
    const auto mappedBefore = mappedRuntimes().size();

    std::atomic<bool> go { false };
    std::vector<const OrtApi*> seen (8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back ([&, i] {
            // The threads wait here so that their first calls to api() fall as close together as
            // possible. Each one writes only its own element of seen, which needs no lock.
            while (! go.load())
                std::this_thread::yield();
            seen[i] = &pluginRuntime().api();
        });
    go = true;
    for (auto& t : threads)
        t.join();

    // Eight null pointers would also make a set of size one, hence the separate null check below.
    EXPECT_EQ (std::set<const OrtApi*> (seen.begin(), seen.end()).size(), 1u) << "all callers see one table";
    EXPECT_NE (seen[0], nullptr);

    const auto model = unscrambleModel();
    for (int i = 0; i < 3; ++i)
        createInference (model.data(), model.size(), "CPUExecutionProvider");

    EXPECT_EQ (pluginRuntime().timesLoaded(), 1);
    // In a fresh process the count goes from 0 to 1; if the runtime was loaded before, it must
    // stay the same.
    EXPECT_EQ (mappedRuntimes().size(), mappedBefore + (loadedBefore ? 0 : 1)) << "one more runtime mapped at most";
}
