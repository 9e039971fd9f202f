/*
 * Turns the command's inputs into render jobs and weeds out those that cannot be read. Discovery
 * makes one job per input, already finished if the input failed; a later pass tries to open the
 * rest and gathers the output folders still needed. Failed jobs stay in the list with their code
 * and message.
 */
#include "JobDiscovery.h"

#include "AudioDecoder.h"
#include "InputFiles.h"

namespace JobDiscovery
{
namespace
{
RenderJobs collectJobs (const std::vector<InputFiles::Input>& inputs)
{
    RenderJobs jobs;
    for (const auto& input : inputs)
    {
        auto job = std::make_unique<RenderJob>();
        job->input = input.path;
        job->outputFolder = input.outputFolder;
        if (input.failure != 0)
        {
            job->result.exitCode = input.failure;
            job->result.message = input.message;
            job->state = RenderJob::finished;
        }
        jobs.push_back (std::move (job));
    }
    return jobs;
}
} // namespace

Found discover (const RenderOptions& options)
{
    auto inputs = InputFiles::collect (options.inputs, options.outputDir);
    // Must run before collectJobs, because it marks failures in inputs itself.
    auto conflicts = InputFiles::checkOutputs (inputs, options.settings.stems(), options.settings.format);
    return { collectJobs (inputs), std::move (conflicts) };
}

std::set<std::string> openInputs (RenderJobs& jobs)
{
    std::set<std::string> folders;
    for (auto& job : jobs)
    {
        // Keeps the code and message of an earlier failure.
        if (job->state == RenderJob::finished)
            continue;
        std::string error;
        if (AudioDecoder::open (job->input, error) == nullptr)
        {
            job->result.exitCode = RenderExit::inputError;
            job->result.message = error + ": " + job->input;
            job->state = RenderJob::finished;
            continue;
        }
        folders.insert (job->outputFolder);
    }
    return folders;
}
} // namespace JobDiscovery
