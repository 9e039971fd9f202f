#pragma once

#include "RenderJob.h"
#include "RenderOptions.h"

#include <set>
#include <string>
#include <vector>

// The renders a command line asks for, found and checked before any plug-in starts.
namespace JobDiscovery
{
struct Found
{
    RenderJobs jobs;
    // Stems that would overwrite an input or each other: then nothing may be rendered.
    std::vector<std::string> conflicts;
};

// Files and folders on the command line as one list of renders, each input once (see
// InputFiles::collect). An input that cannot be rendered (missing, not a regular file,
// a folder without audio, stem names too long) is a finished job with its exit code.
Found discover (const RenderOptions& options);

// Opens every input not failed yet, before the slow plug-in start: a bad one fails
// alone. Returns the output folders of the others.
std::set<std::string> openInputs (RenderJobs& jobs);
} // namespace JobDiscovery
