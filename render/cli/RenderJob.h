#pragma once

#include "RenderResult.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One input's render: written by the thread that renders it, read by the message thread
// that reports its progress and outcome.
struct RenderJob
{
    std::string input;
    std::string outputFolder;
    RenderResult result;
    std::atomic<double> progress { 0.0 };
    std::atomic<int64_t> lastBlockMs { 0 }; // when the plug-in last returned a block (Watchdog::nowMs)
    std::atomic<int> state { waiting };
    bool reported = false;

    enum { waiting, running, finished };
};

using RenderJobs = std::vector<std::unique_ptr<RenderJob>>;
