/*
 * Reduces the exit codes of a run's files to counts of failed and damaged inputs, a tally per
 * failure code and the highest such code. The constructor does all the counting; the exit code and
 * the summary text are read from those totals. A run that ends early goes through the same
 * counting.
 */
#include "BatchOutcome.h"

#include "RenderResult.h"

#include <algorithm>

namespace
{
std::string failureKind (int code)
{
    switch (code)
    {
        case RenderExit::inputError: return "unreadable input";
        case RenderExit::pluginError: return "plug-in failure";
        case RenderExit::outputError: return "output failure";
        default: return "failure";
    }
}
} // namespace

BatchOutcome::BatchOutcome (const std::vector<int>& fileExitCodes)
    : files (fileExitCodes.size())
{
    for (const int code : fileExitCodes)
    {
        if (code == RenderExit::damagedInput)
            ++damaged;
        else if (code != RenderExit::success)
            ++failed, ++failures[code], worst = std::max (worst, code);
    }
}

int BatchOutcome::endedEarly (int cause, const RenderJobs& jobs)
{
    // The cause counts as one more failed file. A finished job with damaged input cannot outrank
    // it, since damaged codes never reach worst.
    std::vector<int> fileExitCodes { cause };
    for (const auto& job : jobs)
        if (job->state == RenderJob::finished)
            fileExitCodes.push_back (job->result.exitCode);
    return BatchOutcome (fileExitCodes).exitCode();
}

int BatchOutcome::exitCode() const
{
    if (failed > 0)
        return worst;
    return damaged > 0 ? RenderExit::damagedInput : RenderExit::success;
}

std::string BatchOutcome::summary() const
{
    if (files <= 1)
        return {};
    // Damaged files count as rendered: codes 0, 5 and one outputError give "3 files: 2 rendered (1
    // from damaged input), 1 failed (1 output failure)".
    std::string summary = std::to_string (files) + " files: " + std::to_string (static_cast<int> (files) - failed) + " rendered";
    if (damaged > 0)
        summary += " (" + std::to_string (damaged) + " from damaged input)";
    if (failed > 0)
    {
        std::string reasons;
        for (const auto& [code, count] : failures)
            reasons += (reasons.empty() ? "" : ", ") + std::to_string (count) + " " + failureKind (code);
        summary += ", " + std::to_string (failed) + " failed (" + reasons + ")";
    }
    return summary;
}
