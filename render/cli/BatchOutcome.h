#pragma once

#include "RenderJob.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The exit-code policy: how the files' own exit codes (RenderExit) make the process's.
// A failed file does not stop the others, so the code says the worst that happened.
class BatchOutcome
{
public:
    explicit BatchOutcome (const std::vector<int>& fileExitCodes);

    // The code of a run that ends early for cause (a stall, a plug-in that did not
    // load): cause, or the higher code a file finished before failed with.
    static int endedEarly (int cause, const RenderJobs& jobs);

    // The highest code among the failed files; else 5 when some input was damaged; else 0.
    int exitCode() const;

    // What became of each file, counted; empty for a single file, whose own message says it.
    std::string summary() const;

private:
    size_t files = 0;
    int failed = 0;
    int damaged = 0;
    int worst = 0;
    std::map<int, int> failures; // how many files failed with each code
};
