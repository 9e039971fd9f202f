// partiva-render: separates audio files offline through the Partiva VST3 plug-in,
// hosted the way a DAW hosts it.

#include "BatchOutcome.h"
#include "ErrorMessage.h"
#include "HostedPlugin.h"
#include "JobDiscovery.h"
#include "JobPool.h"
#include "ProgressLine.h"
#include "RenderOptions.h"
#include "StemFiles.h"
#include "StemRenderer.h"
#include "Watchdog.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include <unistd.h>

int main (int argc, char** argv)
{
    // First, before any thread exists: every thread must leave these signals to the one
    // that removes the temporaries.
    StemFiles::removeTemporariesOnSignals();
    // A closed pipe on stdout (partiva-render ... | head -1) must not kill renders under way.
    std::signal (SIGPIPE, SIG_IGN);

    // Names are bytes; none becomes text on the way to the file system.
    const std::vector<std::string> args (argv + 1, argv + argc);
    int exitCode = 0;
    const auto options = RenderOptions::parse (args, exitCode, std::cout, std::cerr);
    if (! options)
        return exitCode;

    auto found = JobDiscovery::discover (*options);
    auto& jobs = found.jobs;

    // The main thread is the message thread, which plug-in creation needs.
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    if (! found.conflicts.empty())
    {
        for (const auto& conflict : found.conflicts)
            printError ("refusing to render: " + conflict);
        return StemRenderer::usageError;
    }

    // Every input is checked before the slow plug-in start; a bad one fails alone.
    int keptTemporaries = 0;
    std::string keptWhere;
    for (const auto& folder : JobDiscovery::openInputs (jobs))
        if (const auto stale = StemFiles::removeStaleTemporaries (folder); stale.kept > 0)
        {
            if (keptTemporaries == 0)
                keptWhere = folder + ": " + stale.reason;
            keptTemporaries += stale.kept;
        }
    // Once for the run: they may belong to a run still writing elsewhere.
    if (keptTemporaries > 0)
        std::cerr << "partiva-render: warning: left " << keptTemporaries
                  << " hidden .partiva temporary file(s) that may belong to a render still running (" << keptWhere
                  << "); delete them by hand once no render writes there" << std::endl;
    const auto renderable = static_cast<size_t> (
        std::count_if (jobs.begin(), jobs.end(), [] (const auto& job) { return job->state == RenderJob::waiting; }));

    const auto bundle = options->plugin
                            ? juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (options->plugin->c_str()))
                            : HostedPlugin::bundleForTool (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
    std::vector<std::unique_ptr<HostedPlugin>> plugins;
    for (size_t i = 0; i < std::min<size_t> (renderable, static_cast<size_t> (options->jobs)); ++i)
    {
        juce::String loadError;
        auto plugin = HostedPlugin::load (bundle, loadError);
        if (plugin == nullptr)
        {
            for (auto& job : jobs)
                if (job->state == RenderJob::finished)
                    ProgressLine::report (*job);
            printError (loadError.toStdString());
            return BatchOutcome::endedEarly (StemRenderer::pluginError, jobs);
        }
        plugins.push_back (std::move (plugin));
    }

    const bool showProgress = ! options->quiet && isatty (STDERR_FILENO) != 0;
    {
        const Watchdog watchdog (options->stallSeconds);
        ProgressLine display (jobs, showProgress, ! options->quiet, watchdog);
        JobPool::run (jobs, plugins, options->settings, display);
        display.finish();
    }
    plugins.clear();

    std::vector<int> fileExitCodes;
    for (const auto& job : jobs)
        fileExitCodes.push_back (job->result.exitCode);
    const BatchOutcome outcome (fileExitCodes);
    if (const auto summary = outcome.summary(); ! summary.empty())
        std::cerr << "partiva-render: " << summary << std::endl;
    return outcome.exitCode();
}
