/*
 * Renders the jobs on one thread per plug-in while the calling thread, which must be the message
 * thread, runs the dispatch loop. That loop serves both the progress timer and the calls
 * HostedPlugin hands over from a worker. Workers claim jobs through a shared index, and the last
 * one to run out stops the loop.
 */
#include "JobPool.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace
{
// Redraws the line on the message thread, between the calls its dispatch loop makes.
class ProgressTimer : private juce::Timer
{
public:
    explicit ProgressTimer (ProgressLine& lineToUpdate) : line (lineToUpdate) { startTimerHz (8); }
    ~ProgressTimer() override { stopTimer(); }

private:
    void timerCallback() override { line.update(); }

    ProgressLine& line;
};
} // namespace

namespace JobPool
{
void run (RenderJobs& jobs, const std::vector<std::unique_ptr<HostedPlugin>>& plugins,
          const StemRenderer::Settings& settings, ProgressLine& progress)
{
    ProgressTimer timer (progress);
    std::atomic<size_t> next { 0 };
    // Set to the full count before a thread starts, so that a quick worker cannot reach 0 while
    // others are still to be started.
    std::atomic<size_t> running { plugins.size() };
    std::vector<std::thread> workers;
    for (auto& plugin : plugins)
        workers.emplace_back ([&, p = plugin.get()]
        {
            for (size_t i = next++; i < jobs.size(); i = next++)
            {
                auto& job = *jobs[i];
                if (job.state != RenderJob::waiting)
                    continue;
                job.lastBlockMs = Watchdog::nowMs();
                job.state = RenderJob::running;
                StemRenderer renderer (*p, settings);
                try
                {
                    job.result = renderer.render (job.input, job.outputFolder, [&job] (double f)
                    {
                        job.progress = f;
                        job.lastBlockMs = Watchdog::nowMs();
                    });
                }
                catch (const std::exception& e) // out of memory, most likely: this file fails, the others go on
                {
                    // An exception that left the thread's function would end the whole process.
                    job.result.exitCode = StemRenderer::outputError;
                    job.result.message = "rendering " + job.input + " failed: " + e.what();
                }
                job.state = RenderJob::finished;
            }
            if (--running == 0)
                juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    // Without workers nothing here would stop the loop, and run would not return.
    if (! workers.empty())
        juce::MessageManager::getInstance()->runDispatchLoop();
    for (auto& worker : workers)
        worker.join();
}
} // namespace JobPool
