#pragma once

#include "RenderJob.h"

#include <cstdint>

// A plug-in that stops returning blocks would hold the batch for ever; its call cannot
// be abandoned, so the process ends, leaving nothing half-written.
class Watchdog
{
public:
    // 0: waits for ever.
    explicit Watchdog (int stallSeconds);

    // The steady clock of RenderJob::lastBlockMs, in milliseconds.
    static int64_t nowMs();

    // A running job whose plug-in has returned no block for longer than the limit.
    bool stalled (const RenderJob& job, int64_t now) const;

    // Reports the job that stalled and ends the process, removing every temporary, with
    // the highest exit code among the failures: the stall's 3, or a finished file's
    // higher one.
    [[noreturn]] void giveUp (const RenderJob& job, const RenderJobs& jobs) const;

private:
    int64_t stallLimitMs;
};
