// The exit-code policy: the files' own exit codes, in any order, and the process's exit
// code and summary line they make.

#include "BatchOutcome.h"

#include <gtest/gtest.h>

TEST (BatchOutcome, FilesExitCodesMakeTheProcesssExitCodeAndSummary)
{
    struct Case
    {
        std::vector<int> files;
        int exitCode;
        std::string summary;
    };
    const Case cases[] {
        // A single file's own message says what happened: no summary.
        { { 0 }, 0, "" },
        { { 2 }, 2, "" },
        { { 3 }, 3, "" },
        { { 4 }, 4, "" },
        { { 5 }, 5, "" },
        { { 0, 0 }, 0, "2 files: 2 rendered" },
        { { 5, 0, 5 }, 5, "3 files: 3 rendered (2 from damaged input)" },
        // A failure outranks damage; the highest failure wins, whatever the order.
        { { 0, 5, 2 }, 2, "3 files: 2 rendered (1 from damaged input), 1 failed (1 unreadable input)" },
        { { 4, 2, 0 }, 4, "3 files: 1 rendered, 2 failed (1 unreadable input, 1 output failure)" },
        { { 3, 4, 3, 2, 5 }, 4, "5 files: 1 rendered (1 from damaged input), 4 failed (1 unreadable input, 2 plug-in failure, 1 output failure)" },
        { { 2, 2 }, 2, "2 files: 0 rendered, 2 failed (2 unreadable input)" },
    };
    for (const auto& c : cases)
    {
        const BatchOutcome outcome (c.files);
        const auto shown = ::testing::PrintToString (c.files);
        EXPECT_EQ (outcome.exitCode(), c.exitCode) << shown;
        EXPECT_EQ (outcome.summary(), c.summary) << shown;
    }
}
