/*
 * Sends plog records to a rolling file in the user's configuration folder. The logger keeps one
 * permanent appender, and initLogging() exchanges the file appender inside it, so the logger
 * itself never has to be rebuilt. One mutex orders the set-up calls and another guards each write
 * against an exchange. Since initLogging() sets the threshold to warning, Profiler's info records
 * appear only after something else has raised it.
 */
#include "Logging.h"

#include <plog/Appenders/RollingFileAppender.h>
#include <plog/Converters/NativeEOLConverter.h>
#include <plog/Converters/UTF8Converter.h>
#include <plog/Formatters/TxtFormatter.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#ifdef _WIN32
 #include <shlobj.h>
#endif

namespace
{
// 4 MiB for each file, so five files take about 20 MiB.
constexpr size_t maxLogFileSize = 4194304;
constexpr int maxLogFiles = 5;

std::string userConfigFolder()
{
#ifdef _WIN32
    wchar_t path[MAX_PATH] {};
    if (! SHGetSpecialFolderPathW (nullptr, path, CSIDL_APPDATA, FALSE))
        return {};
    // u8string() gives std::u8string under C++20; callers take UTF-8 in a std::string.
    const auto utf8 = std::filesystem::path (path).u8string();
    return std::string (utf8.begin(), utf8.end());
#else
    // A relative value is passed over, and HOME decides instead.
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv ("HOME"); home != nullptr && *home != '\0')
        return std::string (home) + "/.config";
    return {};
#endif
}

std::string computeLogDirectory()
{
    constexpr char sep = std::filesystem::path::preferred_separator;
    std::string folder = userConfigFolder();
    // "/home/u/cfg//" becomes "/home/u/cfg", so the join below adds just one separator.
    while (folder.size() > 1 && folder.back() == sep)
        folder.pop_back();
    return folder + sep + "Tessaron GMBH" + sep + "Orvana.Plugin" + sep;
}

const std::string logFolder = computeLogDirectory();

// The logger and its single appender live for the whole process. Re-initialising
// swaps the file appender under the same lock that every write takes, so a record
// written on another instance's worker never meets a destroyed appender.
class SwappableAppender final : public plog::IAppender
{
public:
    void write (const plog::Record& record) override
    {
        // Records that arrive before the first replace() are dropped.
        std::lock_guard lock (mutex);
        if (inner != nullptr)
            inner->write (record);
    }

    void replace (std::unique_ptr<plog::IAppender> next)
    {
        // Declared outside the locked block, so the old appender is destroyed after the mutex is
        // released and writers do not wait for its file to close.
        std::unique_ptr<plog::IAppender> old;
        {
            std::lock_guard lock (mutex);
            old = std::exchange (inner, std::move (next));
        }
    }

private:
    std::mutex mutex;
    std::unique_ptr<plog::IAppender> inner;
};

struct LoggingState
{
    std::mutex initMutex;
    SwappableAppender appender;
    std::unique_ptr<plog::Logger<PLOG_DEFAULT_INSTANCE_ID>> logger; // destroyed before the appender
};

LoggingState& loggingState()
{
    static LoggingState state;
    return state;
}
} // namespace

const std::string& logDirectory() { return logFolder; }

std::string logFilePath() { return logFolder + "plugin.log"; }

void initLogging() noexcept
{
    try
    {
        auto& state = loggingState();
        // Without this, two first callers could both find no logger and each make one.
        std::lock_guard lock (state.initMutex);

        const auto path = logFilePath();
        std::error_code ignored;
        // The error_code overload reports failure without throwing, so the appender is still
        // installed when the folder cannot be made.
        std::filesystem::create_directories (std::filesystem::u8path (logFolder), ignored);

        using FileAppender = plog::RollingFileAppender<plog::TxtFormatter, plog::NativeEOLConverter<plog::UTF8Converter>>;
        state.appender.replace (std::make_unique<FileAppender> (path.c_str(), maxLogFileSize, maxLogFiles));

        if (state.logger == nullptr)
        {
            state.logger = std::make_unique<plog::Logger<PLOG_DEFAULT_INSTANCE_ID>> (plog::warning);
            // Added only once: a second registration of the same object would write each record
            // twice.
            state.logger->addAppender (&state.appender);
        }
        else if (state.logger->getMaxSeverity() != plog::warning)
        {
            // Other instances' threads read the threshold with every record, unlocked:
            // write it only when it really changes (tests lower or raise it).
            state.logger->setMaxSeverity (plog::warning);
        }
    }
    catch (...)
    {
    }
}

Profiler::Profiler (std::string nameToUse)
    : name (std::move (nameToUse)), start (std::chrono::steady_clock::now())
{
}

Profiler::~Profiler()
{
    // Taken first, so the logger checks are not part of the measured time.
    const auto end = std::chrono::steady_clock::now();
    const auto* logger = plog::get<PLOG_DEFAULT_INSTANCE_ID>();
    // There is no logger before initLogging() has run; the timer then stays silent.
    if (logger == nullptr || ! logger->checkSeverity (plog::info))
        return;

    // Integer division drops the fraction: 1999 ns is reported as 1.
    const auto micros = std::chrono::duration_cast<std::chrono::nanoseconds> (end - start).count() / 1000;
    (*plog::get<PLOG_DEFAULT_INSTANCE_ID>()) += plog::Record (plog::info, "Profiler::~Profiler", __LINE__, "", nullptr, PLOG_DEFAULT_INSTANCE_ID).ref()
                                                << "[Profiler] " << name << " took: " << micros << " \xC2\xB5s";
}
