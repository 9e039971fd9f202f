// partiva-render: separates audio files offline through the Partiva VST3 plug-in,
// hosted the way a DAW hosts it.

#include "HostedPlugin.h"
#include "StemRenderer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <unistd.h>

namespace
{
constexpr const char* usage =
    "usage: partiva-render [options] <input.wav|input.aiff>...\n"
    "\n"
    "Separates each input into vocals and instrumental with the Partiva plug-in.\n"
    "The stems are written as <name>.vocals.wav and <name>.instrumental.wav.\n"
    "\n"
    "options:\n"
    "  -o, --output-dir DIR   folder for the stems (default: beside each input)\n"
    "  -s, --stems WHICH      vocals, instrumental or both (default: both)\n"
    "  -b, --block-size N     host block size in samples (default: 512)\n"
    "  -f, --float            write 32-bit float files instead of the input's bit depth\n"
    "  -p, --plugin PATH      the .vst3 bundle to host (default: the one this build made)\n"
    "  -q, --quiet            no progress bar\n"
    "  -h, --help             this text\n";

struct Options
{
    juce::StringArray inputs;
    juce::File outputDir;
    juce::File bundle = HostedPlugin::defaultBundle();
    StemRenderer::Settings settings;
    bool quiet = false;
};

int fail (int code, const juce::String& message)
{
    std::cerr << "partiva-render: error: " << message << std::endl;
    return code;
}

std::optional<Options> parseArguments (const juce::StringArray& args, int& exitCode)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        auto value = [&]() -> std::optional<juce::String>
        {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };

        if (arg == "-h" || arg == "--help")
        {
            std::cout << usage;
            exitCode = 0;
            return std::nullopt;
        }

        if (arg == "-q" || arg == "--quiet")
            options.quiet = true;
        else if (arg == "-f" || arg == "--float")
            options.settings.floatOutput = true;
        else if (arg == "-o" || arg == "--output-dir" || arg == "-s" || arg == "--stems"
                 || arg == "-b" || arg == "--block-size" || arg == "-p" || arg == "--plugin")
        {
            const auto v = value();
            if (! v)
            {
                exitCode = fail (StemRenderer::usageError, arg + " needs a value");
                return std::nullopt;
            }

            if (arg == "-o" || arg == "--output-dir")
                options.outputDir = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else if (arg == "-p" || arg == "--plugin")
                options.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else if (arg == "-b" || arg == "--block-size")
            {
                const int size = v->getIntValue();
                if (! v->containsOnly ("0123456789") || size < 1 || size > 65536)
                {
                    exitCode = fail (StemRenderer::usageError, "block size must be a number from 1 to 65536, not '" + *v + "'");
                    return std::nullopt;
                }
                options.settings.blockSize = size;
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
        else if (arg.startsWith ("-") && arg.length() > 1)
        {
            exitCode = fail (StemRenderer::usageError, "unknown option " + arg + " (see --help)");
            return std::nullopt;
        }
        else
            options.inputs.add (arg);
    }

    if (options.inputs.isEmpty())
    {
        std::cerr << usage;
        exitCode = StemRenderer::usageError;
        return std::nullopt;
    }
    return options;
}

// A one-line bar on the terminal, redrawn in place.
class ProgressBar
{
public:
    ProgressBar (bool enabled, juce::String label) : active (enabled), name (std::move (label)) {}

    ~ProgressBar()
    {
        if (active && drawn >= 0)
            std::fputc ('\n', stderr);
    }

    void update (double fraction)
    {
        if (! active)
            return;
        const int percent = juce::jlimit (0, 100, static_cast<int> (fraction * 100.0));
        if (percent == drawn)
            return;
        drawn = percent;
        constexpr int width = 40;
        const int filled = percent * width / 100;
        std::fprintf (stderr, "\r%s [%s%s] %3d%%", name.toRawUTF8(),
                      juce::String::repeatedString ("#", filled).toRawUTF8(),
                      juce::String::repeatedString (".", width - filled).toRawUTF8(), percent);
        std::fflush (stderr);
    }

private:
    bool active;
    juce::String name;
    int drawn = -1;
};
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    int exitCode = 0;
    const auto options = parseArguments (args, exitCode);
    if (! options)
        return exitCode;

    // The main thread is the message thread, which plug-in creation needs.
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    // Check every input before the slow plug-in start.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const auto& input : options->inputs)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (input);
        if (! file.existsAsFile())
            return fail (StemRenderer::inputError, "input file not found: " + input);
        if (std::unique_ptr<juce::AudioFormatReader> probe (formats.createReaderFor (file)); probe == nullptr)
            return fail (StemRenderer::inputError, "unreadable audio format (WAV or AIFF expected): " + input);
    }

    juce::String loadError;
    auto plugin = HostedPlugin::load (options->bundle, loadError);
    if (plugin == nullptr)
        return fail (StemRenderer::pluginError, loadError);

    const bool showProgress = ! options->quiet && isatty (STDERR_FILENO) != 0;
    for (const auto& input : options->inputs)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (input);
        const auto folder = options->outputDir != juce::File() ? options->outputDir : file.getParentDirectory();

        ProgressBar bar (showProgress, file.getFileName());
        StemRenderer renderer (*plugin, options->settings);
        const auto result = renderer.render (file, folder, [&bar] (double fraction) { bar.update (fraction); });
        if (result.exitCode != 0)
            return fail (result.exitCode, result.message);

        if (! options->quiet)
            for (const auto& written : result.outputs)
                std::cout << written.getFullPathName() << "\n";
    }
    return 0;
}
