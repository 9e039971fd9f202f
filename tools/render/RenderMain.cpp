// partiva-render: separates audio files offline through the Partiva VST3 plug-in,
// hosted the way a DAW hosts it.

#include "AudioDecoder.h"
#include "HostedPlugin.h"
#include "StemFiles.h"
#include "StemRenderer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Printed to stdout for --help, and to stderr when no input is given. The defaults here are plain
// text, so a changed default in Options needs the same change here.
constexpr const char* usage =
    "usage: partiva-render [options] <file or folder>...\n"
    "\n"
    "Separates each input into vocals and instrumental with the Partiva plug-in.\n"
    "Reads WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and M4A/AAC; a folder stands for the\n"
    "audio files in it and its subfolders. The stems are <name>.vocals.<ext> and\n"
    "<name>.instrumental.<ext>, with the input's rate, channels and length: WAV for WAV\n"
    "or AIFF input (at its bit depth), 24-bit FLAC for compressed input.\n"
    "\n"
    "options:\n"
    "  -o, --output-dir DIR   folder for the stems (default: beside each input; files\n"
    "                         found in a folder keep their subfolders below DIR)\n"
    "  -s, --stems WHICH      vocals, instrumental or both (default: both)\n"
    "      --format F         wav or flac for every stem (default: see above)\n"
    "  -f, --float            32-bit float WAV stems (keeps samples above full scale)\n"
    "  -j, --jobs N           render N files at once, each in its own plug-in (default: 1)\n"
    "  -b, --block-size N     host block size in samples (default: 512)\n"
    "      --stall-timeout S  give up (exit 3) when the plug-in returns no block for S\n"
    "                         seconds (default: 120; 0: wait for ever)\n"
    "  -p, --plugin PATH      the .vst3 bundle to host (default: the one this build made)\n"
    "  -q, --quiet            no progress display and no list of written files\n"
    "  -h, --help             this text\n"
    "\n"
    "exit status: 0 all rendered; 1 usage error or conflicting outputs (nothing written);\n"
    "2 unreadable input; 3 plug-in failure; 4 output failure (for several files, the\n"
    "highest of these among the failed ones; the others are still rendered); 5 all\n"
    "rendered, but some input was damaged (shorter than its header declares, damaged\n"
    "packets, NaN or infinite samples): see the warnings.\n";

// Only filters what a folder search finds. A file named directly on the command line is tried
// whatever its extension, and AudioDecoder::open decides.
constexpr const char* audioExtensions = "wav;wave;bwf;rf64;w64;aif;aiff;aifc;flac;ogg;oga;opus;mp3;m4a;mp4;aac";

struct Options
{
    juce::StringArray inputs;
    // Stays an empty juce::File unless -o is given; collectJobs takes that to mean "beside each
    // input".
    juce::File outputDir;
    juce::File bundle = HostedPlugin::defaultBundle();
    StemRenderer::Settings settings;
    int jobs = 1;
    // 0 turns the stall check in ProgressDisplay::update off.
    int stallSeconds = 120;
    bool quiet = false;
};

void printError (const juce::String& message)
{
    std::cerr << "partiva-render: error: " << message << std::endl;
}

// Hands the code back so that a caller can print the message and set or return the status in one
// expression.
int fail (int code, const juce::String& message)
{
    printError (message);
    return code;
}

// An empty result means the program ends now with exitCode: 0 after --help, usageError otherwise,
// with the message already printed. Arguments are handled from left to right, so the last of
// several equal options wins, and --help only counts if no earlier argument was wrong.
std::optional<Options> parseArguments (const juce::StringArray& args, int& exitCode)
{
    Options options;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Moves i on to the option's value, so the main loop does not see it as an argument of its
        // own. The value may start with a dash: "-o -q" names a folder "-q".
        auto value = [&]() -> std::optional<juce::String>
        {
            if (i + 1 >= args.size())
                return std::nullopt;
            // arg still refers to the option itself after this step, so the comparisons below keep
            // working.
            return args[++i];
        };
        auto number = [&] (const juce::String& text, int low, int high, const char* what) -> std::optional<int>
        {
            // The digit check rejects what getIntValue would half accept, such as "12x" read as
            // 12. The empty check is needed because an empty text passes containsOnly and reads as
            // 0, which --stall-timeout allows.
            const int n = text.getIntValue();
            if (text.isEmpty() || ! text.containsOnly ("0123456789") || n < low || n > high)
            {
                exitCode = fail (StemRenderer::usageError, juce::String (what) + " must be a number from " + juce::String (low)
                                                               + " to " + juce::String (high) + ", not '" + text + "'");
                return std::nullopt;
            }
            return n;
        };

        // A lone "-" is an input, and so is everything after "--": "-- -song.wav" renders a file
        // whose name starts with a dash.
        if (optionsEnded || ! arg.startsWith ("-") || arg.length() == 1)
        {
            options.inputs.add (arg);
            continue;
        }

        if (arg == "--")
            optionsEnded = true;
        else if (arg == "-h" || arg == "--help")
        {
            std::cout << usage;
            exitCode = 0;
            return std::nullopt;
        }
        else if (arg == "-q" || arg == "--quiet")
            options.quiet = true;
        else if (arg == "-f" || arg == "--float")
            options.settings.floatOutput = true;
        else if (arg == "-o" || arg == "--output-dir" || arg == "-s" || arg == "--stems" || arg == "-b"
                 || arg == "--block-size" || arg == "-p" || arg == "--plugin" || arg == "-j" || arg == "--jobs"
                 || arg == "--format" || arg == "--stall-timeout")
        {
            const auto v = value();
            if (! v)
            {
                exitCode = fail (StemRenderer::usageError, arg + " needs a value");
                return std::nullopt;
            }

            // getChildFile resolves a relative path against the working directory and keeps an
            // absolute one as it is.
            if (arg == "-o" || arg == "--output-dir")
                options.outputDir = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else if (arg == "-p" || arg == "--plugin")
                options.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else if (arg == "-b" || arg == "--block-size")
            {
                // On failure number() has already printed the message and set exitCode, so
                // returning empty is enough here and in the other numeric options.
                const auto n = number (*v, 1, 65536, "block size");
                if (! n)
                    return std::nullopt;
                options.settings.blockSize = *n;
            }
            else if (arg == "-j" || arg == "--jobs")
            {
                const auto n = number (*v, 1, 64, "--jobs");
                if (! n)
                    return std::nullopt;
                options.jobs = *n;
            }
            else if (arg == "--stall-timeout")
            {
                const auto n = number (*v, 0, 86400, "--stall-timeout");
                if (! n)
                    return std::nullopt;
                options.stallSeconds = *n;
            }
            else if (arg == "--format")
            {
                if (*v == "wav")
                    options.settings.format = StemRenderer::OutputFormat::wav;
                else if (*v == "flac")
                    options.settings.format = StemRenderer::OutputFormat::flac;
                else
                {
                    exitCode = fail (StemRenderer::usageError, "--format takes wav or flac, not '" + *v + "'");
                    return std::nullopt;
                }
            }
            else
            {
                // Each choice sets both flags, so nothing of an earlier --stems remains: "-s
                // vocals -s instrumental" writes the instrumental only.
                if (*v == "vocals")
                    options.settings.writeVocals = true, options.settings.writeInstrumental = false;
                else if (*v == "instrumental")
                    options.settings.writeVocals = false, options.settings.writeInstrumental = true;
                else if (*v == "both")
                    options.settings.writeVocals = options.settings.writeInstrumental = true;
                else
                {
                    exitCode = fail (StemRenderer::usageError, "--stems takes vocals, instrumental or both, not '" + *v + "'");
                    return std::nullopt;
                }
            }
        }
        else
        {
            exitCode = fail (StemRenderer::usageError, "unknown option " + arg + " (see --help)");
            return std::nullopt;
        }
    }

    // Checked after the loop so that the order of --float and --format does not matter. Without
    // --format, --float forces WAV, also for compressed input that would otherwise get FLAC stems.
    if (options.settings.floatOutput)
    {
        if (options.settings.format == StemRenderer::OutputFormat::flac)
        {
            exitCode = fail (StemRenderer::usageError, "--float needs WAV output (FLAC holds 16- or 24-bit integers)");
            return std::nullopt;
        }
        options.settings.format = StemRenderer::OutputFormat::wav;
    }

    if (options.inputs.isEmpty())
    {
        std::cerr << usage;
        exitCode = StemRenderer::usageError;
        return std::nullopt;
    }
    return options;
}

// One input and its render, shared by the main thread and the worker that takes it. The worker
// fills result before it sets state to finished, and the main thread reads result only after
// seeing finished; that order is what makes the plain result member usable across threads. The
// jobs are held by pointer because the atomics cannot be moved.
struct Job
{
    juce::File input;
    juce::File outputFolder;
    StemRenderer::Result result;
    // Fraction done, from 0 to 1; the display multiplies it by 100.
    std::atomic<double> progress { 0.0 };
    std::atomic<int64_t> lastBlockMs { 0 }; // when the plug-in last returned a block
    // Only moves forward. A job that fails before rendering goes straight from waiting to
    // finished, and the workers then pass over it.
    std::atomic<int> state { waiting };
    // Used on the main thread only, so it needs no atomic.
    bool reported = false;

    enum { waiting, running, finished };
};

// The stems of a render of our own: never taken as input when a folder is searched.
bool looksLikeAStem (const juce::File& file)
{
    // For song.vocals.wav the name without extension is "song.vocals", which matches. Only the
    // folder search asks this, so a stem named directly on the command line is still rendered.
    const auto name = file.getFileNameWithoutExtension();
    return file.hasFileExtension ("wav;flac") && (name.endsWith (".vocals") || name.endsWith (".instrumental"));
}

// A key for comparing paths: symbolic links and ".." are resolved as far as the path exists and
// the rest is only normalised, so it also works for stems that are not written yet.
std::string canonical (const juce::File& file)
{
    std::error_code ignored;
    return std::filesystem::weakly_canonical (file.getFullPathName().toStdString(), ignored).string();
}

// Files and folders on the command line as one list of renders, each input once.
std::vector<std::unique_ptr<Job>> collectJobs (const Options& options)
{
    std::vector<std::unique_ptr<Job>> jobs;
    std::set<std::string> seen;
    auto add = [&] (const juce::File& input, const juce::File& folder)
    {
        // The first mention decides the output folder; a later mention of the same file is dropped
        // even if it would have led to another folder.
        if (! seen.insert (canonical (input)).second)
            return;
        auto job = std::make_unique<Job>();
        job->input = input;
        job->outputFolder = folder;
        jobs.push_back (std::move (job));
    };

    const bool intoOutputDir = options.outputDir != juce::File();
    for (const auto& argument : options.inputs)
    {
        const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (argument);
        // A path that does not exist is no directory either, so it becomes a job and the input
        // check in main reports it.
        if (! path.isDirectory())
        {
            add (path, intoOutputDir ? options.outputDir : path.getParentDirectory());
            continue;
        }

        auto found = path.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::noCycles);
        // The search returns files in no fixed order; sorting makes the order of the renders
        // repeatable.
        found.sort();
        bool any = false;
        for (const auto& file : found)
        {
            if (file.isHidden() || file.getFileName().startsWithChar ('.') || ! file.hasFileExtension (audioExtensions)
                || looksLikeAStem (file))
                continue;
            // Keeps the subfolders below the output folder: with "-o out", music/live/a.flac found
            // under music goes to out/live.
            const auto relative = file.getParentDirectory().getRelativePathFrom (path);
            add (file, intoOutputDir ? options.outputDir.getChildFile (relative) : file.getParentDirectory());
            // Set even when add drops the file as a duplicate, so a folder whose files were all
            // named before does not count as empty.
            any = true;
        }
        if (! any)
        {
            // Reported like an unreadable file, so that the others still render.
            add (path, path);
            jobs.back()->result.exitCode = StemRenderer::inputError;
            jobs.back()->result.message = "no audio files in the folder " + path.getFullPathName();
            jobs.back()->state = Job::finished;
        }
    }
    return jobs;
}

// Outputs that would overwrite an input, or the stems of another input of this call.
juce::StringArray findConflicts (const std::vector<std::unique_ptr<Job>>& jobs, const StemRenderer::Settings& settings)
{
    juce::StringArray conflicts;
    std::map<std::string, const Job*> inputs;
    // Device and inode numbers recognise an input reached by another name, such as a hard link,
    // which a comparison of paths would miss.
    std::set<std::pair<dev_t, ino_t>> inputIds;
    // All inputs are gathered before any target is checked, because a stem may also collide with
    // an input that comes later in the list.
    for (const auto& job : jobs)
    {
        inputs[canonical (job->input)] = job.get();
        struct stat info {};
        if (::stat (job->input.getFullPathName().toRawUTF8(), &info) == 0)
            inputIds.insert ({ info.st_dev, info.st_ino });
    }

    // The first job to claim a path keeps it, and a later one is the conflict. For example
    // song.wav and song.aiff in one folder both lead to song.vocals.wav.
    std::map<std::string, const Job*> targets;
    for (const auto& job : jobs)
    {
        if (job->state == Job::finished)
            continue;
        for (const auto* stem : { "vocals", "instrumental" })
        {
            if ((juce::String (stem) == "vocals" && ! settings.writeVocals) || (juce::String (stem) == "instrumental" && ! settings.writeInstrumental))
                continue;
            const auto target = StemRenderer::stemFile (job->input, job->outputFolder, stem, settings);
            const auto key = canonical (target);
            struct stat info {};
            // Rendering song.wav while song.vocals.wav is also an input is caught by the path. The
            // inode check can only match a target that already exists.
            const bool isAnInput = inputs.count (key) > 0
                                   || (::stat (target.getFullPathName().toRawUTF8(), &info) == 0 && inputIds.count ({ info.st_dev, info.st_ino }) > 0);
            if (isAnInput)
                conflicts.add ("the " + juce::String (stem) + " stem of " + job->input.getFullPathName() + " would overwrite the input "
                               + target.getFullPathName());
            else if (const auto other = targets.find (key); other != targets.end())
                conflicts.add (other->second->input.getFullPathName() + " and " + job->input.getFullPathName() + " would both write "
                               + target.getFullPathName() + " (use -o with separate folders, or rename one)");
            else
                targets[key] = job.get();
        }
    }
    return conflicts;
}

juce::String failureKind (int code)
{
    switch (code)
    {
        case StemRenderer::inputError: return "unreadable input";
        case StemRenderer::pluginError: return "plug-in failure";
        case StemRenderer::outputError: return "output failure";
        default: return "failure";
    }
}

// Reports finished renders and redraws one line with every running render's progress.
class ProgressDisplay : private juce::Timer
{
public:
    // jobsToShow is held by reference and must outlive the display. The timer calls back on the
    // message thread, so it only fires while main runs the dispatch loop; finish() covers
    // everything before and after that.
    ProgressDisplay (std::vector<std::unique_ptr<Job>>& jobsToShow, bool showProgress, bool listOutputs, int stallSeconds)
        : jobs (jobsToShow), progressLine (showProgress), listFiles (listOutputs), stallLimitMs (int64_t { stallSeconds } * 1000)
    {
        startTimerHz (8);
    }

    // A second finish() has no effect: each job is already marked as reported and no line is
    // drawn.
    ~ProgressDisplay() override { finish(); }

    // Reports what is left and takes the progress line away.
    void finish()
    {
        // With progressLine off, update() still reports the jobs that ended since the last tick
        // but does not draw the line again.
        stopTimer();
        progressLine = false;
        update();
        clearLine();
    }

    // Steady clock, so a change of the system time cannot look like a stall. Only differences
    // between two values mean anything.
    static int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void update()
    {
        for (auto& job : jobs)
        {
            if (! job->reported && job->state == Job::finished)
            {
                // Takes the progress line away first, or the message would start in the middle of
                // it.
                clearLine();
                report (*job);
                listOutputs (*job);
            }
            // A plug-in that stops returning blocks would hold the batch for ever; its
            // call cannot be abandoned, so the process ends, leaving nothing half-written.
            if (stallLimitMs > 0 && job->state == Job::running && nowMs() - job->lastBlockMs > stallLimitMs)
            {
                clearLine();
                printError ("the plug-in stopped responding while rendering " + job->input.getFullPathName() + " (no block for "
                            + juce::String (stallLimitMs / 1000) + " s); giving up on the files not finished yet");
                // _Exit runs no destructors and no exit handlers, so the temporary files have to
                // be removed by hand before it.
                StemFiles::removeAllTemporaries();
                std::_Exit (StemRenderer::pluginError);
            }
        }

        // Placed after the loop above so that reports and the stall check also work with --quiet
        // or when stderr is not a terminal.
        if (! progressLine)
            return;

        size_t done = 0;
        juce::String line;
        for (auto& job : jobs)
        {
            // Counts failed jobs too, so the count reaches the total at the end of every batch.
            done += job->state == Job::finished ? 1 : 0;
            if (job->state == Job::running)
                line << "  " << job->input.getFileName() << " " << juce::String (juce::roundToInt (job->progress * 100.0)) << "%";
        }
        // Several files give "[3/10]  a.wav 40%  b.flac 12%"; a single one gives just "a.wav 40%",
        // without the two leading spaces.
        if (jobs.size() > 1)
            line = "[" + juce::String (done) + "/" + juce::String (jobs.size()) + "]" + line;
        else
            line = line.trimStart();

        // Falls back to 80 columns when the terminal gives no width or one of 10 or less.
        winsize size {};
        const int width = ::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col : 80;
        // A line that wraps could not be erased with a carriage return. At width 80, a line of 80
        // or more characters is cut to 78 and "~", which leaves the last column free.
        if (line.length() >= width)
            line = line.substring (0, width - 2) + "~";
        // Goes back to the first column and erases to the end of the line. The text is passed
        // through %s because it contains percent signs itself.
        std::fprintf (stderr, "\r\033[K%s", line.toRawUTF8());
        std::fflush (stderr);
        drawn = true;
    }

    // The paths go to stdout and everything else to stderr, so a script can read the list. Each
    // line is flushed so that a reader gets it as soon as the file is reported.
    void listOutputs (const Job& job) const
    {
        if (listFiles)
            for (const auto& written : job.result.outputs)
                std::cout << written.getFullPathName() << "\n" << std::flush;
    }

    // Static and public because main also calls it when a plug-in fails to load, before any
    // display exists.
    static void report (Job& job)
    {
        job.reported = true;
        const auto& r = job.result;
        // Damaged input still counts as rendered: its warnings are shown instead of an error.
        if (r.exitCode != StemRenderer::success && r.exitCode != StemRenderer::damagedInput)
        {
            printError (r.message);
            return;
        }
        for (const auto& warning : r.warnings)
            std::cerr << "partiva-render: warning: " << job.input.getFileName() << ": " << warning << std::endl;
    }

private:
    void timerCallback() override { update(); }

    void clearLine()
    {
        // Writes the escape codes only after a line was drawn, so redirected output stays free of
        // them.
        if (drawn)
            std::fprintf (stderr, "\r\033[K");
        drawn = false;
    }

    std::vector<std::unique_ptr<Job>>& jobs;
    bool progressLine;
    bool listFiles;
    int64_t stallLimitMs;
    bool drawn = false;
};
} // namespace

// Cheap checks come first: arguments, conflicts and inputs are settled before a plug-in is loaded.
// Then each worker thread renders with its own plug-in while this thread runs the message loop,
// and at the end the results of all jobs become one summary and one exit status.
int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    int exitCode = 0;
    const auto options = parseArguments (args, exitCode);
    if (! options)
        return exitCode;

    StemFiles::removeTemporariesOnSignals();
    // A closed pipe on stdout (partiva-render ... | head -1) must not kill renders under way.
    std::signal (SIGPIPE, SIG_IGN);

    // The main thread is the message thread, which plug-in creation needs.
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    auto jobs = collectJobs (*options);
    // A single conflict refuses the whole run, but all of them are printed first, so that the user
    // can solve them in one go.
    if (const auto conflicts = findConflicts (jobs, options->settings); ! conflicts.isEmpty())
    {
        for (const auto& conflict : conflicts)
            printError ("refusing to render: " + conflict);
        return StemRenderer::usageError;
    }

    // Every input is checked before the slow plug-in start; a bad one fails alone.
    size_t renderable = 0;
    std::set<std::string> folders;
    for (auto& job : jobs)
    {
        if (job->state == Job::finished)
            continue;
        // The decoder is only opened as a test and dropped again. A failed open always leaves a
        // non-empty error, because the path is appended to whatever text it gave.
        std::string error;
        if (! job->input.existsAsFile())
            error = "input file not found: " + job->input.getFullPathName().toStdString();
        else if (AudioDecoder::open (job->input.getFullPathName().toStdString(), error) == nullptr)
            error += ": " + job->input.getFullPathName().toStdString();
        if (! error.empty())
        {
            // Only recorded here; the display prints it later.
            job->result.exitCode = StemRenderer::inputError;
            job->result.message = juce::String (error);
            job->state = Job::finished;
            continue;
        }
        ++renderable;
        folders.insert (job->outputFolder.getFullPathName().toStdString());
    }
    // Done before the workers start, while this run has no temporary files of its own in these
    // folders. The set visits a folder once however many inputs write to it.
    for (const auto& folder : folders)
        StemFiles::removeStaleTemporaries (folder);

    std::vector<std::unique_ptr<HostedPlugin>> plugins;
    // No more plug-ins than files to render: "-j 8" with three good inputs loads three, and with
    // none it loads nothing and starts no worker.
    for (size_t i = 0; i < std::min<size_t> (renderable, static_cast<size_t> (options->jobs)); ++i)
    {
        juce::String loadError;
        auto plugin = HostedPlugin::load (options->bundle, loadError);
        if (plugin == nullptr)
        {
            // One failed load ends the run even if others succeeded. Inputs already found bad are
            // reported here, because no display will do it.
            for (auto& job : jobs)
                if (job->state == Job::finished)
                    ProgressDisplay::report (*job);
            return fail (StemRenderer::pluginError, loadError);
        }
        plugins.push_back (std::move (plugin));
    }

    const bool showProgress = ! options->quiet && isatty (STDERR_FILENO) != 0;
    {
        ProgressDisplay display (jobs, showProgress, ! options->quiet, options->stallSeconds);
        // Hands out the job indices: each increment gives an index to one worker only, so no job
        // is rendered twice.
        std::atomic<size_t> next { 0 };
        // Set to the full number before any thread starts; counting up as they start would let a
        // quick first worker reach 0 and stop the loop too early.
        std::atomic<size_t> running { plugins.size() };
        std::vector<std::thread> workers;
        // p is copied because the loop variable changes before the thread may run. Everything else
        // is captured by reference and stays alive until the join below.
        for (auto& plugin : plugins)
            workers.emplace_back ([&, p = plugin.get()]
            {
                for (size_t i = next++; i < jobs.size(); i = next++)
                {
                    auto& job = *jobs[i];
                    if (job.state != Job::waiting)
                        continue;
                    // Must come before running is set, or the stall check could measure from 0 and
                    // end the process at once.
                    job.lastBlockMs = ProgressDisplay::nowMs();
                    job.state = Job::running;
                    // The renderer is new for each file, while the plug-in is used again for the
                    // worker's next one.
                    StemRenderer renderer (*p, options->settings);
                    try
                    {
                        job.result = renderer.render (job.input, job.outputFolder, [&job] (double f)
                        {
                            // Called while the render advances: it feeds the display and also
                            // proves to the stall check that the plug-in still answers.
                            job.progress = f;
                            job.lastBlockMs = ProgressDisplay::nowMs();
                        });
                    }
                    catch (const std::exception& e) // out of memory, most likely: this file fails, the others go on
                    {
                        // An exception leaving the thread function would end the whole process.
                        job.result.exitCode = StemRenderer::outputError;
                        job.result.message = "rendering " + job.input.getFullPathName() + " failed: " + e.what();
                    }
                    // Comes last, after a render and after an exception alike, since the main
                    // thread may read result from here on.
                    job.state = Job::finished;
                }
                // The last worker to leave releases the main thread from its message loop.
                if (--running == 0)
                    juce::MessageManager::getInstance()->stopDispatchLoop();
            });

        // Without workers nobody would stop the loop, and it would never return.
        if (! workers.empty())
            juce::MessageManager::getInstance()->runDispatchLoop();
        for (auto& worker : workers)
            worker.join();

        // Prints what ended after the last timer tick before the summary appears. When no worker
        // ran, this is where the bad inputs are reported.
        display.finish();
    }
    // Destroyed on the message thread, after all workers that used them have been joined.
    plugins.clear();

    int failed = 0, damaged = 0, worst = 0;
    std::map<int, int> failures;
    for (auto& job : jobs)
    {
        const int code = job->result.exitCode;
        // Kept out of worst: its status 5 is the highest number and would otherwise hide a real
        // failure. Failures with 2 and 4 give 4.
        if (code == StemRenderer::damagedInput)
            ++damaged;
        else if (code != StemRenderer::success)
            ++failed, ++failures[code], worst = std::max (worst, code);
    }

    if (jobs.size() > 1)
    {
        juce::String summary;
        // Rendered includes damaged input, for example "5 files: 4 rendered (1 from damaged
        // input), 1 failed (1 unreadable input)".
        summary << juce::String (jobs.size()) << " files: " << juce::String (static_cast<int> (jobs.size()) - failed) << " rendered";
        if (damaged > 0)
            summary << " (" << juce::String (damaged) << " from damaged input)";
        if (failed > 0)
        {
            juce::StringArray reasons;
            for (const auto& [code, count] : failures)
                reasons.add (juce::String (count) + " " + failureKind (code));
            summary << ", " << juce::String (failed) << " failed (" << reasons.joinIntoString (", ") << ")";
        }
        std::cerr << "partiva-render: " << summary << std::endl;
    }

    // A failed file outranks damaged input, so status 5 is returned only when every file was
    // rendered.
    if (failed > 0)
        return worst;
    return damaged > 0 ? StemRenderer::damagedInput : StemRenderer::success;
}
