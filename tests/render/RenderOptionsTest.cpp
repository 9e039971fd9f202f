// The render tool's command line: what each argument list asks for, and the exact
// message and exit code of each one refused.

#include "RenderOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

namespace
{
// Runs the command-line parser on tables of argument lists and checks the options, exit code and
// text that come back. parse gathers these in one Parsed, with string streams standing in for the
// real output. Accepted lists are compared as text, through describe, with the defaults as changed
// by the case's own function. Refused ones must give no options, exit code 1 and one error line,
// while help and a missing input print the usage text instead.
struct Parsed
{
    std::optional<RenderOptions> options;
    // No case expects -1, so a refusal that forgets to set the exit code fails the test.
    int exitCode = -1;
    std::string out, err;
};

// The list starts with the first real argument; there is no program name in front.
Parsed parse (const std::vector<std::string>& args)
{
    Parsed parsed;
    std::ostringstream out, err;
    parsed.options = RenderOptions::parse (args, parsed.exitCode, out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// Every field, so that a difference shows which one.
std::string describe (const RenderOptions& o)
{
    // The tests compare options only through this text, so a field added to RenderOptions but not
    // here could differ without any test failing.
    std::ostringstream text;
    text << "inputs:";
    for (const auto& input : o.inputs)
        text << " [" << input << "]";
    // An empty plug-in path prints as "[]" and a missing one as "none", which keeps -p "" distinct
    // from no -p at all.
    text << "\noutput dir [" << o.outputDir << "], plugin " << (o.plugin ? "[" + *o.plugin + "]" : "none")
         << "\nblock " << o.settings.blockSize << ", vocals " << o.settings.writeVocals << ", instrumental "
         << o.settings.writeInstrumental << ", float " << o.settings.floatOutput << ", format "
         << static_cast<int> (o.settings.format) << "\njobs " << o.jobs << ", stall " << o.stallSeconds << " s, quiet "
         << o.quiet;
    return text.str();
}

// A relative output directory is expected back as an absolute path: in /tmp, "out" becomes
// "/tmp/out". This is a plain join that normalises nothing, so the name must already be in its
// final form.
std::string here (const std::string& name)
{
    return std::filesystem::current_path().string() + "/" + name;
}

std::string errorLine (const std::string& message)
{
    return "partiva-render: error: " + message + "\n";
}
} // namespace

TEST (RenderOptions, ArgumentListsAskForTheseOptions)
{
    using Format = InputFiles::Format;
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> inputs;
        // Applied to default options after the inputs are set. Fields it leaves alone must keep
        // their defaults, so an option that disturbs an unrelated setting is caught.
        std::function<void (RenderOptions&)> change; // from the defaults
    };
    // --float also sets the format to WAV, and choosing one stem switches the other off. Output
    // directories are normalised, so "/x/../y//" gives "/y", while inputs stay as typed, even
    // "songs/". The first "--" ends the options and is dropped; a later one is an input, as are
    // "-" and the empty string. The plug-in path ending in f4 8f bf bf holds U+10FFFF, the highest
    // code point there is, and must pass.
    const Case cases[] {
        { { "a.wav", "songs/" }, { "a.wav", "songs/" }, [] (RenderOptions&) {} },
        { { "-q", "--float", "a" }, { "a" }, [] (RenderOptions& o) { o.quiet = true, o.settings.floatOutput = true, o.settings.format = Format::wav; } },
        { { "--quiet", "-f", "--format", "wav", "a" }, { "a" }, [] (RenderOptions& o) { o.quiet = true, o.settings.floatOutput = true, o.settings.format = Format::wav; } },
        { { "-s", "vocals", "a" }, { "a" }, [] (RenderOptions& o) { o.settings.writeInstrumental = false; } },
        { { "--stems", "instrumental", "a" }, { "a" }, [] (RenderOptions& o) { o.settings.writeVocals = false; } },
        { { "-s", "vocals", "-s", "both", "a" }, { "a" }, [] (RenderOptions&) {} }, // the last one counts
        { { "--format", "flac", "a" }, { "a" }, [] (RenderOptions& o) { o.settings.format = Format::flac; } },
        // The limits are inclusive; leading zeros are still decimal.
        { { "-j", "64", "-b", "65536", "--stall-timeout", "0", "a" }, { "a" }, [] (RenderOptions& o) { o.jobs = 64, o.settings.blockSize = 65536, o.stallSeconds = 0; } },
        { { "--jobs", "007", "--block-size", "1", "--stall-timeout", "86400", "a" }, { "a" }, [] (RenderOptions& o) { o.jobs = 7, o.settings.blockSize = 1, o.stallSeconds = 86400; } },
        { { "-o", "out", "a" }, { "a" }, [] (RenderOptions& o) { o.outputDir = here ("out"); } },
        { { "--output-dir", "/x/../y//", "a" }, { "a" }, [] (RenderOptions& o) { o.outputDir = "/y"; } },
        // A value is taken as it is, even when it looks like an option.
        { { "-o", "-q", "a" }, { "a" }, [] (RenderOptions& o) { o.outputDir = here ("-q"); } },
        { { "-p", "Partiva é.vst3", "a" }, { "a" }, [] (RenderOptions& o) { o.plugin = "Partiva é.vst3"; } },
        { { "--plugin", "\xf0\x9f\x8e\xb5/\xf4\x8f\xbf\xbf", "a" }, { "a" }, [] (RenderOptions& o) { o.plugin = "\xf0\x9f\x8e\xb5/\xf4\x8f\xbf\xbf"; } },
        { { "-p", "", "a" }, { "a" }, [] (RenderOptions& o) { o.plugin = ""; } },
        { { "a", "-q", "b" }, { "a", "b" }, [] (RenderOptions& o) { o.quiet = true; } },
        { { "--", "-q", "--help", "--" }, { "-q", "--help", "--" }, [] (RenderOptions&) {} },
        { { "-", "", "a" }, { "-", "", "a" }, [] (RenderOptions&) {} },
        // Input names are bytes in any encoding, or none.
        { { "\xff\xfe.wav", "caf\xe9.mp3" }, { "\xff\xfe.wav", "caf\xe9.mp3" }, [] (RenderOptions&) {} },
    };
    for (const auto& c : cases)
    {
        RenderOptions expected;
        expected.inputs = c.inputs;
        c.change (expected);
        const auto parsed = parse (c.args);
        // ASSERT rather than EXPECT, because the next line dereferences the options. A failure
        // here therefore ends the test, and the remaining cases do not run.
        ASSERT_TRUE (parsed.options.has_value()) << describe (expected) << "\n" << parsed.err;
        EXPECT_EQ (describe (*parsed.options), describe (expected));
        EXPECT_EQ (parsed.out + parsed.err, "") << describe (expected);
    }
}

TEST (RenderOptions, RefusedArgumentsGiveTheirMessageAndExitCodeOne)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // Arguments are read left to right and the first bad one decides, so -x wins over a later
    // --help. Short options cannot be joined and "=" does not split off a value. Messages name the
    // setting in one fixed way, so -j is reported as --jobs. Ten digits are refused even when the
    // value is 2, though "007" is accepted. The clash of --float with FLAC is found in either
    // order. Among the byte sequences, c0 af is an overlong "/", ed a0 80 is U+D800 and f4 90 80
    // 80 is U+110000.
    const Case cases[] {
        { { "-x", "a" }, "unknown option -x (see --help)" },
        { { "-x", "--help" }, "unknown option -x (see --help)" },
        { { "--jobs=2", "a" }, "unknown option --jobs=2 (see --help)" },
        { { "-qf", "a" }, "unknown option -qf (see --help)" },
        { { "a", "-o" }, "-o needs a value" },
        { { "--stems" }, "--stems needs a value" },
        { { "a", "--plugin" }, "--plugin needs a value" },
        { { "-j", "0", "a" }, "--jobs must be a number from 1 to 64, not '0'" },
        { { "-j", "65", "a" }, "--jobs must be a number from 1 to 64, not '65'" },
        { { "-j", "-1", "a" }, "--jobs must be a number from 1 to 64, not '-1'" },
        { { "-j", "+2", "a" }, "--jobs must be a number from 1 to 64, not '+2'" },
        { { "-j", " 2", "a" }, "--jobs must be a number from 1 to 64, not ' 2'" },
        { { "-j", "", "a" }, "--jobs must be a number from 1 to 64, not ''" },
        { { "-j", "0000000002", "a" }, "--jobs must be a number from 1 to 64, not '0000000002'" }, // over 9 digits
        { { "-b", "0", "a" }, "block size must be a number from 1 to 65536, not '0'" },
        { { "--block-size", "65537", "a" }, "block size must be a number from 1 to 65536, not '65537'" },
        { { "--stall-timeout", "86401", "a" }, "--stall-timeout must be a number from 0 to 86400, not '86401'" },
        { { "--stall-timeout", "1.5", "a" }, "--stall-timeout must be a number from 0 to 86400, not '1.5'" },
        { { "--format", "mp3", "a" }, "--format takes wav or flac, not 'mp3'" },
        { { "--format", "WAV", "a" }, "--format takes wav or flac, not 'WAV'" },
        { { "-s", "drums", "a" }, "--stems takes vocals, instrumental or both, not 'drums'" },
        { { "-f", "--format", "flac", "a" }, "--float needs WAV output (FLAC holds 16- or 24-bit integers)" },
        { { "--format", "flac", "--float" }, "--float needs WAV output (FLAC holds 16- or 24-bit integers)" }, // before the missing input
        // Not UTF-8: invalid bytes, a cut sequence, overlong forms, a surrogate, past U+10FFFF.
        { { "-p", "\xff", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\x80", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "caf\xc3", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\xc0\xaf", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\xe0\x80\xaf", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\xed\xa0\x80", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\xf4\x90\x80\x80", "a" }, "the --plugin path is not valid UTF-8" },
        { { "-p", "\xf5\x80\x80\x80", "a" }, "the --plugin path is not valid UTF-8" },
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse (c.args);
        EXPECT_FALSE (parsed.options.has_value()) << c.message;
        EXPECT_EQ (parsed.exitCode, 1) << c.message;
        // Compares the whole of stderr, so usage text or a second error after the line would fail
        // too.
        EXPECT_EQ (parsed.err, errorLine (c.message));
        EXPECT_EQ (parsed.out, "") << c.message;
    }
}

TEST (RenderOptions, HelpGoesToStdoutWithZeroAndNoInputShowsItOnStderrWithOne)
{
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        bool onStdout;
    };
    // In the second case -x comes after --help and is never reached, whereas the reverse order is
    // refused as an unknown option. In "-q -j 2" the 2 is the value of -j, so no input is left,
    // and a lone "--" is not an input either.
    const Case cases[] {
        { { "-h" }, 0, true },
        { { "a", "--help", "-x" }, 0, true }, // help ends the parsing
        { { "-o", "out", "--help" }, 0, true },
        { {}, 1, false },
        { { "-q", "-j", "2" }, 1, false },
        { { "--" }, 1, false },
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse (c.args);
        // The argument list is the only thing that tells these cases apart, so each failure prints
        // it.
        const auto shown = ::testing::PrintToString (c.args);
        EXPECT_FALSE (parsed.options.has_value()) << shown;
        EXPECT_EQ (parsed.exitCode, c.exitCode) << shown;
        // The usage text must appear on exactly one stream, with the other left empty.
        EXPECT_EQ (parsed.out, c.onStdout ? RenderOptions::usage : "") << shown;
        EXPECT_EQ (parsed.err, c.onStdout ? "" : RenderOptions::usage) << shown;
    }
}
