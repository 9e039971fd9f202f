/*
 * Judges a running job by the time since its last block, and on a stall reports it and ends the
 * whole process with its temporaries removed.
 */
#include "Watchdog.h"

#include "BatchOutcome.h"
#include "ErrorMessage.h"
#include "StemFiles.h"

#include <chrono>

Watchdog::Watchdog (int stallSeconds)
    : stallLimitMs (int64_t { stallSeconds } * 1000)
{
}

int64_t Watchdog::nowMs()
{
    // A steady clock, so that setting the system time cannot look like a stall.
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Watchdog::stalled (const RenderJob& job, int64_t now) const
{
    // With a limit of 120 s, a gap of 120000 ms still passes and 120001 ms is a stall.
    return stallLimitMs > 0 && job.state == RenderJob::running && now - job.lastBlockMs > stallLimitMs;
}

void Watchdog::giveUp (const RenderJob& job, const RenderJobs& jobs) const
{
    printError ("the plug-in stopped responding while rendering " + job.input + " (no block for "
                + std::to_string (stallLimitMs / 1000) + " s); giving up on the files not finished yet");
    StemFiles::exitRemovingTemporaries (BatchOutcome::endedEarly (RenderExit::pluginError, jobs));
}
