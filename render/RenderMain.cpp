// partiva-render: separates audio files offline through the Partiva VST3 plug-in,
// hosted the way a DAW hosts it.

#include "AudioDecoder.h"
#include "HostedPlugin.h"
#include "InputFiles.h"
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
    "packets or failed checksums, a read error, NaN or infinite samples): see the warnings.\n";

struct Options
{
    std::vector<std::string> inputs; // bytes as given
    std::string outputDir;          // absolute; empty: beside each input
    juce::File bundle = HostedPlugin::defaultBundle();
    StemRenderer::Settings settings;
    int jobs = 1;
    int stallSeconds = 120;
    bool quiet = false;
};

void printError (const std::string& message)
{
    std::cerr << "partiva-render: error: " << message << std::endl;
}

int fail (int code, const std::string& message)
{
    printError (message);
    return code;
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF. Only such
// text may become a juce::String, whose conversion trusts its input.
bool isUtf8 (const std::string& text)
{
    for (size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char> (text[i]);
        size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xC0) != 0x80)
                return false;
        const auto second = length > 1 ? static_cast<unsigned char> (text[i + 1]) : 0x80;
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
            return false;
        i += length;
    }
    return true;
}

bool isNumber (const std::string& text)
{
    return ! text.empty() && text.size() <= 9 && text.find_first_not_of ("0123456789") == std::string::npos;
}

std::optional<Options> parseArguments (const std::vector<std::string>& args, int& exitCode)
{
    Options options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        auto value = [&]() -> std::optional<std::string>
        {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        auto number = [&] (const std::string& text, int low, int high, const char* what) -> std::optional<int>
        {
            const int n = isNumber (text) ? std::stoi (text) : -1;
            if (n < low || n > high)
            {
                exitCode = fail (StemRenderer::usageError, std::string (what) + " must be a number from " + std::to_string (low)
                                                               + " to " + std::to_string (high) + ", not '" + text + "'");
                return std::nullopt;
            }
            return n;
        };

        if (optionsEnded || arg.empty() || arg[0] != '-' || arg.size() == 1)
        {
            options.inputs.push_back (arg);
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

            if (arg == "-o" || arg == "--output-dir")
                options.outputDir = InputFiles::absolute (*v);
            else if (arg == "-p" || arg == "--plugin")
            {
                // The plug-in is loaded through JUCE, which takes its path as text.
                if (! isUtf8 (*v))
                {
                    exitCode = fail (StemRenderer::usageError, "the --plugin path is not valid UTF-8");
                    return std::nullopt;
                }
                options.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (v->c_str()));
            }
            else if (arg == "-b" || arg == "--block-size")
            {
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

    if (options.settings.floatOutput)
    {
        if (options.settings.format == StemRenderer::OutputFormat::flac)
        {
            exitCode = fail (StemRenderer::usageError, "--float needs WAV output (FLAC holds 16- or 24-bit integers)");
            return std::nullopt;
        }
        options.settings.format = StemRenderer::OutputFormat::wav;
    }

    if (options.inputs.empty())
    {
        std::cerr << usage;
        exitCode = StemRenderer::usageError;
        return std::nullopt;
    }
    return options;
}

struct Job
{
    std::string input;
    std::string outputFolder;
    StemRenderer::Result result;
    std::atomic<double> progress { 0.0 };
    std::atomic<int64_t> lastBlockMs { 0 }; // when the plug-in last returned a block
    std::atomic<int> state { waiting };
    bool reported = false;

    enum { waiting, running, finished };
};

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// Files and folders on the command line as one list of renders, each input once.
std::vector<std::unique_ptr<Job>> collectJobs (const std::vector<InputFiles::Input>& inputs)
{
    std::vector<std::unique_ptr<Job>> jobs;
    for (const auto& input : inputs)
    {
        auto job = std::make_unique<Job>();
        job->input = input.path;
        job->outputFolder = input.outputFolder;
        if (input.failure != 0)
        {
            job->result.exitCode = input.failure;
            job->result.message = input.message;
            job->state = Job::finished;
        }
        jobs.push_back (std::move (job));
    }
    return jobs;
}

std::string failureKind (int code)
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
    ProgressDisplay (std::vector<std::unique_ptr<Job>>& jobsToShow, bool showProgress, bool listOutputs, int stallSeconds)
        : jobs (jobsToShow), progressLine (showProgress), listFiles (listOutputs), stallLimitMs (int64_t { stallSeconds } * 1000)
    {
        startTimerHz (8);
    }

    ~ProgressDisplay() override { finish(); }

    // Reports what is left and takes the progress line away.
    void finish()
    {
        stopTimer();
        progressLine = false;
        update();
        clearLine();
    }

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
                clearLine();
                report (*job);
                listOutputs (*job);
            }
            // A plug-in that stops returning blocks would hold the batch for ever; its
            // call cannot be abandoned, so the process ends, leaving nothing half-written.
            if (stallLimitMs > 0 && job->state == Job::running && nowMs() - job->lastBlockMs > stallLimitMs)
            {
                clearLine();
                printError ("the plug-in stopped responding while rendering " + job->input + " (no block for "
                            + std::to_string (stallLimitMs / 1000) + " s); giving up on the files not finished yet");
                StemFiles::exitRemovingTemporaries (StemRenderer::pluginError);
            }
        }

        if (! progressLine)
            return;

        size_t done = 0;
        std::string line;
        for (auto& job : jobs)
        {
            done += job->state == Job::finished ? 1 : 0;
            if (job->state == Job::running)
                line += "  " + nameOf (job->input) + " " + std::to_string (static_cast<int> (job->progress * 100.0 + 0.5)) + "%";
        }
        if (jobs.size() > 1)
            line = "[" + std::to_string (done) + "/" + std::to_string (jobs.size()) + "]" + line;
        else
            line.erase (0, line.find_first_not_of (' ') == std::string::npos ? line.size() : line.find_first_not_of (' '));

        winsize size {};
        const size_t width = ::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col : 80;
        if (line.size() >= width)
            line = line.substr (0, width - 2) + "~";
        std::fprintf (stderr, "\r\033[K%s", line.c_str());
        std::fflush (stderr);
        drawn = true;
    }

    void listOutputs (const Job& job) const
    {
        if (listFiles)
            for (const auto& written : job.result.outputs)
                std::cout << written << "\n" << std::flush;
    }

    static void report (Job& job)
    {
        job.reported = true;
        const auto& r = job.result;
        if (r.exitCode != StemRenderer::success && r.exitCode != StemRenderer::damagedInput)
        {
            printError (r.message);
            return;
        }
        for (const auto& warning : r.warnings)
            std::cerr << "partiva-render: warning: " << nameOf (job.input) << ": " << warning << std::endl;
    }

private:
    void timerCallback() override { update(); }

    void clearLine()
    {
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

int main (int argc, char** argv)
{
    // First, before any thread exists: every thread must leave these signals to the one
    // that removes the temporaries.
    StemFiles::removeTemporariesOnSignals();
    // A closed pipe on stdout (partiva-render ... | head -1) must not kill renders under way.
    std::signal (SIGPIPE, SIG_IGN);

    // Names are bytes; none becomes text on the way to the file system.
    const std::vector<std::string> args (argv + 1, argv + argc);
    int exitCode = 0;
    const auto options = parseArguments (args, exitCode);
    if (! options)
        return exitCode;

    auto inputs = InputFiles::collect (options->inputs, options->outputDir);
    const auto conflicts = InputFiles::checkOutputs (inputs, StemRenderer::stems (options->settings), options->settings.format);
    auto jobs = collectJobs (inputs);

    // The main thread is the message thread, which plug-in creation needs.
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    if (! conflicts.empty())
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
        std::string error;
        if (AudioDecoder::open (job->input, error) == nullptr)
        {
            job->result.exitCode = StemRenderer::inputError;
            job->result.message = error + ": " + job->input;
            job->state = Job::finished;
            continue;
        }
        ++renderable;
        folders.insert (job->outputFolder);
    }
    for (const auto& folder : folders)
        StemFiles::removeStaleTemporaries (folder);

    std::vector<std::unique_ptr<HostedPlugin>> plugins;
    for (size_t i = 0; i < std::min<size_t> (renderable, static_cast<size_t> (options->jobs)); ++i)
    {
        juce::String loadError;
        auto plugin = HostedPlugin::load (options->bundle, loadError);
        if (plugin == nullptr)
        {
            for (auto& job : jobs)
                if (job->state == Job::finished)
                    ProgressDisplay::report (*job);
            return fail (StemRenderer::pluginError, loadError.toStdString());
        }
        plugins.push_back (std::move (plugin));
    }

    const bool showProgress = ! options->quiet && isatty (STDERR_FILENO) != 0;
    {
        ProgressDisplay display (jobs, showProgress, ! options->quiet, options->stallSeconds);
        std::atomic<size_t> next { 0 };
        std::atomic<size_t> running { plugins.size() };
        std::vector<std::thread> workers;
        for (auto& plugin : plugins)
            workers.emplace_back ([&, p = plugin.get()]
            {
                for (size_t i = next++; i < jobs.size(); i = next++)
                {
                    auto& job = *jobs[i];
                    if (job.state != Job::waiting)
                        continue;
                    job.lastBlockMs = ProgressDisplay::nowMs();
                    job.state = Job::running;
                    StemRenderer renderer (*p, options->settings);
                    try
                    {
                        job.result = renderer.render (job.input, job.outputFolder, [&job] (double f)
                        {
                            job.progress = f;
                            job.lastBlockMs = ProgressDisplay::nowMs();
                        });
                    }
                    catch (const std::exception& e) // out of memory, most likely: this file fails, the others go on
                    {
                        job.result.exitCode = StemRenderer::outputError;
                        job.result.message = "rendering " + job.input + " failed: " + e.what();
                    }
                    job.state = Job::finished;
                }
                if (--running == 0)
                    juce::MessageManager::getInstance()->stopDispatchLoop();
            });

        if (! workers.empty())
            juce::MessageManager::getInstance()->runDispatchLoop();
        for (auto& worker : workers)
            worker.join();

        display.finish();
    }
    plugins.clear();

    int failed = 0, damaged = 0, worst = 0;
    std::map<int, int> failures;
    for (auto& job : jobs)
    {
        const int code = job->result.exitCode;
        if (code == StemRenderer::damagedInput)
            ++damaged;
        else if (code != StemRenderer::success)
            ++failed, ++failures[code], worst = std::max (worst, code);
    }

    if (jobs.size() > 1)
    {
        std::string summary = std::to_string (jobs.size()) + " files: " + std::to_string (static_cast<int> (jobs.size()) - failed) + " rendered";
        if (damaged > 0)
            summary += " (" + std::to_string (damaged) + " from damaged input)";
        if (failed > 0)
        {
            std::string reasons;
            for (const auto& [code, count] : failures)
                reasons += (reasons.empty() ? "" : ", ") + std::to_string (count) + " " + failureKind (code);
            summary += ", " + std::to_string (failed) + " failed (" + reasons + ")";
        }
        std::cerr << "partiva-render: " << summary << std::endl;
    }

    if (failed > 0)
        return worst;
    return damaged > 0 ? StemRenderer::damagedInput : StemRenderer::success;
}
