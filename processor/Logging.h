#pragma once

// Process-wide logging through plog (instance 0) and a scoped timer.
// Use plog's own statements: PLOG_ERROR << "[TAG] " << value;

#include <plog/Log.h>

#include <chrono>
#include <string>

// Sets up the process-wide logger on the first call and replaces its rolling file
// appender on every later call. Never throws. Safe to call while other threads log.
void initLogging() noexcept;

// The folder of the log files, ending with a separator; fixed when the module loads.
const std::string& logDirectory();

// Full path of the current log file.
std::string logFilePath();

// Reports, as an info record, how long the enclosing scope took.
class Profiler
{
public:
    explicit Profiler (std::string name);
    ~Profiler();

    Profiler (const Profiler&) = delete;
    Profiler& operator= (const Profiler&) = delete;

private:
    std::string name;
    std::chrono::steady_clock::time_point start;
};
