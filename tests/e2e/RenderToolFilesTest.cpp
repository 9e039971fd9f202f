// partiva-render on the files people have: common formats, batches, output safety,
// interruption and a corpus of hostile files. Fixtures are made here by the ffmpeg
// program and a corpus script; nothing binary is kept in the repository.

#include "AudioDecoder.h"
#include "HostileNames.h"
#include "StemFiles.h"
#include "TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the render tool as a separate process on files made for the test and judges it from
// outside: by exit code, printed text and the stems it leaves. Inputs come from writeWav, ffmpeg
// or the corpus script; runRenderToolBytes starts the tool and collects its output; decode reads
// input and stems back so that worstSumError can add up the pair. The failing exit codes checked
// are 1 for refused arguments, 2 for unreadable input, 3 for a plug-in fault, 4 for an output
// failure and 5 for damaged input that still rendered.
extern char** environ;

namespace
{
struct RenderRun
{
    int exitCode = -1; // the process's own exit status; -1 when it did not exit
    std::string output; // bytes: names in it need not be UTF-8
    bool finished = false;
    bool contains (const juce::String& text) const { return output.find (text.toStdString()) != std::string::npos; }
};

// Runs the tool with arguments as bytes, stdout and stderr together; kills it after
// timeoutMs (a hang, reported as not finished).
RenderRun runRenderToolBytes (const std::vector<std::string>& arguments, int timeoutMs = 600000)
{
    std::vector<std::string> words { PARTIVA_RENDER_TOOL };
    words.insert (words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until the spawn. The first entry is the tool's path, and a null ends the list.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back (w.data());
    argv.push_back (nullptr);

    // Its defaults, exit code -1 and not finished, are what the caller gets when the pipe or the
    // process cannot be made.
    RenderRun run;
    int pipeEnds[2];
    // Close-on-exec keeps the two original ends out of the tool, while the copies that dup2 puts
    // on 1 and 2 stay open. As the parent closes its write end after the spawn, the read below
    // meets end of file once the tool is gone; with that end still open, a run would last until
    // the deadline.
    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Standard input is empty, so anything that reads it meets end of file instead of waiting for
    // a terminal.
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], 2);
    pid_t child = 0;
    // posix_spawn returns an error number instead of setting errno, and it does not search PATH,
    // so argv[0] has to be a path to the tool.
    const int spawned = posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeEnds[1]);
    if (spawned != 0)
    {
        ::close (pipeEnds[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    run.finished = true;
    for (;;)
    {
        // Worked out anew each time round, so the limit covers the whole run and a steady flow of
        // output does not extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        pollfd readable { pipeEnds[0], POLLIN, 0 };
        if (left <= 0 || ::poll (&readable, 1, static_cast<int> (left)) == 0)
        {
            // The killed process is still reaped below. It did not exit by itself, so exitCode
            // becomes -1, and a test that looks only at the exit code fails on a hang as well.
            run.finished = false;
            ::kill (child, SIGKILL);
            break;
        }
        char buffer[4096];
        const auto got = ::read (pipeEnds[0], buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.output.append (buffer, static_cast<size_t> (got));
    }
    ::close (pipeEnds[0]);
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

RenderRun runRenderTool (const juce::StringArray& arguments, int timeoutMs = 600000)
{
    std::vector<std::string> words;
    for (const auto& a : arguments)
        words.push_back (a.toStdString());
    return runRenderToolBytes (words, timeoutMs);
}

// The command goes through the system shell, so file names have to pass through quoted() first. A
// command ended by a signal gives -1, which no test takes for success.
int shell (const juce::String& command)
{
    const int status = std::system (command.toRawUTF8());
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

juce::String quoted (const juce::File& f)
{
    // Within single quotes only the closing quote is special to the shell, so each quote in a name
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    return "'" + f.getFullPathName().replace ("'", "'\\''") + "'";
}

// A whole decoded file with one row per channel, all equally long. When the file cannot be opened,
// rows is empty, frames() is 0 and error says why, so tests print error beside a failed size
// check.
struct Audio
{
    double rate = 0.0;
    int channels = 0;
    bool floatingPoint = false;
    std::vector<std::vector<float>> rows;
    juce::String error;
    size_t frames() const { return rows.empty() ? 0 : rows[0].size(); }
};

// What the tool itself reads from a file (the same decoder, so the same samples).
Audio decode (const juce::File& file)
{
    Audio a;
    std::string error;
    auto decoder = AudioDecoder::open (file.getFullPathName().toStdString(), error);
    if (decoder == nullptr)
    {
        a.error = error;
        return a;
    }
    a.rate = decoder->info().sampleRate;
    a.channels = decoder->info().channels;
    a.floatingPoint = decoder->info().floatingPoint;
    a.rows.resize (static_cast<size_t> (a.channels));
    std::vector<std::vector<float>> block (a.rows.size(), std::vector<float> (4096));
    for (;;)
    {
        // The decoder is handed two row pointers. For mono, block.back() is block[0], so both
        // point at the one row there is.
        float* pointers[2] = { block[0].data(), block.back().data() };
        const auto got = decoder->read (pointers, 4096);
        // A count of zero or less ends the loop, and the rows keep what was decoded up to there. A
        // file that is cut off thus yields the part that can be read.
        if (got <= 0)
            break;
        for (size_t ch = 0; ch < a.rows.size(); ++ch)
            a.rows[ch].insert (a.rows[ch].end(), block[ch].begin(), block[ch].begin() + got);
    }
    return a;
}

void writeWav (const juce::File& file, const StereoSignal& s, double rate, int channels, int bits)
{
    // juce::FileOutputStream opens an existing file at its end, so an old file has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream and completes the WAV header when it is destroyed, so the
    // file can be used once this function has returned. With one channel only the left row is
    // written.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          static_cast<unsigned int> (channels), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    const float* rows[] = { s.left.data(), s.right.data() };
    ASSERT_TRUE (writer->writeFromFloatArrays (rows, channels, static_cast<int> (s.size())));
}

// Largest |vocals + instrumental - input| and where.
std::pair<double, size_t> worstSumError (const Audio& input, const Audio& vocals, const Audio& instrumental)
{
    // The loops take their limits from the input, so both stems need at least as many channels and
    // frames. The cast makes the sum run in double, which keeps float rounding out of the measured
    // error.
    double worst = 0.0;
    size_t at = 0;
    for (size_t ch = 0; ch < input.rows.size(); ++ch)
        for (size_t i = 0; i < input.frames(); ++i)
        {
            const double d = std::abs (static_cast<double> (vocals.rows[ch][i]) + instrumental.rows[ch][i] - input.rows[ch][i]);
            // NaN compares false with any number, so it is tested separately and turned into
            // infinity, which no tolerance accepts.
            if (d > worst || std::isnan (d))
                worst = std::isnan (d) ? INFINITY : d, at = i;
        }
    return { worst, at };
}

juce::Array<juce::File> hiddenFiles (const juce::File& folder)
{
    juce::Array<juce::File> found;
    // A stem that is still being written has a name with a leading dot, such as
    // .mix.vocals.wav.partiva-PID-0.tmp, so what is found after a run was left behind. The search
    // goes into subfolders too.
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        if (f.getFileName().startsWithChar ('.'))
            found.add (f);
    return found;
}

// Gives each test an empty folder that TearDown deletes with all its contents, after a failed
// assertion as well. The JUCE runtime is a member here, so it is made anew for each test.
class RenderToolFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile ("partiva-render-files");
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
    juce::ScopedJuceInitialiser_GUI juceRuntime;
};
} // namespace

// Every format in one batch call with two plug-in instances: each stem pair has the
// decoded input's rate, channel count and length, and sums to it.
TEST_F (RenderToolFiles, EveryCommonFormatRendersToStemsThatSumToTheDecodedInput)
{
    const double rate = 44100.0;
    const auto source = folder.getChildFile ("source.wav");
    writeWav (source, makeTestMix (static_cast<size_t> (rate * 3.0), rate), rate, 2, 24);

    struct Case { const char* name; const char* encode; const char* stemExtension; double tolerance; };
    // The tolerance is 2.5 steps of the stem's sample format: about 7.6e-5 for 16 bits and 3.0e-7
    // for 24. Two stems, each rounded to the nearest step, can be off by one step together. The
    // base names must all differ, because stems are named after them and two equal ones would
    // claim the same output.
    const Case cases[] {
        { "song16.wav", "-c:a pcm_s16le", ".wav", 2.5 / 32768.0 },
        { "song24.aiff", "-c:a pcm_s24be", ".wav", 2.5 / 8388608.0 },
        { "flac.flac", "-c:a flac", ".flac", 2.5 / 8388608.0 },
        { "vorbis.ogg", "-c:a libvorbis -q:a 4", ".flac", 2.5 / 8388608.0 },
        { "opus.opus", "-c:a libopus -b:a 128k -ar 48000", ".flac", 2.5 / 8388608.0 },
        { "mp3.mp3", "-c:a libmp3lame -b:a 192k", ".flac", 2.5 / 8388608.0 },
        { "aac.m4a", "-c:a aac -b:a 192k", ".flac", 2.5 / 8388608.0 },
        { "mono.mp3", "-c:a libmp3lame -ac 1 -ar 32000", ".flac", 2.5 / 8388608.0 },
    };
    const auto inputs = folder.getChildFile ("in");
    ASSERT_TRUE (inputs.createDirectory());
    for (const auto& c : cases)
        ASSERT_EQ (shell ("ffmpeg -nostdin -v error -y -i " + quoted (source) + " " + c.encode + " " + quoted (inputs.getChildFile (c.name))), 0)
            << c.name;

    const auto out = folder.getChildFile ("stems");
    const auto run = runRenderTool ({ "-j", "2", "-o", out.getFullPathName(), inputs.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.contains ("8 files: 8 rendered")) << run.output;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The reference is the decoded file and not source.wav, since a lossy codec changes the
        // samples and resampling changes their number.
        const auto input = decode (inputs.getChildFile (c.name));
        ASSERT_GT (input.frames(), 0u) << input.error;
        const auto stem = [&] (const char* which)
        { return out.getChildFile (juce::File (c.name).getFileNameWithoutExtension() + "." + which + c.stemExtension); };
        const auto vocals = decode (stem ("vocals"));
        const auto instrumental = decode (stem ("instrumental"));
        for (const auto* s : { &vocals, &instrumental })
        {
            // Fatal, like the length check, because worstSumError would index past the end of a
            // stem with fewer channels or frames.
            ASSERT_EQ (s->channels, input.channels) << s->error;
            EXPECT_EQ (s->rate, input.rate);
            ASSERT_EQ (s->frames(), input.frames()) << "a stem must have the decoded input's length";
        }
        const auto [worst, at] = worstSumError (input, vocals, instrumental);
        EXPECT_LE (worst, c.tolerance) << "vocals + instrumental differ from the input at frame " << at;
    }
    EXPECT_TRUE (hiddenFiles (out).isEmpty()) << "temporaries left behind";
}

// Healthy files whose length the library can only estimate from the bit rate of their
// first (quiet) packets, and an MP3 with an APEv1 tag: rendered whole, exit code 0, no
// warning of damage.
TEST_F (RenderToolFiles, HealthyFilesWithoutAStatedLengthOrWithTagsRenderWithoutWarning)
{
    const double rate = 44100.0;
    const auto mix = folder.getChildFile ("mix.wav");
    writeWav (mix, makeTestMix (static_cast<size_t> (rate * 2.0), rate), rate, 2, 16);
    const auto source = folder.getChildFile ("intro.wav");
    ASSERT_EQ (shell ("ffmpeg -nostdin -v error -y -f lavfi -i 'anullsrc=r=44100:cl=stereo:d=3' -i " + quoted (mix)
                      + " -filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a pcm_s16le " + quoted (source)),
               0);
    const auto inputs = folder.getChildFile ("in");
    ASSERT_TRUE (inputs.createDirectory());
    const auto encode = "ffmpeg -nostdin -v error -y -i " + quoted (source) + " ";
    ASSERT_EQ (shell (encode + "-c:a aac -b:a 128k " + quoted (inputs.getChildFile ("adts.aac"))), 0);
    // Written through standard output, where ffmpeg cannot seek back to put the length into the
    // header.
    ASSERT_EQ (shell (encode + "-c:a libmp3lame -q:a 2 -f mp3 - > " + quoted (inputs.getChildFile ("pipe.mp3"))), 0);
    const auto tagged = inputs.getChildFile ("apev1.mp3");
    ASSERT_EQ (shell (encode + "-c:a libmp3lame -b:a 192k " + quoted (tagged)), 0);
    // APEv1: items, then a footer (version 1000, no header).
    juce::MemoryOutputStream tag;
    const juce::String value ("Song");
    // An item is the value's length, its flags, the key with its closing zero byte and the value:
    // 4 + 4 + 6 + 4 = 18 bytes. The size in the footer counts the items and the 32-byte footer
    // itself, so it is 50, the length of the whole tag. writeInt writes little-endian, as the
    // format requires.
    tag.writeInt (value.length());
    tag.writeInt (0);
    tag.write ("Title", 6);
    tag.write (value.toRawUTF8(), static_cast<size_t> (value.length()));
    const auto items = static_cast<int> (tag.getDataSize());
    tag.write ("APETAGEX", 8);
    for (const int field : { 1000, items + 32, 1, 0, 0, 0 })
        tag.writeInt (field);
    ASSERT_TRUE (tagged.appendData (tag.getData(), tag.getDataSize()));

    const auto out = folder.getChildFile ("stems");
    const auto run = runRenderTool ({ "-j", "2", "-o", out.getFullPathName(), inputs.getFullPathName() });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_FALSE (run.contains ("warning")) << run.output;
    for (const auto* name : { "adts", "pipe", "apev1" })
    {
        SCOPED_TRACE (name);
        const auto input = decode (inputs.getChildFile (juce::String (name) + (juce::String (name) == "adts" ? ".aac" : ".mp3")));
        // 3 s of silence and 2 s of mix are 220500 frames. Codecs may add padding, so the input
        // must only reach that number, while the stem has to match the decoded count exactly.
        EXPECT_GE (input.frames(), static_cast<size_t> (rate * 5.0)) << input.error;
        EXPECT_EQ (decode (out.getChildFile (juce::String (name) + ".vocals.flac")).frames(), input.frames());
    }
}

TEST_F (RenderToolFiles, TheOutputFormatCanBeChosenAndFloatKeepsOversThatIntegerStemsReport)
{
    const auto source = folder.getChildFile ("source.wav");
    auto loud = makeTestMix (44100, 44100.0);
    // The square replaces the mix in both channels: 50 samples at -1, then 50 at +1, a period of
    // 100 samples or 441 Hz. It leaves no headroom, so a stem that overshoots it is over full
    // scale.
    for (size_t i = 0; i < loud.size(); ++i) // a full-scale square under the mix: the stems go over
        loud.left[i] = loud.right[i] = (i / 50) % 2 ? 1.0f : -1.0f;
    writeWav (source, loud, 44100.0, 2, 16);
    ASSERT_EQ (shell ("ffmpeg -nostdin -v error -y -i " + quoted (source) + " -c:a libmp3lame " + quoted (folder.getChildFile ("x.mp3"))), 0);
    ASSERT_TRUE (source.copyFileTo (folder.getChildFile ("y.wav")));
    ASSERT_TRUE (source.copyFileTo (folder.getChildFile ("z.wav")));

    struct Case { juce::StringArray arguments; const char* stem; int bits; bool floatingPoint; };
    const Case cases[] {
        { { "--format", "wav", "x.mp3" }, "x.vocals.wav", 24, false },
        { { "--format", "flac", "y.wav" }, "y.vocals.flac", 24, false },
        { { "--float", "z.wav" }, "z.vocals.wav", 32, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stem);
        juce::StringArray arguments { "-q" };
        // Words that end in .mp3 or .wav are files in the test folder. The format name wav has no
        // dot and is passed on as it is.
        for (const auto& a : c.arguments)
            arguments.add (a.endsWith (".mp3") || a.endsWith (".wav") ? folder.getChildFile (a).getFullPathName() : a);
        const auto run = runRenderTool (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        std::string error;
        const auto stem = AudioDecoder::open (folder.getChildFile (c.stem).getFullPathName().toStdString(), error);
        ASSERT_NE (stem, nullptr) << error;
        EXPECT_EQ (stem->info().bitsPerSample, c.bits);
        EXPECT_EQ (stem->info().floatingPoint, c.floatingPoint);
        EXPECT_EQ (run.contains ("above full scale were clipped"), ! c.floatingPoint)
            << "overs in integer stems are reported, float keeps them\n" << run.output;
    }

    // Float stems keep what integer ones clip: they sum to the input.
    const auto input = decode (folder.getChildFile ("z.wav"));
    // z.wav was rendered with --float in the loop above, and its pair is summed here, so the loop
    // has to run first.
    const auto [worst, at] = worstSumError (input, decode (folder.getChildFile ("z.vocals.wav")), decode (folder.getChildFile ("z.instrumental.wav")));
    EXPECT_LT (worst, 1.0e-6) << "at frame " << at;

    // FLAC holds integer samples only, so asking for both is refused as a bad argument.
    const auto run = runRenderTool ({ "--float", "--format", "flac", folder.getChildFile ("x.mp3").getFullPathName() });
    EXPECT_EQ (run.exitCode, 1) << run.output;
}

TEST_F (RenderToolFiles, OutputsThatWouldOverwriteAnInputOrEachOtherAreRefusedBeforeAnythingIsWritten)
{
    const auto a = folder.getChildFile ("a.wav");
    writeWav (a, makeTestMix (4410, 44100.0), 44100.0, 2, 16);
    const auto aiff = folder.getChildFile ("a.aiff");
    ASSERT_EQ (shell ("ffmpeg -nostdin -v error -y -i " + quoted (a) + " " + quoted (aiff)), 0);
    const auto secondInput = folder.getChildFile ("a.vocals.wav");
    ASSERT_TRUE (a.copyFileTo (secondInput));
    juce::MemoryBlock before, after;
    ASSERT_TRUE (secondInput.loadFileAsData (before));

    struct Case { juce::StringArray arguments; const char* message; };
    // a.wav would write a.vocals.wav, which is the second input. a.wav and a.aiff share the base
    // name a, so both lead to the same two stem names, beside the inputs as well as below -o.
    const Case cases[] {
        { { a.getFullPathName(), secondInput.getFullPathName() }, "would overwrite the input" },
        { { a.getFullPathName(), aiff.getFullPathName() }, "would both write" },
        { { "-o", folder.getChildFile ("x").getFullPathName(), a.getFullPathName(), aiff.getFullPathName() }, "would both write" },
    };
    for (const auto& c : cases)
    {
        const auto run = runRenderTool (c.arguments);
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.contains (c.message)) << run.output;
    }
    ASSERT_TRUE (secondInput.loadFileAsData (after));
    EXPECT_TRUE (after == before) << "an input was overwritten";
    // The three are a.wav, a.aiff and a.vocals.wav, so the folder x named by -o must not have been
    // created either.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3) << "nothing may be written";
}

TEST_F (RenderToolFiles, AFailedRenderLeavesTheEarlierPairIntactAndNoTemporaries)
{
    const auto input = folder.getChildFile ("mix.wav");
    writeWav (input, makeTestMix (22050, 44100.0), 44100.0, 2, 16);
    const auto vocals = folder.getChildFile ("mix.vocals.wav");
    ASSERT_TRUE (vocals.replaceWithText ("earlier vocals"));
    // The instrumental cannot be renamed into place: a non-empty folder has its name.
    const auto instrumental = folder.getChildFile ("mix.instrumental.wav");
    // create() makes missing parent folders too, so mix.instrumental.wav becomes a folder that
    // holds keep. The vocals alone could be renamed into place, so finding their earlier text
    // afterwards shows that the pair is replaced together or not at all.
    ASSERT_TRUE (instrumental.getChildFile ("keep").create().wasOk());
    // What a killed earlier run left behind.
    const pid_t ended = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffers it inherited from
    // the test program. Once it has been reaped, its process ID belongs to an ended process.
    if (ended == 0)
        ::_exit (0);
    ::waitpid (ended, nullptr, 0);
    // A temporary's name carries the ID of the process that wrote it. This one names a process
    // that is gone, so the tool has to remove it during its own run.
    const auto stale = folder.getChildFile (".mix.vocals.wav.partiva-" + juce::String (ended) + "-0.tmp");
    ASSERT_TRUE (stale.replaceWithText ("stale"));

    const auto run = runRenderTool ({ input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 4) << run.output;
    EXPECT_EQ (vocals.loadFileAsString(), "earlier vocals");
    EXPECT_TRUE (hiddenFiles (folder).isEmpty()) << hiddenFiles (folder).getFirst().getFullPathName();
}

TEST_F (RenderToolFiles, InterruptionLeavesNoTemporariesBehind)
{
    const auto input = folder.getChildFile ("long.wav");
    // Two minutes of audio, so that the tool is still writing when the signal reaches it.
    writeWav (input, makeTestMix (static_cast<size_t> (44100 * 120), 44100.0), 44100.0, 2, 16);
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (signalNumber);
        pid_t child = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string tool = PARTIVA_RENDER_TOOL, path = input.getFullPathName().toStdString();
        char* argv[] = { tool.data(), path.data(), nullptr };
        ASSERT_EQ (posix_spawn (&child, tool.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy (&actions);

        // Wait until the stems are being written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        // Two hidden files mean that both stems have been started. The deadline keeps a tool that
        // never gets this far from holding up the test for ever, and the assertion after the loop
        // reports that case.
        while (hiddenFiles (folder).size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        ASSERT_EQ (hiddenFiles (folder).size(), 2) << "no temporaries appeared";
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        ::kill (child, signalNumber);
        int status = 0;
        ::waitpid (child, &status, 0);
        // The tool has to end by the signal itself and not with an exit code of its own, so that a
        // calling shell sees it as interrupted. Its temporaries must be gone by then.
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signalNumber);
        EXPECT_TRUE (hiddenFiles (folder).isEmpty()) << hiddenFiles (folder).getFirst().getFullPathName();
        EXPECT_FALSE (folder.getChildFile ("long.vocals.wav").exists());
        EXPECT_FALSE (folder.getChildFile ("long.instrumental.wav").exists());
    }
}

TEST_F (RenderToolFiles, ABundleWithATruncatedBinaryIsRefused)
{
    const auto bundle = folder.getChildFile ("Partiva.vst3");
    // A copy is cut, so the bundle that other tests load stays whole.
    ASSERT_TRUE (juce::File (PARTIVA_VST3_BUNDLE).copyDirectoryTo (bundle));
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux/Partiva.so");
    ASSERT_TRUE (binary.existsAsFile());
    ASSERT_EQ (::truncate (binary.getFullPathName().toRawUTF8(), 1024), 0);

    const auto input = folder.getChildFile ("short.wav");
    writeWav (input, makeTestMix (4410, 44100.0), 44100.0, 2, 16);
    const auto run = runRenderTool ({ "--plugin", bundle.getFullPathName(), input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 3) << run.output;
    EXPECT_TRUE (run.contains ("damaged")) << run.output;
    EXPECT_FALSE (folder.getChildFile ("short.vocals.wav").exists());
}

// A plug-in that really stops responding (its bundle's runtime never returns from a
// model run): the tool must give up after its stall limit with exit code 3, instead of
// waiting for ever, and leave nothing half-written.
TEST_F (RenderToolFiles, APlugInThatStopsRespondingEndsTheRunWithExitCodeThree)
{
    const auto bundle = folder.getChildFile ("Partiva.vst3");
    ASSERT_TRUE (juce::File (PARTIVA_VST3_BUNDLE).copyDirectoryTo (bundle));
    const auto binaries = bundle.getChildFile ("Contents/x86_64-linux");
    // The replacement runtime takes the name under which the plug-in looks for its library, while
    // the real library stays beside it as libonnxruntime_real.so.
    ASSERT_TRUE (binaries.getChildFile ("libonnxruntime_tessaron.so").moveFileTo (binaries.getChildFile ("libonnxruntime_real.so")));
    ASSERT_TRUE (juce::File (PARTIVA_STALLING_RUNTIME).copyFileTo (binaries.getChildFile ("libonnxruntime_tessaron.so")));

    const auto input = folder.getChildFile ("song.wav");
    writeWav (input, makeTestMix (44100, 44100.0), 44100.0, 2, 16);
    // The deadline only turns a hang into a failure.
    const auto run = runRenderTool ({ "-q", "--stall-timeout", "2", "--plugin", bundle.getFullPathName(), input.getFullPathName() }, 300000);
    // The tool's stall limit is 2 s and the test's own limit 300 s, so an unfinished run means
    // that the stall limit did not take effect.
    ASSERT_TRUE (run.finished) << "the tool waited for ever\n" << run.output;
    EXPECT_EQ (run.exitCode, 3) << run.output;
    EXPECT_TRUE (run.contains ("stopped responding")) << run.output;
    EXPECT_FALSE (folder.getChildFile ("song.vocals.wav").exists());
    EXPECT_FALSE (folder.getChildFile ("song.instrumental.wav").exists());
    EXPECT_TRUE (hiddenFiles (folder).isEmpty()) << "temporaries left behind";
}

// A plug-in whose stems turn to NaN (its bundle's runtime gives NaN for every model run):
// a plug-in fault, exit code 3 and no stems, not damaged input. A batch whose plug-in
// stalls or fails to load ends with the highest code among its failures all the same.
TEST_F (RenderToolFiles, NaNStemsAreAPlugInFaultAndAStallOrFailedLoadKeepsTheHighestCode)
{
    // Each bundle keeps the name Partiva.vst3 and so needs a folder of its own. The checks are
    // EXPECT because the lambda returns a value.
    auto bundleWith = [this] (const char* name, const char* runtime)
    {
        const auto bundle = folder.getChildFile (name).getChildFile ("Partiva.vst3");
        EXPECT_TRUE (juce::File (PARTIVA_VST3_BUNDLE).copyDirectoryTo (bundle));
        const auto binaries = bundle.getChildFile ("Contents/x86_64-linux");
        EXPECT_TRUE (binaries.getChildFile ("libonnxruntime_tessaron.so").moveFileTo (binaries.getChildFile ("libonnxruntime_real.so")));
        EXPECT_TRUE (juce::File (runtime).copyFileTo (binaries.getChildFile ("libonnxruntime_tessaron.so")));
        return bundle;
    };
    const auto input = folder.getChildFile ("song.wav");
    writeWav (input, makeTestMix (3 * 44100, 44100.0), 44100.0, 2, 16);

    const auto nan = bundleWith ("nan", PARTIVA_NAN_RUNTIME);
    const auto run = runRenderTool ({ "-q", "--plugin", nan.getFullPathName(), input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 3) << run.output;
    EXPECT_TRUE (run.contains ("NaN")) << run.output;
    EXPECT_FALSE (run.contains ("damaged")) << run.output;
    EXPECT_FALSE (folder.getChildFile ("song.vocals.wav").exists());
    EXPECT_TRUE (hiddenFiles (folder).isEmpty()) << "temporaries left behind";

    // One file fails before the other stalls, with 4 (its stems' names would be too
    // long), which outranks the stall's 3.
    const auto first = folder.getChildFile (juce::String::repeatedString ("y", 239) + ".wav");
    // 239 letters and .wav make 243 bytes, a valid name. The vocals would need 250, but
    // .instrumental.wav adds 17 bytes and makes 256, one more than the 255 that Linux file systems
    // usually allow.
    writeWav (first, makeTestMix (4410, 44100.0), 44100.0, 2, 16);
    const auto stalling = bundleWith ("stalling", PARTIVA_STALLING_RUNTIME);
    const auto batch = runRenderTool ({ "-q", "--stall-timeout", "2", "--plugin", stalling.getFullPathName(), first.getFullPathName(),
                                        input.getFullPathName() },
                                      300000);
    ASSERT_TRUE (batch.finished) << batch.output;
    EXPECT_TRUE (batch.contains ("stopped responding")) << batch.output;
    EXPECT_EQ (batch.exitCode, 4) << batch.output;

    const auto broken = folder.getChildFile ("broken/Partiva.vst3");
    ASSERT_TRUE (juce::File (PARTIVA_VST3_BUNDLE).copyDirectoryTo (broken));
    ASSERT_EQ (::truncate (broken.getChildFile ("Contents/x86_64-linux/Partiva.so").getFullPathName().toRawUTF8(), 1024), 0);
    // The failed load alone would give 3. The 4 shows that the first file's long stem name still
    // counts although the plug-in never loads.
    const auto unloaded = runRenderTool ({ "-q", "--plugin", broken.getFullPathName(), first.getFullPathName(), input.getFullPathName() });
    EXPECT_TRUE (unloaded.contains ("damaged")) << unloaded.output;
    EXPECT_EQ (unloaded.exitCode, 4) << unloaded.output;
}

// A batch with one bad file among good ones in subfolders: the good ones render into
// the same subfolders below -o, the summary and exit code name the failure.
TEST_F (RenderToolFiles, ABatchGoesOnPastAFailedFileAndSummarises)
{
    const auto music = folder.getChildFile ("music");
    for (const auto* name : { "a/one.wav", "a/two.wav", "b/three.wav" })
    {
        const auto f = music.getChildFile (name);
        ASSERT_TRUE (f.getParentDirectory().createDirectory().wasOk());
        writeWav (f, makeTestMix (8820, 44100.0, static_cast<uint32_t> (f.getFileName().length())), 44100.0, 2, 16);
    }
    // The extension gets the file picked up from the folder; its contents must then be refused as
    // unreadable input, code 2.
    ASSERT_TRUE (music.getChildFile ("b/broken.mp3").replaceWithText ("not audio at all"));

    const auto out = folder.getChildFile ("stems");
    const auto run = runRenderTool ({ "-q", "-j", "2", "-o", out.getFullPathName(), music.getFullPathName() });
    EXPECT_EQ (run.exitCode, 2) << run.output;
    EXPECT_TRUE (run.contains ("4 files: 3 rendered, 1 failed (1 unreadable input)")) << run.output;
    EXPECT_TRUE (run.contains ("broken.mp3")) << run.output;
    for (const auto* name : { "a/one", "a/two", "b/three" })
        for (const auto* stem : { ".vocals.wav", ".instrumental.wav" })
            EXPECT_TRUE (out.getChildFile (juce::String (name) + stem).existsAsFile()) << name << stem;
    // Compressed input gives FLAC stems, so this is the name that the broken file's vocals would
    // have had.
    EXPECT_FALSE (out.getChildFile ("b/broken.vocals.flac").exists());
}

// Every hostile file in one batch, with a time limit: no crash or hang; for each file
// both stems or neither; stems as long as the audio the file holds, finite, and
// summing to it; damage and clipping reported.
TEST_F (RenderToolFiles, HostileCorpusGivesNoCrashHangHalfPairNaNOrSilentDamage)
{
    const auto corpus = folder.getChildFile ("corpus");
    ASSERT_EQ (shell ("/usr/bin/python3 " + quoted (juce::File (PARTIVA_HOSTILE_CORPUS_SCRIPT)) + " " + quoted (corpus)), 0);
    const auto manifest = juce::JSON::parse (corpus.getChildFile ("manifest.json"));
    ASSERT_TRUE (manifest.isObject());

    const auto out = folder.getChildFile ("stems");
    const auto run = runRenderTool ({ "-q", "-j", "2", "-o", out.getFullPathName(), corpus.getFullPathName() }, 900000);
    ASSERT_TRUE (run.finished) << "hang: the batch did not end in 15 minutes";
    EXPECT_EQ (run.exitCode, 2) << "some files are refused\n" << run.output;

    const auto& cases = manifest.getDynamicObject()->getProperties();
    // The manifest maps each file name to the exit codes allowed for it. The lower bound keeps a
    // script that wrote few entries or none from passing the loop below unnoticed.
    ASSERT_GE (cases.size(), 150);
    for (const auto& entry : cases)
    {
        const auto name = entry.name.toString();
        SCOPED_TRACE (name.toStdString());
        juce::Array<int> allowed;
        for (const auto& code : *entry.value["exit"].getArray())
            allowed.add (static_cast<int> (code));

        const auto base = juce::File (name).getFileNameWithoutExtension();
        const auto extension = juce::File (name).hasFileExtension ("wav;aiff") ? ".wav" : ".flac";
        const auto vocalsFile = out.getChildFile (base + ".vocals" + extension);
        const auto instrumentalFile = out.getChildFile (base + ".instrumental" + extension);
        // Fatal, so that from here on the vocals file alone tells if the input was rendered.
        ASSERT_EQ (vocalsFile.existsAsFile(), instrumentalFile.existsAsFile()) << "half a pair";
        const bool rendered = vocalsFile.existsAsFile();
        const bool warned = run.contains ("warning: " + name);
        const bool failed = run.contains (name) && run.contains ("error:") && ! rendered;
        if (! rendered)
        {
            EXPECT_TRUE (allowed.contains (2)) << "not rendered:\n" << run.output;
            EXPECT_TRUE (failed) << "a file that is not rendered must be reported";
            continue;
        }
        EXPECT_TRUE (allowed.contains (0) || allowed.contains (5)) << "rendered, but should have been refused";
        // When 5 is the only code allowed, the file counts as damaged and needs its warning. Where
        // 0 is allowed as well, rendering without a warning passes too.
        if (allowed == juce::Array<int> { 5 })
            EXPECT_TRUE (warned) << "the damage must be reported";

        const auto input = decode (corpus.getChildFile (name));
        const auto vocals = decode (vocalsFile);
        const auto instrumental = decode (instrumentalFile);
        ASSERT_EQ (vocals.frames(), input.frames()) << "the stems must be as long as the audio the file holds";
        ASSERT_EQ (instrumental.frames(), input.frames());
        ASSERT_EQ (vocals.channels, input.channels);
        bool atRail = false;
        for (const auto* stem : { &vocals, &instrumental })
            for (const auto& row : stem->rows)
                for (const float v : row)
                {
                    ASSERT_TRUE (std::isfinite (v)) << "a stem carries NaN or infinity";
                    // 32767 / 32768 is the largest positive 16-bit sample. Full scale at 24 bits,
                    // 8388607 / 8388608, lies above it and is caught too. Float stems can go
                    // beyond full scale unclipped, so they are left out.
                    atRail = atRail || (! stem->floatingPoint && std::abs (v) >= 32767.0f / 32768.0f);
                }
        if (atRail)
        {
            EXPECT_TRUE (run.contains (base + ".vocals" + extension + ": ") || run.contains (base + ".instrumental" + extension + ": "))
                << "a stem reaches full scale without a clipping report\n" << run.output;
            continue; // clipped stems cannot sum to the input
        }
        // Float input may exceed full scale, and rounding errors grow with it, so the tolerance is
        // multiplied by the input's peak, but by no less than 1: a peak of 8 allows 2.5 / 32768 *
        // 8, about 6.1e-4.
        double scale = 1.0;
        for (const auto& row : input.rows)
            for (const float v : row)
                scale = std::max (scale, static_cast<double> (std::abs (v)));
        const auto [worst, at] = worstSumError (input, vocals, instrumental);
        EXPECT_LE (worst, 2.5 / 32768.0 * scale) << "vocals + instrumental differ from the input at frame " << at;
    }
    EXPECT_TRUE (hiddenFiles (out).isEmpty()) << "temporaries left behind";
}

namespace
{
// Takes the path as bytes, because the names tested below need not be UTF-8. A full block of 4096
// asks for another, a shorter one ends the count and a negative result adds 0: 4410 frames are
// read as 4096 and 314. A file that cannot be opened counts as 0 frames.
size_t framesIn (const std::string& path)
{
    std::string error;
    auto decoder = AudioDecoder::open (path, error);
    if (decoder == nullptr)
        return 0;
    std::vector<float> left (4096), right (4096);
    float* rows[2] = { left.data(), right.data() };
    size_t frames = 0;
    for (int64_t got = 4096; got == 4096;)
        frames += static_cast<size_t> (got = std::max<int64_t> (0, decoder->read (rows, 4096)));
    return frames;
}

// Does the work of hiddenFiles on the raw bytes of the names. A folder that cannot be opened gives
// an empty list.
std::vector<std::string> hiddenEntries (const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& e : std::filesystem::recursive_directory_iterator (folder, ignored))
        if (e.path().filename().native()[0] == '.')
            found.push_back (e.path().native());
    return found;
}
} // namespace

// Names that are not UTF-8 (overlong forms among them), near or past the length limit,
// and a FIFO named like audio, found in a folder and given by name: each name keeps its
// bytes into its stems' names; a stem name too long fails that file alone; the FIFO is
// never opened from a folder and refused by name.
TEST_F (RenderToolFiles, HostileNamesKeepTheirBytesAndOnlyTheFileWithATooLongStemNameFails)
{
    const auto names = folder.getChildFile ("names").getFullPathName().toStdString();
    ASSERT_EQ (shell ("/usr/bin/python3 " + quoted (juce::File (PARTIVA_HOSTILE_CORPUS_SCRIPT)) + " "
                      + quoted (folder.getChildFile ("corpus")) + " " + quoted (juce::File (juce::String (names)))),
               0);
    const auto expected = hostileNames (names);
    ASSERT_EQ (expected.size(), 9u);
    const auto out = folder.getChildFile ("stems").getFullPathName().toStdString();

    const auto run = runRenderToolBytes ({ "-q", "-j", "2", "-o", out, names }, 600000);
    ASSERT_TRUE (run.finished) << "the batch hung (on the FIFO?)\n" << run.output;
    EXPECT_EQ (run.exitCode, 4) << run.output;
    // Nine names were made but the batch counts 8, because the FIFO is passed over in a folder. Of
    // the rest, six render and two fail on the length of their stems' names.
    EXPECT_TRUE (run.contains ("8 files: 6 rendered, 2 failed (2 output failure)")) << run.output;
    for (const auto& [name, what] : expected)
    {
        SCOPED_TRACE (std::filesystem::path (name).string());
        // Cuts off the four bytes of .wav and leaves the others as they are, valid UTF-8 or not.
        const auto base = name.substr (0, name.size() - 4);
        for (const auto* stem : { ".vocals.wav", ".instrumental.wav" })
        {
            const auto path = out + "/" + base + stem;
            // Without an error code, exists() would throw for a path with too long a name; with
            // it, the answer is false.
            std::error_code tooLong;
            EXPECT_EQ (std::filesystem::exists (path, tooLong), what == "render") << "WAV stems under the input's own bytes";
            if (what == "render")
                EXPECT_EQ (framesIn (path), 4410u);
        }
    }
    EXPECT_TRUE (run.contains ("File name too long")) << run.output;
    for (const auto& left : hiddenEntries (out))
        ADD_FAILURE() << "left behind: " << left;

    struct ByName { std::string name; int exitCode; const char* message; };
    // 251 letters and .wav are 255 bytes, the usual limit itself, so the input can exist while its
    // vocals would need 262.
    const ByName cases[] {
        { "\xc1\xbf.wav", 0, "" },
        { "bad\xff\xfe.wav", 0, "" },
        { "pipe.wav", 2, "not a regular file" },
        { std::string (251, 'z') + ".wav", 4, "File name too long" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::filesystem::path (c.name).string());
        ASSERT_EQ (expected.count (c.name), 1u);
        // There is no -o here, so the stems go beside the input. The folder batch above has to
        // come first, because these runs add files to the folder it reads.
        const auto byName = runRenderToolBytes ({ "-q", names + "/" + c.name }, 600000);
        ASSERT_TRUE (byName.finished) << byName.output;
        EXPECT_EQ (byName.exitCode, c.exitCode) << byName.output;
        EXPECT_NE (byName.output.find (c.message), std::string::npos) << byName.output;
        const auto vocals = names + "/" + c.name.substr (0, c.name.size() - 4) + ".vocals.wav";
        std::error_code tooLong;
        EXPECT_EQ (std::filesystem::exists (vocals, tooLong), c.exitCode == 0);
    }
    for (const auto& left : hiddenEntries (names))
        ADD_FAILURE() << "left behind: " << left;
}

// The exit status is the process's own: 5 when everything rendered but some input was
// damaged (a failed checksum, a cut against the declared length), else the highest of
// 2 to 4 among the failed files.
TEST_F (RenderToolFiles, ExitCodesAreFiveForDamageAndTheHighestFailureOtherwise)
{
    const auto corpus = folder.getChildFile ("corpus");
    ASSERT_EQ (shell ("/usr/bin/python3 " + quoted (juce::File (PARTIVA_HOSTILE_CORPUS_SCRIPT)) + " " + quoted (corpus)), 0);
    const auto good = corpus.getChildFile ("plain.wav").getFullPathName();
    const auto missing = folder.getChildFile ("missing.wav").getFullPathName();
    // 250 letters and .wav are 254 bytes, which still fits, but the vocals would need 261.
    const auto longName = folder.getChildFile (juce::String::repeatedString ("l", 250) + ".wav");
    ASSERT_TRUE (corpus.getChildFile ("plain.wav").copyFileTo (longName));

    struct Case { juce::StringArray inputs; int exitCode; const char* summary; };
    // A failure outranks damage although its code is smaller: cut_info_mp3.mp3 together with a
    // missing file gives 2, not 5. Among failures the larger code wins, so a missing file (2) and
    // a name that is too long (4) give 4.
    const Case cases[] {
        { { "crc_40_ogg.ogg" }, 5, "" },
        { { "crc_70_opus.opus", good }, 5, "2 files: 2 rendered (1 from damaged input)" },
        { { "crc_40_flac.flac" }, 5, "" },
        { { "cut_info_mp3.mp3" }, 5, "" },
        { { "cut_info_mp3.mp3", missing }, 2, "2 files: 1 rendered (1 from damaged input), 1 failed (1 unreadable input)" },
        { { missing, longName.getFullPathName(), good }, 4, "3 files: 1 rendered, 2 failed (1 unreadable input, 1 output failure)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inputs.joinIntoString (" "));
        juce::StringArray arguments { "-q", "-o", folder.getChildFile ("out").getFullPathName() };
        // Bare names are files of the corpus; missing, longName and good are full paths already.
        for (const auto& input : c.inputs)
            arguments.add (juce::File::isAbsolutePath (input) ? input : corpus.getChildFile (input).getFullPathName());
        const auto run = runRenderTool (arguments);
        ASSERT_TRUE (run.finished);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.contains (c.summary)) << run.output;
        // In the cases that expect 5 the damaged file comes first, so it is the one the warning
        // has to name.
        if (c.exitCode == 5)
            EXPECT_TRUE (run.contains ("warning: " + c.inputs[0].fromLastOccurrenceOf ("/", false, false))) << run.output;
    }
}

// The stems' sample format follows the input's kind: WAV at the input's depth for WAV
// and AIFF (16 or 24; 32-bit and float input give float; other depths 24), 24-bit FLAC
// for compressed input.
TEST_F (RenderToolFiles, StemsHaveTheSampleFormatOfTheirInputsKind)
{
    const auto source = folder.getChildFile ("source.wav");
    writeWav (source, makeTestMix (8820, 44100.0), 44100.0, 2, 24);
    struct Case { const char* name; const char* encode; const char* stemExtension; const char* codec; int bits; };
    // codec and bits describe the stems, not the input: s32.wav and f64.wav both lead to 32-bit
    // float, u8.wav rises to 24 bits, and c16.flac gets 24-bit stems although it holds 16.
    const Case cases[] {
        { "s16.wav", "-c:a pcm_s16le", ".wav", "pcm_s16le", 16 },
        { "s24.wav", "-c:a pcm_s24le", ".wav", "pcm_s24le", 24 },
        { "s32.wav", "-c:a pcm_s32le", ".wav", "pcm_f32le", 32 },
        { "f32.wav", "-c:a pcm_f32le", ".wav", "pcm_f32le", 32 },
        { "f64.wav", "-c:a pcm_f64le", ".wav", "pcm_f32le", 32 },
        { "u8.wav", "-c:a pcm_u8", ".wav", "pcm_s24le", 24 },
        { "a16.aiff", "-c:a pcm_s16be", ".wav", "pcm_s16le", 16 },
        { "a24.aiff", "-c:a pcm_s24be", ".wav", "pcm_s24le", 24 },
        { "c16.flac", "-c:a flac -sample_fmt s16", ".flac", "flac", 24 },
        { "m.mp3", "-c:a libmp3lame", ".flac", "flac", 24 },
        { "o.opus", "-c:a libopus", ".flac", "flac", 24 },
    };
    const auto inputs = folder.getChildFile ("in");
    ASSERT_TRUE (inputs.createDirectory());
    for (const auto& c : cases)
        ASSERT_EQ (shell ("ffmpeg -nostdin -v error -y -i " + quoted (source) + " " + c.encode + " " + quoted (inputs.getChildFile (c.name))), 0)
            << c.name;
    // Without -o the stems land in the input folder itself, so the inputs' base names must all
    // differ to keep the pairs apart.
    const auto run = runRenderTool ({ "-q", "-j", "2", inputs.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    for (const auto& c : cases)
        for (const auto* stem : { ".vocals", ".instrumental" })
        {
            SCOPED_TRACE (juce::String (c.name) + stem);
            std::string error;
            const auto file = inputs.getChildFile (juce::File (c.name).getFileNameWithoutExtension() + stem + c.stemExtension);
            const auto decoder = AudioDecoder::open (file.getFullPathName().toStdString(), error);
            ASSERT_NE (decoder, nullptr) << error;
            EXPECT_EQ (decoder->info().codecName, c.codec);
            EXPECT_EQ (decoder->info().bitsPerSample, c.bits);
        }
}
