// The stall watchdog: which jobs it counts as stalled, and how it gives up.

#include "Watchdog.h"

#include <gtest/gtest.h>

TEST (Watchdog, OnlyARunningJobWithNoBlockForLongerThanTheLimitIsStalled)
{
    struct Case
    {
        int stallSeconds;
        int state;
        int64_t lastBlockMs, nowMs;
        bool stalled;
    };
    const Case cases[] {
        { 120, RenderJob::running, 1000, 121'000, false }, // exactly the limit
        { 120, RenderJob::running, 1000, 121'001, true },
        { 1, RenderJob::running, 5000, 4000, false }, // a block returned since the clock was read
        { 0, RenderJob::running, 0, 1'000'000'000, false }, // 0: waits for ever
        { 120, RenderJob::waiting, 0, 1'000'000'000, false },
        { 120, RenderJob::finished, 0, 1'000'000'000, false },
    };
    for (const auto& c : cases)
    {
        RenderJob job;
        job.state = c.state;
        job.lastBlockMs = c.lastBlockMs;
        EXPECT_EQ (Watchdog (c.stallSeconds).stalled (job, c.nowMs), c.stalled)
            << c.stallSeconds << " s, state " << c.state << ", last block at " << c.lastBlockMs << " ms, now " << c.nowMs;
    }
}

TEST (WatchdogDeathTest, GivingUpNamesTheFileAndEndsWithTheHighestCodeAmongTheFailures)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    struct Case
    {
        std::vector<int> finished; // exit codes of the files done before the stall
        int exitCode;
    };
    const Case cases[] {
        { {}, 3 },
        { { 0, 5 }, 3 },     // damage ranks below any failure
        { { 2, 0 }, 3 },
        { { 4 }, 4 },        // an output failure outranks the stall
        { { 5, 4, 2 }, 4 },
    };
    for (const auto& c : cases)
    {
        RenderJobs jobs;
        for (const int code : c.finished)
        {
            jobs.push_back (std::make_unique<RenderJob>());
            jobs.back()->state = RenderJob::finished;
            jobs.back()->result.exitCode = code;
        }
        jobs.push_back (std::make_unique<RenderJob>());
        auto& stalled = *jobs.back();
        stalled.input = "/music/a.wav";
        stalled.state = RenderJob::running;
        // Not finished: what its result holds does not count yet.
        jobs.push_back (std::make_unique<RenderJob>());
        jobs.back()->result.exitCode = 4;
        EXPECT_EXIT (Watchdog (90).giveUp (stalled, jobs), ::testing::ExitedWithCode (c.exitCode),
                     "^partiva-render: error: the plug-in stopped responding while rendering /music/a.wav \\(no block for 90 s\\); "
                     "giving up on the files not finished yet\n$")
            << ::testing::PrintToString (c.finished);
    }
}
