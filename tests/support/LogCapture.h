#pragma once

// Records the messages that reach the process-wide logger, for tests that check
// exact log records. plog cannot detach an appender, so the capture lives for the
// whole process and is attached once.

#include "Logging.h"

#include <plog/Appenders/IAppender.h>

#include <mutex>
#include <string>
#include <vector>

struct CapturedRecord
{
    plog::Severity severity;
    std::string function;
    std::string message;
};

class LogCapture final : public plog::IAppender
{
public:
    // Sets up logging if needed, attaches the capture once, clears it and admits records
    // up to the given severity.
    static LogCapture& start (plog::Severity maxSeverity = plog::warning)
    {
        static LogCapture capture;
        initLogging();
        static const bool attached = [] { plog::get()->addAppender (&capture); return true; }();
        (void) attached;
        plog::get()->setMaxSeverity (maxSeverity);
        capture.clear();
        return capture;
    }

    void write (const plog::Record& record) override
    {
        std::lock_guard lock (mutex);
        records.push_back ({ record.getSeverity(), record.getFunc(), record.getMessage() });
    }

    void clear()
    {
        std::lock_guard lock (mutex);
        records.clear();
    }

    std::vector<CapturedRecord> snapshot() const
    {
        std::lock_guard lock (mutex);
        return records;
    }

    std::vector<std::string> messages (plog::Severity severity) const
    {
        std::vector<std::string> result;
        for (const auto& r : snapshot())
            if (r.severity == severity)
                result.push_back (r.message);
        return result;
    }

private:
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};
