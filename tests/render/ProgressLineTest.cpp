// The progress line's text, and the reports of finished renders.

#include "ProgressLine.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace
{
// Builds short lists of render jobs and checks the line of text made from them at a given terminal
// width, then what reaches stdout and stderr as jobs finish. jobsOf turns table rows into jobs,
// and a test fills in their results afterwards. CapturedOutput swaps the buffers of the global
// streams, so it has to be created before the code that prints and outlive it.
struct Shown
{
    int state;
    double progress;
    std::string input;
};

RenderJobs jobsOf (const std::vector<Shown>& shown)
{
    RenderJobs jobs;
    for (const auto& s : shown)
    {
        auto job = std::make_unique<RenderJob>();
        job->state = s.state;
        job->progress = s.progress;
        job->input = s.input;
        jobs.push_back (std::move (job));
    }
    return jobs;
}

// What the program writes to std::cout and std::cerr while it lives.
class CapturedOutput
{
public:
    // Given a buffer, rdbuf installs it and returns the one it replaced, so each initialiser both
    // redirects a stream and keeps what the destructor must put back.
    CapturedOutput() : oldOut (std::cout.rdbuf (out.rdbuf())), oldErr (std::cerr.rdbuf (err.rdbuf())) {}
    ~CapturedOutput()
    {
        std::cout.rdbuf (oldOut);
        std::cerr.rdbuf (oldErr);
    }
    std::string takeOut() { return take (out); }
    std::string takeErr() { return take (err); }

private:
    static std::string take (std::ostringstream& stream)
    {
        auto text = stream.str();
        // str() only copies the text. Without this reset the next take would return the old output
        // again, and the "reported again" checks would fail.
        stream.str ({});
        return text;
    }
    // Declared before the saved pointers because members are initialised in declaration order:
    // these buffers must exist when the constructor hands them to the global streams.
    std::ostringstream out, err;
    std::streambuf* oldOut;
    std::streambuf* oldErr;
};
} // namespace

TEST (ProgressLine, ShowsEachRunningRenderAndHowManyAreDoneCutToTheTerminal)
{
    constexpr auto waiting = RenderJob::waiting, running = RenderJob::running, finished = RenderJob::finished;
    struct Case
    {
        std::vector<Shown> jobs;
        size_t width;
        std::string line;
    };
    // Percentages are rounded, so 0.996 shows 100% while the render still runs. The line may fill
    // width - 1 columns: "song.wav 50%" has 12 characters and fits at 13, but at 12 it becomes ten
    // characters and a "~".
    const Case cases[] {
        { { { running, 0.5, "/m/song.wav" } }, 80, "song.wav 50%" }, // one file: no count
        { { { waiting, 0.0, "/m/song.wav" } }, 80, "" },
        { { { running, 0.994, "song.wav" } }, 80, "song.wav 99%" },
        { { { running, 0.996, "song.wav" } }, 80, "song.wav 100%" },
        { { { finished, 1.0, "/m/a.wav" }, { running, 0.254, "/m/b.mp3" }, { waiting, 0.0, "/m/c.wav" } }, 80, "[1/3]  b.mp3 25%" },
        { { { running, 1.0, "/m/a.wav" }, { running, 0.0, "/m/b.wav" } }, 80, "[0/2]  a.wav 100%  b.wav 0%" },
        { { { finished, 1.0, "/m/a.wav" }, { finished, 1.0, "/m/b.wav" } }, 80, "[2/2]" },
        // The cursor takes the last column: a line as wide as the terminal is cut.
        { { { running, 0.5, "/m/song.wav" } }, 13, "song.wav 50%" },
        { { { running, 0.5, "/m/song.wav" } }, 12, "song.wav 5~" },
        { { { running, 1.0, "/m/a.wav" }, { running, 0.0, "/m/b.wav" } }, 12, "[0/2]  a.w~" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ProgressLine::text (jobsOf (c.jobs), c.width), c.line) << "width " << c.width;
}

TEST (ProgressLine, EachFinishedRenderIsReportedOnceWithItsStemsListedUnlessQuiet)
{
    for (const bool listOutputs : { true, false })
    {
        auto jobs = jobsOf ({ { RenderJob::finished, 1.0, "/m/a.wav" }, { RenderJob::finished, 1.0, "/m/b.wav" },
                              { RenderJob::running, 0.5, "/m/c.wav" } });
        jobs[0]->result.exitCode = RenderExit::damagedInput;
        jobs[0]->result.warnings = { "the file ends early", "3 damaged packets" };
        jobs[0]->result.outputs = { "/m/a.vocals.wav", "/m/a.instrumental.wav" };
        jobs[1]->result.exitCode = RenderExit::pluginError;
        jobs[1]->result.message = "the plug-in refused a stereo layout";
        // With a limit of 0 no job counts as stalled, so the one left running at 50% cannot be
        // given up on.
        const Watchdog waitsForEver (0);
        CapturedOutput output;
        {
            // The inner scope destroys the line while output is still captured, so the last check
            // also sees what its destructor writes.
            ProgressLine line (jobs, false, listOutputs, waitsForEver);
            line.update();
            EXPECT_EQ (output.takeErr(), "partiva-render: warning: a.wav: the file ends early\n"
                                         "partiva-render: warning: a.wav: 3 damaged packets\n"
                                         "partiva-render: error: the plug-in refused a stereo layout\n");
            EXPECT_EQ (output.takeOut(), listOutputs ? "/m/a.vocals.wav\n/m/a.instrumental.wav\n" : "");

            line.update();
            EXPECT_EQ (output.takeErr() + output.takeOut(), "") << "reported again";

            jobs[2]->result.outputs = { "/m/c.vocals.wav" };
            // This job finishes after the last update, so finish has to report it.
            jobs[2]->state = RenderJob::finished;
            line.finish();
            EXPECT_EQ (output.takeErr(), "");
            EXPECT_EQ (output.takeOut(), listOutputs ? "/m/c.vocals.wav\n" : "");
        }
        EXPECT_EQ (output.takeErr() + output.takeOut(), "") << "reported again when the line goes";
    }
}
