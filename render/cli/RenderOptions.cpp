/*
 * Reads the arguments once from left to right into a RenderOptions, then checks what only the
 * complete line can show: that float output does not meet FLAC, and that there is an input at all.
 * The first problem found ends the parse: it sets exitCode and returns nullopt. Inputs add up in
 * the order given, while a repeated option that takes a value replaces the earlier one. Text
 * values are checked here before they reach the settings, so numbers arrive within their ranges.
 */
#include "RenderOptions.h"

#include "ErrorMessage.h"
#include "RenderResult.h"

#include <ostream>

// The defaults quoted here (512, 1, 120, both stems) are set as member initialisers in
// RenderSettings and RenderOptions; a change there needs the same change in this text.
const char* const RenderOptions::usage =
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
    "  -p, --plugin PATH      the .vst3 bundle to host (default: ../lib/vst3/Partiva.vst3\n"
    "                         from an installed tool's folder, else the one this build made)\n"
    "  -q, --quiet            no progress display and no list of written files\n"
    "  -h, --help             this text\n"
    "\n"
    "exit status: 0 all rendered; 1 usage error or conflicting outputs (nothing written);\n"
    "2 unreadable input; 3 plug-in failure; 4 output failure (for several files, the\n"
    "highest of these among the failed ones; the others are still rendered); 5 all\n"
    "rendered, but some input was damaged (shorter than its header declares, damaged\n"
    "packets or failed checksums, a read error, NaN or infinite samples): see the warnings.\n";

namespace
{
// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF. Only such
// text may become a juce::String, whose conversion trusts its input.
bool isUtf8 (const std::string& text)
{
    // Each round checks one whole sequence and then moves past it, so i stands on a lead byte at
    // the top of the loop.
    for (size_t i = 0; i < text.size();)
    {
        // char may be signed, which would make bytes from 0x80 up negative and break the range
        // tests below.
        const auto c = static_cast<unsigned char> (text[i]);
        // The lead byte gives the sequence's length. Length 0 marks bytes that cannot start one:
        // continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1 (they could only begin overlong forms),
        // and 0xF5 and above (past U+10FFFF).
        size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // The second test rejects a sequence cut off by the end of the text, and so keeps the
        // reads below within it.
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xC0) != 0x80)
                return false;
        const auto second = length > 1 ? static_cast<unsigned char> (text[i + 1]) : 0x80;
        // Four lead bytes allow only part of the continuation range next: after E0 a byte below
        // A0, or after F0 one below 90, is overlong; after ED one above 9F is a surrogate (ED A0
        // 80 would be U+D800); after F4 one above 8F passes U+10FFFF.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
            return false;
        i += length;
    }
    return true;
}

bool isNumber (const std::string& text)
{
    // Nine digits reach at most 999999999, which fits an int, so std::stoi cannot throw on what
    // passes here. Signs, spaces and the empty text fail; leading zeros pass.
    return ! text.empty() && text.size() <= 9 && text.find_first_not_of ("0123456789") == std::string::npos;
}
} // namespace

std::optional<RenderOptions> RenderOptions::parse (const std::vector<std::string>& args, int& exitCode, std::ostream& out,
                                                   std::ostream& err)
{
    // Prints the message and hands the code back, so that a caller can report and set exitCode in
    // one statement.
    auto fail = [&err] (int code, const std::string& message)
    {
        printError (message, err);
        return code;
    };

    RenderOptions options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Takes the next argument whatever it looks like, so "-o -q" names a folder "-q". Moving i
        // makes the main loop skip the value; arg still refers to the option itself, which the
        // error messages rely on.
        auto value = [&]() -> std::optional<std::string>
        {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        auto number = [&] (const std::string& text, int low, int high, const char* what) -> std::optional<int>
        {
            // -1 stands for "not a number". It lies below every low bound passed in, so "12x"
            // fails the same range test as 70000 does for the block size. A low bound below 0
            // would break this.
            const int n = isNumber (text) ? std::stoi (text) : -1;
            if (n < low || n > high)
            {
                exitCode = fail (RenderExit::usageError, std::string (what) + " must be a number from " + std::to_string (low)
                                                             + " to " + std::to_string (high) + ", not '" + text + "'");
                return std::nullopt;
            }
            return n;
        };

        // Inputs are everything after "--", the empty argument, a lone "-" and whatever does not
        // start with a dash. The empty test comes before arg[0] is looked at.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg.size() == 1)
        {
            options.inputs.push_back (arg);
            continue;
        }

        // Reached only while options are still being read, so a second "--" is taken as an input.
        if (arg == "--")
            optionsEnded = true;
        else if (arg == "-h" || arg == "--help")
        {
            // Help ends the parse at once: arguments after it are not checked, but an error before
            // it has already returned.
            out << usage;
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
                exitCode = fail (RenderExit::usageError, arg + " needs a value");
                return std::nullopt;
            }

            if (arg == "-o" || arg == "--output-dir")
                options.outputDir = InputFiles::absolute (*v);
            else if (arg == "-p" || arg == "--plugin")
            {
                // The plug-in is loaded through JUCE, which takes its path as text.
                if (! isUtf8 (*v))
                {
                    exitCode = fail (RenderExit::usageError, "the --plugin path is not valid UTF-8");
                    return std::nullopt;
                }
                options.plugin = *v;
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
                // Unlike the other two numbers this one may be 0, which turns the watchdog's check
                // off.
                const auto n = number (*v, 0, 86400, "--stall-timeout");
                if (! n)
                    return std::nullopt;
                options.stallSeconds = *n;
            }
            else if (arg == "--format")
            {
                if (*v == "wav")
                    options.settings.format = InputFiles::Format::wav;
                else if (*v == "flac")
                    options.settings.format = InputFiles::Format::flac;
                else
                {
                    exitCode = fail (RenderExit::usageError, "--format takes wav or flac, not '" + *v + "'");
                    return std::nullopt;
                }
            }
            else
            {
                // Only -s and --stems get this far. Each choice sets both switches, so a later one
                // fully replaces an earlier one: "-s vocals -s both" writes both stems.
                if (*v == "vocals")
                    options.settings.writeVocals = true, options.settings.writeInstrumental = false;
                else if (*v == "instrumental")
                    options.settings.writeVocals = false, options.settings.writeInstrumental = true;
                else if (*v == "both")
                    options.settings.writeVocals = options.settings.writeInstrumental = true;
                else
                {
                    exitCode = fail (RenderExit::usageError, "--stems takes vocals, instrumental or both, not '" + *v + "'");
                    return std::nullopt;
                }
            }
        }
        else
        {
            exitCode = fail (RenderExit::usageError, "unknown option " + arg + " (see --help)");
            return std::nullopt;
        }
    }

    // Checked after the loop so that the order of --float and --format does not matter. Without
    // --format, the automatic choice becomes WAV here, so compressed input gets float WAV stems
    // too, not FLAC.
    if (options.settings.floatOutput)
    {
        if (options.settings.format == InputFiles::Format::flac)
        {
            exitCode = fail (RenderExit::usageError, "--float needs WAV output (FLAC holds 16- or 24-bit integers)");
            return std::nullopt;
        }
        options.settings.format = InputFiles::Format::wav;
    }

    // A line with options but no input, such as "-q" alone, is a usage error: the usage goes to
    // err here, whereas --help sends it to out.
    if (options.inputs.empty())
    {
        err << usage;
        exitCode = RenderExit::usageError;
        return std::nullopt;
    }
    // exitCode is left as the caller had it; only a nullopt return sets it.
    return options;
}
