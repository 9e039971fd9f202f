#pragma once

#include "RenderJob.h"
#include "Watchdog.h"

#include <cstddef>
#include <string>

// Reports finished renders and redraws one line with every running render's progress.
// Used from one thread (the message thread, on a timer).
class ProgressLine
{
public:
    ProgressLine (const RenderJobs& jobsToShow, bool showProgress, bool listOutputs, const Watchdog& stallWatchdog);
    ~ProgressLine();
    ProgressLine (const ProgressLine&) = delete;
    ProgressLine& operator= (const ProgressLine&) = delete;

    // Reports what is left and takes the progress line away.
    void finish();

    // Reports the renders finished since the last call, gives up on a stalled one, and
    // redraws the line.
    void update();

    // The job's error, or the warnings about its input.
    static void report (RenderJob& job);

    // "[done/all]  <name> <percent>%..." (no count for a single job), cut with a '~' to
    // fit a terminal width columns wide.
    static std::string text (const RenderJobs& jobs, size_t width);

private:
    void listOutputs (const RenderJob& job) const;
    void clearLine();

    const RenderJobs& jobs;
    bool progressLine;
    bool listFiles;
    const Watchdog& watchdog;
    bool drawn = false;
};
