/*
 * Goes over the whole job list on each update: prints the outcome of every render that has newly
 * finished, hands a stalled one to the watchdog, which ends the process, and then redraws a single
 * status line on stderr. The drawn flag remembers whether that line is on screen, so that it is
 * erased before other output. The job list and the watchdog are held by reference and must outlive
 * this object.
 */
#include "ProgressLine.h"

#include "ErrorMessage.h"

#include <cstdio>
#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}
} // namespace

ProgressLine::ProgressLine (const RenderJobs& jobsToShow, bool showProgress, bool listOutputs, const Watchdog& stallWatchdog)
    : jobs (jobsToShow), progressLine (showProgress), listFiles (listOutputs), watchdog (stallWatchdog)
{
}

ProgressLine::~ProgressLine() { finish(); }

// Switching the line off first makes this last update report without redrawing. The destructor
// calls this too; jobs already marked as reported are not printed again.
void ProgressLine::finish()
{
    progressLine = false;
    update();
    clearLine();
}

void ProgressLine::update()
{
    // One pass for both, so that the files finished before a stall are reported before
    // the run gives up.
    for (auto& job : jobs)
    {
        // The result is plain data filled by the rendering thread, so it is read only once the
        // atomic state says finished.
        if (! job->reported && job->state == RenderJob::finished)
        {
            clearLine();
            report (*job);
            listOutputs (*job);
        }
        if (watchdog.stalled (*job, Watchdog::nowMs()))
        {
            clearLine();
            watchdog.giveUp (*job, jobs);
        }
    }

    if (! progressLine)
        return;

    winsize size {};
    // Falls back to 80 columns when stderr is no terminal or claims 10 columns or fewer; the lower
    // bound also keeps width - 2 in text() from wrapping below zero.
    const size_t width = ::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col : 80;
    std::fprintf (stderr, "\r\033[K%s", text (jobs, width).c_str());
    std::fflush (stderr);
    drawn = true;
}

std::string ProgressLine::text (const RenderJobs& jobs, size_t width)
{
    size_t done = 0;
    std::string line;
    for (auto& job : jobs)
    {
        // Waiting jobs count in the total only. Adding 0.5 rounds the percentage: progress 0.426
        // gives 43.1, shown as 43%.
        done += job->state == RenderJob::finished ? 1 : 0;
        if (job->state == RenderJob::running)
            line += "  " + nameOf (job->input) + " " + std::to_string (static_cast<int> (job->progress * 100.0 + 0.5)) + "%";
    }
    // Each name brings two leading spaces, which set it apart from the count; a single job has no
    // count, so they are stripped.
    if (jobs.size() > 1)
        line = "[" + std::to_string (done) + "/" + std::to_string (jobs.size()) + "]" + line;
    else
        line.erase (0, line.find_first_not_of (' ') == std::string::npos ? line.size() : line.find_first_not_of (' '));

    // At width 80, a line of 80 bytes or more becomes 78 bytes and the '~', leaving the last
    // column free so that the terminal does not wrap.
    if (line.size() >= width)
        line = line.substr (0, width - 2) + "~";
    return line;
}

void ProgressLine::listOutputs (const RenderJob& job) const
{
    if (listFiles)
        for (const auto& written : job.result.outputs)
            std::cout << written << "\n" << std::flush;
}

void ProgressLine::report (RenderJob& job)
{
    job.reported = true;
    const auto& r = job.result;
    // Damaged input was still rendered, so like a success it goes on to its warnings; other codes
    // print only the message.
    if (r.exitCode != RenderExit::success && r.exitCode != RenderExit::damagedInput)
    {
        printError (r.message);
        return;
    }
    for (const auto& warning : r.warnings)
        std::cerr << "partiva-render: warning: " << nameOf (job.input) << ": " << warning << std::endl;
}

void ProgressLine::clearLine()
{
    if (drawn)
        std::fprintf (stderr, "\r\033[K");
    drawn = false;
}
