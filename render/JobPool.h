#pragma once

#include "HostedPlugin.h"
#include "ProgressLine.h"
#include "RenderJob.h"
#include "StemRenderer.h"

#include <memory>
#include <vector>

// Renders the waiting jobs, each plug-in on a thread of its own that takes the next
// waiting job until none is left.
namespace JobPool
{
// Call it on the message thread: it runs the dispatch loop the plug-ins need meanwhile,
// and updates the progress line 8 times a second. Returns when every job has finished.
void run (RenderJobs& jobs, const std::vector<std::unique_ptr<HostedPlugin>>& plugins,
          const StemRenderer::Settings& settings, ProgressLine& progress);
} // namespace JobPool
