// The renders a command line asks for: each input once with its output folder, the
// inputs that fail before any plug-in starts, and the stems that would collide.

#include "JobDiscovery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// A 16-bit PCM WAV file of a few silent frames.
void writeWav (const fs::path& file, uint16_t channels)
{
    // Two channels give 64 * 2 * 2 = 256 data bytes, three give 384. The header sizes below derive
    // from these values, so the header stays consistent for whatever channel count a test asks
    // for.
    const uint32_t frames = 64, rate = 8000, dataBytes = frames * channels * 2u;
    std::ofstream out (file, std::ios::binary);
    // Writes the low `bytes` bytes of the value, lowest first, as RIFF requires. Shifting instead
    // of copying memory makes the result independent of the host's byte order: 256 in 4 bytes
    // becomes 00 01 00 00.
    auto put = [&out] (uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.put (static_cast<char> ((value >> (8 * i)) & 0xFF));
    };
    out << "RIFF";
    // The RIFF size leaves out its own 8-byte tag and size field: 36 remaining header bytes plus
    // the data, so 292 for a 300-byte stereo file.
    put (36 + dataBytes, 4);
    out << "WAVEfmt ";
    put (16, 4);
    put (1, 2); // PCM
    put (channels, 2);
    put (rate, 4);
    // Bytes per second, then bytes per frame: 8000 * 2 * 2 = 32000 and 4 for stereo. Both must
    // agree with the channel count and the 16-bit sample size.
    put (rate * channels * 2u, 4);
    put (channels * 2u, 2);
    put (16, 2);
    out << "data";
    put (dataBytes, 4);
    out << std::string (dataBytes, '\0');
}

// Each job as "input -> folder", with its exit code and message once it has failed.
std::string describe (const RenderJobs& jobs)
{
    // Lines follow the order of the jobs, so comparing this text checks their order as well as
    // their content.
    std::ostringstream text;
    for (const auto& job : jobs)
    {
        text << job->input << " -> " << job->outputFolder;
        if (job->state == RenderJob::finished)
            text << " [" << job->result.exitCode << ": " << job->result.message << "]";
        text << "\n";
    }
    return text.str();
}

// Gives each test its own temporary folder tree, so the expected texts can hold absolute paths and
// tests cannot see each other's files.
class JobDiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp needs the six trailing X's and overwrites them in place with a unique suffix,
        // hence a modifiable string rather than a constant.
        std::string pattern = (fs::temp_directory_path() / "partiva-discovery-XXXXXX").string();
        ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
        // Set only once the folder exists. GoogleTest calls TearDown even after a fatal failure in
        // SetUp, and root is then still empty, so nothing is removed.
        root = pattern;
    }

    void TearDown() override { fs::remove_all (root); }

    std::string path (const std::string& relative) const { return (root / relative).string(); }

    // Creates the parent folders first, because an ofstream does not. The content is deliberately
    // no audio: tests using it expect discovery to accept a file without decoding it.
    void touch (const std::string& relative) const
    {
        fs::create_directories (fs::path (path (relative)).parent_path());
        std::ofstream (path (relative)) << "not audio";
    }

    // Goes through the real option parser, so the cases read like command lines. ASSERT macros
    // need a void function, so a parse failure is recorded with EXPECT, along with the parser's
    // error text, and an empty result is returned instead of dereferencing an empty optional.
    static JobDiscovery::Found discover (const std::vector<std::string>& args)
    {
        int exitCode = 0;
        std::ostringstream out, err;
        const auto options = RenderOptions::parse (args, exitCode, out, err);
        EXPECT_TRUE (options.has_value()) << err.str();
        return options ? JobDiscovery::discover (*options) : JobDiscovery::Found {};
    }

    fs::path root;
};
} // namespace

TEST_F (JobDiscoveryTest, EachInputIsOneJobWithItsOutputFolder)
{
    // The text file, the hidden file and the one already named like a vocals stem must be missing
    // from the jobs of the songs folder.
    for (const auto* file : { "songs/a.wav", "songs/b.mp3", "songs/sub/c.flac", "songs/notes.txt", "songs/.hidden.wav",
                              "songs/old.vocals.wav", "other/a.wav" })
        touch (file);
    fs::create_directories (path ("empty"));
    // Opening a FIFO for reading can block until a writer appears, so this input has to be turned
    // down by its file type.
    ASSERT_EQ (::mkfifo (path ("pipe.wav").c_str(), 0600), 0);
    const auto a = path ("songs/a.wav"), songs = path ("songs"), out = path ("out");
    // With 240 characters, ".vocals.flac" makes 252 and ".instrumental.flac" makes 258, on either
    // side of the usual limit of 255.
    const std::string longName (240, 'x'); // its vocals stem's name fits in NAME_MAX, its instrumental's does not
    touch (longName + ".mp3");

    struct Case
    {
        std::vector<std::string> args;
        std::string jobs;
    };
    // Subfolders count from the folder named on the command line: under -o, c.flac goes to out/sub
    // when songs is given, but straight to out when songs/sub is.
    const Case cases[] {
        { { a }, a + " -> " + songs + "\n" },
        // An input given twice, or spelled twice, is rendered once.
        { { a, a }, a + " -> " + songs + "\n" },
        { { a, path ("other/../songs/./a.wav") }, a + " -> " + songs + "\n" },
        { { songs, a }, a + " -> " + songs + "\n" + path ("songs/b.mp3") + " -> " + songs + "\n" + path ("songs/sub/c.flac") + " -> " + path ("songs/sub") + "\n" },
        // With -o every stem goes there, a folder's files keeping their subfolders.
        { { "-o", out, a }, a + " -> " + out + "\n" },
        { { "-o", out, songs }, a + " -> " + out + "\n" + path ("songs/b.mp3") + " -> " + out + "\n" + path ("songs/sub/c.flac") + " -> " + out + "/sub\n" },
        { { "-o", out, path ("songs/sub") }, path ("songs/sub/c.flac") + " -> " + out + "\n" },
        // Inputs that cannot be rendered fail alone, before any plug-in starts.
        { { path ("missing.wav"), a }, path ("missing.wav") + " -> " + root.string() + " [2: input file not found: " + path ("missing.wav") + "]\n" + a + " -> " + songs + "\n" },
        { { "-o", out, path ("empty") }, path ("empty") + " -> " + path ("empty") + " [2: no audio files in the folder " + path ("empty") + "]\n" },
        { { path ("pipe.wav") }, path ("pipe.wav") + " -> " + root.string() + " [2: not a regular file (a FIFO, device or socket): " + path ("pipe.wav") + "]\n" },
        { { path (longName + ".mp3") }, path (longName + ".mp3") + " -> " + root.string() + " [4: cannot write " + path (longName + ".instrumental.flac") + ": File name too long]\n" },
        { { "-s", "vocals", path (longName + ".mp3") }, path (longName + ".mp3") + " -> " + root.string() + "\n" },
    };
    for (const auto& c : cases)
    {
        const auto found = discover (c.args);
        EXPECT_EQ (describe (found.jobs), c.jobs);
        // An input named twice must not be reported as colliding with itself.
        EXPECT_EQ (found.conflicts, std::vector<std::string> {});
    }
}

TEST_F (JobDiscoveryTest, StemsThatWouldOverwriteAnInputOrEachOtherAreConflicts)
{
    for (const auto* file : { "songs/a.wav", "songs/a.aiff", "songs/a.mp3", "songs/a.vocals.wav", "other/a.wav", "other/b.wav" })
        touch (file);
    const auto a = path ("songs/a.wav"), aiff = path ("songs/a.aiff"), mp3 = path ("songs/a.mp3"), vocals = path ("songs/a.vocals.wav"),
               otherA = path ("other/a.wav"), out = path ("out");
    // Another name of other/a.wav, where other/b.wav's vocals stem would go.
    ASSERT_EQ (::link (otherA.c_str(), path ("other/b.vocals.wav").c_str()), 0);
    const std::string separately = " (use -o with separate folders, or rename one)";

    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> conflicts;
    };
    // Expect one message per colliding stem, so two by default and one with -s, naming the inputs
    // in command-line order. When -o is repeated, the last one applies to all inputs, even those
    // before it.
    const Case cases[] {
        { { a, aiff }, { a + " and " + aiff + " would both write " + path ("songs/a.vocals.wav") + separately,
                         a + " and " + aiff + " would both write " + path ("songs/a.instrumental.wav") + separately } },
        { { "-s", "vocals", a, aiff }, { a + " and " + aiff + " would both write " + path ("songs/a.vocals.wav") + separately } },
        // MP3 input gives FLAC stems unless WAV is asked for.
        { { a, mp3 }, {} },
        { { "--format", "wav", "-s", "instrumental", a, mp3 }, { a + " and " + mp3 + " would both write " + path ("songs/a.instrumental.wav") + separately } },
        { { a, otherA }, {} },
        { { "-o", out, "-s", "vocals", a, otherA }, { a + " and " + otherA + " would both write " + out + "/a.vocals.wav" + separately } },
        { { "-o", out, "-s", "vocals", path ("other"), a }, { otherA + " and " + a + " would both write " + out + "/a.vocals.wav" + separately } },
        { { "-o", out + "/1", a, "-o", out + "/2", otherA }, { a + " and " + otherA + " would both write " + out + "/2/a.vocals.wav" + separately,
                                                               a + " and " + otherA + " would both write " + out + "/2/a.instrumental.wav" + separately } },
        // A stem onto an input, by its name or through another name of the same file.
        { { a, vocals }, { "the vocals stem of " + a + " would overwrite the input " + vocals } },
        { { "-s", "instrumental", a, vocals }, {} },
        { { "-o", path ("songs"), "-s", "vocals", otherA, vocals }, { "the vocals stem of " + otherA + " would overwrite the input " + vocals } },
        { { "-s", "vocals", path ("other/b.wav"), otherA }, { "the vocals stem of " + path ("other/b.wav") + " would overwrite the input " + path ("other/b.vocals.wav") } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (discover (c.args).conflicts, c.conflicts) << ::testing::PrintToString (c.args);
}

TEST_F (JobDiscoveryTest, InputsThatCannotBeOpenedFailAloneAndOnlyTheOthersOutputFoldersRemain)
{
    // Unlike touch, writeWav does not create folders, so they must exist beforehand.
    fs::create_directories (path ("good"));
    fs::create_directories (path ("bad"));
    for (const auto* file : { "good/a.wav", "good/b.wav", "bad/gone.wav" })
        writeWav (path (file), 2);
    // Passes discovery and fails only on opening, when its channel count is read.
    writeWav (path ("bad/three.wav"), 3);

    auto found = discover ({ path ("good/a.wav"), path ("good/b.wav"), path ("bad/three.wav"), path ("bad/gone.wav"), path ("missing.wav") });
    // Removed between the two steps, so discovery still finds it and openInputs has to report the
    // loss.
    fs::remove (path ("bad/gone.wav"));
    const auto folders = JobDiscovery::openInputs (found.jobs);

    // The two good jobs share one entry. The folder bad drops out because both its jobs failed,
    // and root because its only job had already failed in discovery.
    EXPECT_EQ (folders, std::set<std::string> { path ("good") });
    EXPECT_EQ (describe (found.jobs),
               path ("good/a.wav") + " -> " + path ("good") + "\n"
               + path ("good/b.wav") + " -> " + path ("good") + "\n"
               + path ("bad/three.wav") + " -> " + path ("bad") + " [2: only mono or stereo input is supported, the file has 3 channels: " + path ("bad/three.wav") + "]\n"
               + path ("bad/gone.wav") + " -> " + path ("bad") + " [2: input file not found: " + path ("bad/gone.wav") + "]\n"
               + path ("missing.wav") + " -> " + root.string() + " [2: input file not found: " + path ("missing.wav") + "]\n");
}
