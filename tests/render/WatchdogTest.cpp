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

TEST (WatchdogDeathTest, GivingUpNamesTheFileAndEndsTheProcessWithExitCodeThree)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    RenderJob job;
    job.input = "/music/a.wav";
    EXPECT_EXIT (Watchdog (90).giveUp (job), ::testing::ExitedWithCode (3),
                 "^partiva-render: error: the plug-in stopped responding while rendering /music/a.wav \\(no block for 90 s\\); "
                 "giving up on the files not finished yet\n$");
}
