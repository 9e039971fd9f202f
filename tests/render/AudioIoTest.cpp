// Reading and writing audio files for the render tool: every format it takes, the
// files it writes, hostile input, and the pair-or-nothing stem files.

#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "HostileNames.h"
#include "InputFiles.h"
#include "StemFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using Rows = std::vector<std::vector<float>>;

// What decodeAll() learned about one file. A null decoder means the file was refused when opened;
// a decoder together with a non-empty error means reading failed part way, and rows then hold what
// came before the failure. The decoder is kept so that a test can still ask for info() and
// damageReport() after the last read.
struct Decoded
{
    std::unique_ptr<AudioDecoder> decoder;
    std::string error;
    Rows rows;
};

// Reads a file to its end in blocks of 1000 frames, appending to one row per channel. A short
// count marks the end, so a file of exactly 2000 frames takes a third read, which returns 0.
Decoded decodeAll (const fs::path& file)
{
    Decoded d;
    d.decoder = AudioDecoder::open (file.string(), d.error);
    if (d.decoder == nullptr)
        return d;
    const auto channels = static_cast<size_t> (d.decoder->info().channels);
    d.rows.resize (channels);
    std::vector<std::vector<float>> block (channels, std::vector<float> (1000));
    for (;;)
    {
        // read() gets two pointers whatever the channel count: in mono both name block[0], since
        // channels - 1 is 0. The array covers one or two channels.
        float* pointers[2] = { block[0].data(), block[channels - 1].data() };
        const auto got = d.decoder->read (pointers, 1000);
        // A negative count is a failure, not an end. The rows gathered so far stay, and a
        // non-empty error tells the caller that they are incomplete.
        if (got < 0)
        {
            d.error = d.decoder->error();
            break;
        }
        // Append just the got frames: the rest of the block may still hold samples of the previous
        // read.
        for (size_t ch = 0; ch < channels; ++ch)
            d.rows[ch].insert (d.rows[ch].end(), block[ch].begin(), block[ch].begin() + got);
        if (got < 1000)
            break;
    }
    return d;
}

// Two sines of amplitude 0.6 and 0.3, so with a scale of 1 the signal stays within 0.9 and cannot
// clip by itself. The channel number is added to the first sine's phase in radians, which makes
// the channels differ: swapped or duplicated channels would show up in a comparison.
Rows testSignal (size_t frames, int channels, int rate, float scale)
{
    Rows rows (static_cast<size_t> (channels), std::vector<float> (frames));
    for (size_t i = 0; i < frames; ++i)
        for (size_t ch = 0; ch < rows.size(); ++ch)
            rows[ch][i] = scale * static_cast<float> (0.6 * std::sin (6.283185307179586 * 440.0 * static_cast<double> (i) / rate + static_cast<double> (ch))
                                                      + 0.3 * std::sin (6.283185307179586 * 97.0 * static_cast<double> (i) / rate));
    return rows;
}

// The exit code of a shell command, or -1 if the shell was ended by a signal or could not be
// started. A program that is not installed shows up as the shell's own 127, so a comparison with 0
// catches that too.
int run (const std::string& command)
{
    const int status = std::system (command.c_str());
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

// Single quotes keep the shell from splitting or expanding the path. This holds for paths that
// contain no single quote themselves, as the test folders' paths do.
std::string quoted (const fs::path& p)
{
    return "'" + p.string() + "'";
}

// Gives every test a folder of its own, so that tests can count what is in it. The process ID
// keeps parallel test processes apart and the test's name keeps tests within one process apart.
class AudioIo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The name of a parameterised test contains a slash, which makes the path one level
        // deeper; create_directories() below makes both levels.
        folder = fs::temp_directory_path() / ("partiva-audio-io-" + std::to_string (::getpid()) + "-"
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A PID can come round again, so an earlier run that crashed may have left a folder of the
        // same name. Removing one that does not exist is no error.
        fs::remove_all (folder);
        fs::create_directories (folder);
    }
    // Runs after a failed ASSERT as well, since that just returns from the test's body. The forked
    // children below end by a signal or _exit() and so do not reach it; otherwise a child would
    // delete the folder under its parent.
    void TearDown() override { fs::remove_all (folder); }

    fs::path folder;
};

// One output format for WriteAndReadBack. The tolerance bounds the largest difference between a
// sample written and the same sample read back; it is 0.0 for floating point, which must come back
// bit for bit.
struct WriteCase
{
    AudioEncoder::Container container;
    int bits;
    bool floatingPoint;
    int channels;
    int rate;
    double tolerance; // one quantisation step
};

class WriteAndReadBack : public AudioIo, public ::testing::WithParamInterface<WriteCase> {};
} // namespace

// Writes a signal with two samples beyond full scale, then reads the file back through the decoder
// and compares properties and samples. The encoder is still alive while the file is read, so
// finish() alone must have completed the file, header included.
TEST_P (WriteAndReadBack, KeepsRateChannelsLengthAndSamplesAndCountsOvers)
{
    const auto c = GetParam();
    const auto file = folder / (c.container == AudioEncoder::Container::flac ? "out.flac" : "out.wav");
    const size_t frames = 10007; // not a multiple of any frame size
    auto signal = testSignal (frames, c.channels, c.rate, 1.0f);
    signal[0][100] = 1.5f; // above full scale
    // The negative over is the larger one, so a peak of 2.0 shows that magnitudes are compared and
    // not signed values. Both overs are in channel 0, which mono has too.
    signal[0][101] = -2.0f;

    std::string error;
    auto encoder = AudioEncoder::create (file.string(), { c.container, c.bits, c.floatingPoint }, c.rate, c.channels, error);
    ASSERT_NE (encoder, nullptr) << error;
    // Feeds 3000, 3000, 3000 and 1007 frames: the last, shorter write must not be padded or lost,
    // as the exact frame count below checks.
    for (size_t start = 0; start < frames; start += 3000)
    {
        const auto n = std::min<size_t> (3000, frames - start);
        // As with reading, mono passes the same row twice.
        const float* pointers[2] = { signal[0].data() + start, signal[static_cast<size_t> (c.channels - 1)].data() + start };
        ASSERT_TRUE (encoder->write (pointers, static_cast<int64_t> (n))) << encoder->error();
    }
    ASSERT_TRUE (encoder->finish()) << encoder->error();
    // Integer formats must limit the two overs and count them. Floating point stores 1.5 and -2.0
    // as they are, so nothing is clipped there.
    EXPECT_EQ (encoder->clippedSamples(), c.floatingPoint ? 0 : 2);
    // The peak is that of the input before limiting, also in formats that cannot store 2.0.
    EXPECT_FLOAT_EQ (encoder->peak(), 2.0f);

    const auto back = decodeAll (file);
    ASSERT_NE (back.decoder, nullptr) << back.error;
    const auto& info = back.decoder->info();
    EXPECT_EQ (info.sampleRate, c.rate);
    EXPECT_EQ (info.channels, c.channels);
    // The header must state the length, and state it as exact and not as an estimate. 10007 frames
    // decoded in blocks of 1000 are ten full reads and one of 7.
    EXPECT_EQ (info.declaredLength, static_cast<int64_t> (frames));
    EXPECT_TRUE (info.exactLength);
    EXPECT_EQ (back.decoder->damageReport(), "");
    ASSERT_EQ (back.rows.size(), static_cast<size_t> (c.channels));
    ASSERT_EQ (back.rows[0].size(), frames);

    // One figure for the whole file, so that a broken format gives one failure and not one for
    // each of its samples.
    double worst = 0.0;
    for (size_t ch = 0; ch < back.rows.size(); ++ch)
        for (size_t i = 0; i < frames; ++i)
        {
            // An integer file is compared with the limited input. With the usual scaling the
            // highest 16-bit value is 32767/32768, exactly one step below the expected 1.0, which
            // is why the check below allows equality with the tolerance.
            const double expected = c.floatingPoint ? signal[ch][i] : std::clamp (signal[ch][i], -1.0f, 1.0f);
            worst = std::max (worst, std::abs (back.rows[ch][i] - expected));
        }
    EXPECT_LE (worst, c.tolerance);
}

// Both containers appear in mono and in stereo, and the rates differ between most cases, so that a
// rate or channel count fixed in the code would be noticed.
INSTANTIATE_TEST_SUITE_P (Formats, WriteAndReadBack,
                          ::testing::Values (WriteCase { AudioEncoder::Container::wav, 16, false, 2, 44100, 1.0 / 32768 },
                                             WriteCase { AudioEncoder::Container::wav, 24, false, 1, 48000, 1.0 / 8388608 },
                                             WriteCase { AudioEncoder::Container::wav, 32, true, 2, 96000, 0.0 },
                                             WriteCase { AudioEncoder::Container::flac, 16, false, 1, 22050, 1.0 / 32768 },
                                             WriteCase { AudioEncoder::Container::flac, 24, false, 2, 44100, 1.0 / 8388608 }),
                          [] (const auto& info)
                          {
                              // Names the cases readably, such as wav16_2ch or wav32float_2ch.
                              // GoogleTest accepts letters, digits and underscores in these names
                              // and needs them to be unique, so a new case that differs just in
                              // its rate would clash.
                              const auto& c = info.param;
                              return std::string (c.container == AudioEncoder::Container::flac ? "flac" : "wav") + std::to_string (c.bits)
                                   + (c.floatingPoint ? "float" : "") + "_" + std::to_string (c.channels) + "ch";
                          });

// Each format the tool takes, encoded by the ffmpeg program: the decoder must give
// exactly the samples, rate, channel count and length that ffmpeg itself decodes.
TEST_F (AudioIo, EveryCommonFormatDecodesAsFfmpegDecodesIt)
{
    // The file name's extension makes ffmpeg choose the container; encode chooses the codec. The
    // rate and channel count are requested from ffmpeg and then expected from the decoder.
    struct Case { const char* file; const char* encode; int rate; int channels; };
    const Case cases[] {
        { "s16.wav", "-c:a pcm_s16le", 44100, 2 },   { "s24.aiff", "-c:a pcm_s24be", 48000, 2 },
        { "f32.wav", "-c:a pcm_f32le", 22050, 1 },   { "x.flac", "-c:a flac", 44100, 2 },
        { "x.ogg", "-c:a libvorbis -q:a 4", 44100, 2 }, { "x.opus", "-c:a libopus -b:a 96k", 48000, 2 },
        { "x.mp3", "-c:a libmp3lame -b:a 192k", 44100, 2 }, { "mono.mp3", "-c:a libmp3lame", 32000, 1 },
        { "x.m4a", "-c:a aac -b:a 160k", 44100, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto file = folder / c.file;
        // The reference is raw 32-bit floats with no header, so its size alone gives the number of
        // samples.
        const auto reference = folder / (std::string (c.file) + ".f32");
        std::ostringstream make;
        // The sine source is mono; aformat turns it into the layout the case asks for. The second
        // ffmpeg run decodes the file just written with neither a rate nor a channel option, so
        // the reference keeps what the file says. Because of the &&, a failure of either run makes
        // the exit code non-zero.
        make << "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:duration=1.3:sample_rate=" << c.rate
             << "' -filter_complex '[0]aformat=channel_layouts=" << (c.channels == 1 ? "mono" : "stereo") << "' -ar " << c.rate
             << " " << c.encode << " " << quoted (file) << " && ffmpeg -nostdin -v error -y -i " << quoted (file)
             << " -f f32le -c:a pcm_f32le " << quoted (reference);
        ASSERT_EQ (run (make.str()), 0) << make.str();

        // The little-endian floats are read straight into memory, which relies on the machine
        // being little-endian as well.
        std::vector<float> interleaved (fs::file_size (reference) / sizeof (float));
        std::ifstream (reference, std::ios::binary)
            .read (reinterpret_cast<char*> (interleaved.data()), static_cast<std::streamsize> (interleaved.size() * sizeof (float)));

        const auto d = decodeAll (file);
        ASSERT_NE (d.decoder, nullptr) << d.error;
        EXPECT_EQ (d.decoder->info().sampleRate, c.rate);
        // An ASSERT, because the comparison below indexes the rows by this channel count.
        ASSERT_EQ (d.decoder->info().channels, c.channels);
        EXPECT_EQ (d.decoder->damageReport(), "");
        const auto frames = interleaved.size() / static_cast<size_t> (c.channels);
        ASSERT_EQ (d.rows[0].size(), frames) << "ffmpeg decodes " << frames << " frames";
        // Agreement with the reference is not enough if both were cut short, so the length is also
        // checked against the 1.3 s requested: at 44100 Hz that is 57330 frames, give or take 441.
        EXPECT_NEAR (static_cast<double> (frames), 1.3 * c.rate, 0.01 * c.rate);
        size_t differing = 0;
        // Compares for equality, with no tolerance. The reference is interleaved: in stereo, frame
        // 2 of channel 1 is at 2 * 2 + 1 = 5. Differences are counted so that a mismatch gives one
        // failure and not thousands.
        for (size_t i = 0; i < frames; ++i)
            for (size_t ch = 0; ch < static_cast<size_t> (c.channels); ++ch)
                differing += d.rows[ch][i] != interleaved[i * static_cast<size_t> (c.channels) + ch] ? 1 : 0;
        EXPECT_EQ (differing, 0u);
    }
}

namespace
{
// Four bytes, least significant first, whatever the machine's byte order: 1000, which is 0x3E8,
// becomes E8 03 00 00.
std::string little32 (uint32_t value)
{
    std::string bytes (4, '\0');
    for (size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char> ((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A fixed 128 bytes: 3 for "TAG", three fields of 30, 4 for the year, and 31 for comment, zero
// byte, track and genre. Readers look for it at exactly that distance from the end of the file, so
// it must be appended last, after any APE tag.
std::string id3v1Tag()
{
    std::string tag = "TAG";
    // The comma expression pads the loop's own copy of the field with zeros to 30 bytes, then
    // yields it for appending.
    for (std::string field : { "Song", "Band", "Album" })
        tag += (field.resize (30, '\0'), field);
    tag += "2024";
    // The comment is cut to 28 bytes to make room for a zero byte and the track number; that zero
    // is what tells the track number from two more characters of comment.
    std::string comment = "ripped";
    comment.resize (28, '\0');
    tag += comment + '\0' + '\x03' + '\x11'; // ID3v1.1: track 3, genre 17
    return tag;
}

// An APE tag as taggers append it after the audio: version 1000 has a footer only,
// 2000 a header as well.
std::string apeTag (uint32_t version)
{
    // The items between header and footer. An item is the value's length, its flags, the key, a
    // zero byte and the value: 4 + 4 + 5 + 1 + 4 = 18 bytes for the title and 19 for the artist.
    std::string items;
    for (const auto& [key, value] : { std::pair<std::string, std::string> ("Title", "Song"), { "Artist", "Band" } })
        items += little32 (static_cast<uint32_t> (value.size())) + little32 (0) + key + '\0' + value;
    // The size field covers the items and the 32-byte footer but not the header, so it is 37 + 32
    // = 69 in both versions. A reader steps back by this much from the end of the tag to find the
    // first item.
    const auto size = static_cast<uint32_t> (items.size() + 32);
    // Header and footer share this 32-byte layout: 8 bytes of marker, four 32-bit fields and 8
    // reserved bytes. The 2 is the number of items; just the flags tell a header from a footer.
    auto frame = [&] (uint32_t flags) { return "APETAGEX" + little32 (version) + little32 (size) + little32 (2) + little32 (flags) + std::string (8, '\0'); };
    const uint32_t hasHeader = 1u << 31, isHeader = 1u << 29;
    return version == 2000 ? frame (hasHeader | isHeader) + items + frame (hasHeader) : items + frame (0);
}
} // namespace

// Healthy files as the encoders people use write them: each decodes to its end with no
// warning, whether its container states its length or the library only estimates it
// from the bit rate (raw ADTS, MP3 without an Info frame, streams written through a
// pipe), and whatever tags it carries.
TEST_F (AudioIo, HealthyFilesFromCommonEncodersDecodeWhollyWithoutWarning)
{
    // Music as dense as noise from the first sample (20 s and its first 8 s), and the
    // same after a quiet 3 s intro: the bit rate of their first packets is far from the
    // file's average.
    const auto longDense = folder / "long.wav", dense = folder / "dense.wav", intro = folder / "intro.wav";
    // The fixed seeds give the same noise on every run, and two different ones make the channels
    // differ. The intro file is 3 s of silence plus 5 s of the dense file, so both of these last 8
    // s; the frame counts below depend on that.
    ASSERT_EQ (run ("ffmpeg -nostdin -v error -y -f lavfi -i 'anoisesrc=d=20:c=white:a=0.9:r=44100:seed=1' -f lavfi -i "
                    "'anoisesrc=d=20:c=white:a=0.9:r=44100:seed=5' -filter_complex '[0][1]join=inputs=2:channel_layout=stereo' "
                    "-c:a pcm_s16le " + quoted (longDense) + " && ffmpeg -nostdin -v error -y -t 8 -i " + quoted (longDense)
                    + " -c:a pcm_s16le " + quoted (dense)
                    + " && ffmpeg -nostdin -v error -y -f lavfi -i 'anullsrc=r=44100:cl=stereo:d=3' -t 5 -i " + quoted (dense)
                    + " -filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a pcm_s16le " + quoted (intro)),
               0);

    const std::string lame = "-c:a libmp3lame -b:a 192k";
    struct Case
    {
        // The trailing members have defaults, so a case names just what is unusual about it. The
        // source is a pointer because the expected length is later chosen by comparing addresses.
        const char* file;
        const fs::path* source;
        std::string encode;
        std::string appended = {};  // tag bytes added after the audio
        bool throughPipe = false;   // the writer cannot go back to fill in its header
        int64_t extraFrames = 0;    // encoder delay and padding the file cannot say
    };
    // Where extraFrames stays 0 the file can say how much its encoder added, and the decoder must
    // return exactly the source's frames: 8 * 44100 = 352800, with no slack either way.
    const Case cases[] {
        { "adts.aac", &longDense, "-c:a aac -b:a 96k", {}, false, 2048 },
        { "adts_quiet_intro.aac", &intro, "-c:a aac -b:a 128k", {}, false, 2048 },
        { "adts_apev2_id3v1.aac", &dense, "-c:a aac -b:a 128k", apeTag (2000) + id3v1Tag(), false, 2048 },
        { "aac.m4a", &dense, "-c:a aac -b:a 128k", {}, false, 1024 },
        { "lame_cbr_info.mp3", &dense, lame },
        { "lame_vbr_xing.mp3", &intro, "-c:a libmp3lame -q:a 2" },
        { "lame_cbr_no_info.mp3", &dense, lame + " -write_xing 0", {}, false, 2304 + 529 },
        { "lame_vbr_no_xing.mp3", &intro, "-c:a libmp3lame -q:a 2 -write_xing 0", {}, false, 2304 + 529 },
        { "vbr_through_pipe.mp3", &intro, "-c:a libmp3lame -q:a 2 -f mp3", {}, true, 2304 + 529 },
        { "id3v2_id3v1.mp3", &dense, lame + " -id3v2_version 3 -write_id3v1 1 -metadata title=Song" },
        { "apev1.mp3", &dense, lame, apeTag (1000) },
        { "apev2.mp3", &dense, lame, apeTag (2000) },
        { "apev2_id3v1_no_info.mp3", &dense, lame + " -write_xing 0", apeTag (2000) + id3v1Tag(), false, 2304 + 529 },
        { "no_md5.flac", &dense, "-c:a flac" },
        { "through_pipe.flac", &dense, "-c:a flac -f flac", {}, true },
    };
    // The lowest and the highest number of frames that count as whole. The files are collected
    // first and decoded together further down, along with the chained one.
    std::vector<std::pair<fs::path, std::pair<int64_t, int64_t>>> files; // and the frames it may hold
    for (const auto& c : cases)
    {
        const auto file = folder / c.file;
        // Writing to "-" gives ffmpeg an output it cannot seek in, and the shell puts the bytes
        // into the file. With no file name to go by, the piped cases name their format with -f.
        const auto command = "ffmpeg -nostdin -v error -y -i " + quoted (*c.source) + " " + c.encode + " "
                             + (c.throughPipe ? "- > " : "") + quoted (file);
        ASSERT_EQ (run (command), 0) << command;
        // Opened for reading and writing so that the existing bytes stay: output mode alone would
        // empty the file.
        std::fstream edit (file, std::ios::in | std::ios::out | std::ios::binary);
        // The piped FLAC stays just as its writer left it.
        if (file.extension() == ".flac" && ! c.throughPipe)
        {
            // Skips the 4-byte stream marker, the 4-byte block header and the 18 bytes of
            // STREAMINFO that come before the checksum, so the write starts at byte 26.
            edit.seekp (4 + 4 + 18); // STREAMINFO's MD5: all zero means "not computed"
            edit.write (std::string (16, '\0').data(), 16);
        }
        // Tags go after the last audio byte. For the cases without one this writes nothing.
        edit.seekp (0, std::ios::end);
        edit.write (c.appended.data(), static_cast<std::streamsize> (c.appended.size()));
        // The address tells the 20 s source, 882000 frames, from the two of 8 s, 352800 frames. A
        // source of another length would need a branch of its own here.
        const int64_t sourceFrames = (c.source == &longDense ? 20 : 8) * 44100;
        // The stream is closed when the loop body ends, so the edits are in the file before the
        // decoding loop opens it.
        files.push_back ({ file, { sourceFrames, sourceFrames + c.extraFrames } });
    }

    // Two Ogg Vorbis streams one after the other: a chained Ogg file, as streaming
    // recorders write them.
    const auto first = folder / "first.ogg", second = folder / "second.ogg", chained = folder / "chained.ogg";
    // The second stream needs a serial number of its own to be told from the first, hence
    // -serial_offset. It is the first 4 s of the intro file, 3 s of silence and 1 s of noise, so
    // the whole chain lasts 3 + 4 = 7 s.
    ASSERT_EQ (run ("ffmpeg -nostdin -v error -y -t 3 -i " + quoted (dense) + " -c:a libvorbis " + quoted (first)
                    + " && ffmpeg -nostdin -v error -y -t 4 -i " + quoted (intro) + " -c:a libvorbis -serial_offset 7 " + quoted (second)
                    + " && cat " + quoted (first) + " " + quoted (second) + " > " + quoted (chained)),
               0);
    files.push_back ({ chained, { 7 * 44100, 7 * 44100 + 1024 } }); // the library keeps the first stream's end padding

    for (const auto& [file, frames] : files)
    {
        SCOPED_TRACE (file.filename().string());
        const auto d = decodeAll (file);
        ASSERT_NE (d.decoder, nullptr) << d.error;
        // An empty error means that reading reached a proper end; the damage report is separate,
        // since a file can be read to its end and still be reported as damaged.
        EXPECT_EQ (d.error, "");
        EXPECT_EQ (d.decoder->damageReport(), "");
        ASSERT_EQ (d.rows.size(), 2u);
        // Two bounds, because both faults matter: frames lost at an estimated end, and tag bytes
        // or padding decoded as if they were audio.
        EXPECT_GE (static_cast<int64_t> (d.rows[0].size()), frames.first) << "audio missing";
        EXPECT_LE (static_cast<int64_t> (d.rows[0].size()), frames.second) << "more than the encoder's delay and padding added";
    }
}

// Every file of the hostile corpus: refused with a reason, or read to its end with
// finite samples, no more frames than it holds, and damage reported where expected.
TEST_F (AudioIo, HostileFilesAreRefusedOrReadSafely)
{
    // The script writes the corpus into the test's folder, with a manifest that lists the
    // permitted exit codes for each file.
    ASSERT_EQ (run (std::string ("/usr/bin/python3 ") + PARTIVA_HOSTILE_CORPUS_SCRIPT + " " + quoted (folder)), 0);
    std::ifstream manifestFile (folder / "manifest.json");
    std::stringstream manifest;
    manifest << manifestFile.rdbuf();

    size_t checked = 0;
    for (const auto& entry : fs::directory_iterator (folder))
    {
        const auto name = entry.path().filename().string();
        if (name == "manifest.json")
            continue;
        SCOPED_TRACE (name);
        // The manifest is searched as text, not parsed. The quotes around the name keep "a.wav"
        // from matching inside "aa.wav".
        const auto at = manifest.str().find ("\"" + name + "\"");
        ASSERT_NE (at, std::string::npos) << "not in the manifest";
        // Takes the first bracketed list after the name, brackets included and white space
        // removed, so a list written as [ 0, 5 ] becomes "[0,5]" and can be compared as a string
        // below.
        std::string exits;
        for (auto i = manifest.str().find ('[', at); i <= manifest.str().find (']', at); ++i)
            if (! std::isspace (static_cast<unsigned char> (manifest.str()[i])))
                exits += manifest.str()[i];
        // Here 0 stands for a clean result, 5 for a result with damage reported and 2 for a
        // refusal. Searching for one digit works because the codes have one digit each. A list may
        // permit both outcomes: with "[2,5]" the file may be refused or read with damage.
        const bool mayRender = exits.find ('0') != std::string::npos || exits.find ('5') != std::string::npos;
        const bool mayRefuse = exits.find ('2') != std::string::npos;

        const auto d = decodeAll (entry.path());
        ++checked;
        // Refused covers four outcomes: the file did not open, it has no channels, it opened but
        // gave no frame, or reading ended in an error.
        const bool refused = d.decoder == nullptr || d.rows.empty() || d.rows[0].empty() || ! d.error.empty();
        if (refused)
        {
            EXPECT_TRUE (mayRefuse) << "refused: " << d.error;
            // A file that does not open must come with a reason. One that opens and is merely
            // empty may have no error text.
            EXPECT_FALSE (d.error.empty() && d.decoder == nullptr);
            continue;
        }
        EXPECT_TRUE (mayRender) << "expected to be refused";
        const auto& info = d.decoder->info();
        // Keeps a header from inventing audio: a stereo file of 1000 bytes can hold at most 500
        // frames, even at one byte per sample and with no header at all.
        if (info.uncompressedPcm) // at least a byte per sample
            EXPECT_LE (d.rows[0].size(), fs::file_size (entry.path()) / static_cast<size_t> (info.channels));
        for (const auto& row : d.rows)
            for (const float v : row)
                ASSERT_TRUE (std::isfinite (v));
        const bool damaged = ! d.decoder->damageReport().empty();
        // Damage is pinned down just where the manifest leaves one outcome. With "[0,5]" either
        // answer is accepted.
        if (exits == "[5]")
        {
            EXPECT_TRUE (damaged) << "the damage must be reported";
        }
        else if (exits == "[0]")
        {
            EXPECT_FALSE (damaged) << d.decoder->damageReport();
        }
    }
    // Guards against a script that quietly writes few files or none, which would let the loop pass
    // without testing anything.
    EXPECT_GE (checked, 150u);
}

TEST_F (AudioIo, StemsReplaceAnEarlierPairTogetherOrNotAtAll)
{
    // The stream is a temporary object that is destroyed at the end of the statement, so the text
    // is in the file before the next step runs.
    auto writeText = [] (const fs::path& p, const std::string& text) { std::ofstream (p) << text; };
    auto readText = [] (const fs::path& p)
    {
        std::ifstream in (p);
        return std::string ((std::istreambuf_iterator<char> (in)), {});
    };
    const auto vocals = folder / "a.vocals.wav";
    const auto instrumental = folder / "a.instrumental.wav";
    writeText (vocals, "old vocals");
    writeText (instrumental, "old instrumental");

    {
        // The scope matters: the temporaries' destructors run before the checks, so whatever they
        // clean up, or fail to, is part of what is tested.
        StemFiles::Temporary v (vocals.string()), i (instrumental.string());
        writeText (v.path(), "new vocals");
        writeText (i.path(), "new instrumental");
        std::string error;
        ASSERT_TRUE (StemFiles::commit ({ &v, &i }, error)) << error;
    }
    EXPECT_EQ (readText (vocals), "new vocals");
    EXPECT_EQ (readText (instrumental), "new instrumental");

    // The second rename fails (its target became a folder): the first must be undone.
    fs::remove (instrumental);
    // A file cannot be renamed onto a folder, so the instrumental's rename must fail after the
    // vocals have already been replaced. The entry inside also keeps the folder from being removed
    // as an empty one.
    fs::create_directory (instrumental);
    fs::create_directory (instrumental / "keep");
    {
        StemFiles::Temporary v (vocals.string()), i (instrumental.string());
        writeText (v.path(), "newer vocals");
        writeText (i.path(), "newer instrumental");
        std::string error;
        // The pair is committed as a whole: one failure fails the call, and the caller gets a
        // reason.
        EXPECT_FALSE (StemFiles::commit ({ &v, &i }, error));
        EXPECT_FALSE (error.empty());
    }
    EXPECT_EQ (readText (vocals), "new vocals") << "the earlier vocals must be back";

    // The listing does not descend, so "keep" is not counted. The two entries are the vocals file
    // and the folder in the instrumental's place.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator (folder))
        ++entries;
    EXPECT_EQ (entries, 2u) << "no temporary or backup may be left";
}

// First, a process ended by a signal must remove its own temporary. Then, temporaries left by runs
// that could not do so are cleaned up by a later run, which must spare those still in use and
// files that are not its own.
TEST_F (AudioIo, TemporariesGoOnSignalsAndStaleOnesOfEndedRunsAreRemoved)
{
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
    {
        const auto target = folder / ("s" + std::to_string (signalNumber) + ".wav");
        // The pipe is a starting signal: the parent waits for one byte, which the child sends once
        // its handlers are installed and its temporary exists. Without it the signal could arrive
        // before there was anything to remove.
        int pipeEnds[2];
        ASSERT_EQ (::pipe (pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // Called after the fork, so the handlers are installed in the child and not in the
            // test program.
            StemFiles::removeTemporariesOnSignals();
            StemFiles::Temporary t (target.string());
            std::ofstream (t.path()) << "partial";
            const char ready = 1;
            [[maybe_unused]] auto w = ::write (pipeEnds[1], &ready, 1);
            // pause() returns whenever a handler has run; the loop makes sure that nothing but the
            // signal itself ends the child.
            for (;;)
                ::pause();
        }
        char ready = 0;
        ASSERT_EQ (::read (pipeEnds[0], &ready, 1), 1);
        ::close (pipeEnds[0]);
        ::close (pipeEnds[1]);
        ::kill (child, signalNumber);
        int status = 0;
        ::waitpid (child, &status, 0);
        // Checks how the child died, not just that it did. A handler that cleaned up and then
        // called exit() would fail here, and a calling shell would not see that its command was
        // interrupted.
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signalNumber) << "the signal must still end the process";
        // The folder must be empty: the stem was never committed, so its final name must not exist
        // either.
        for (const auto& e : fs::directory_iterator (folder))
            ADD_FAILURE() << "left behind after signal " << signalNumber << ": " << e.path();
    }

    // Liveness is the lock a run holds on its temporaries, not a PID: one PID may be
    // reused by an unrelated process, another run may live on another machine.
    const pid_t ended = ::fork();
    // This child ends at once and is waited for, which gives the PID of a process that has ended.
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (ended == 0)
        ::_exit (0);
    ::waitpid (ended, nullptr, 0);
    // Four files for four answers: a PID that has ended, a PID that is alive but holds no lock, an
    // ended PID in the name of a file whose lock is held, and a hidden .tmp file without the
    // marker in its name, which is not this program's to remove.
    const auto staleOfEndedRun = folder / (".a.vocals.wav.partiva-" + std::to_string (ended) + "-3.tmp");
    const auto staleOfReusedPid = folder / (".a.instrumental.wav.partiva-" + std::to_string (::getppid()) + "-4.tmp");
    const auto heldElsewhere = folder / (".b.vocals.wav.partiva-" + std::to_string (ended) + "-5.tmp");
    const auto other = folder / ".notes.tmp";
    for (const auto& p : { staleOfEndedRun, staleOfReusedPid, heldElsewhere, other })
        std::ofstream (p) << "x";

    int pipeEnds[2];
    ASSERT_EQ (::pipe (pipeEnds), 0);
    const pid_t holder = ::fork();
    ASSERT_GE (holder, 0);
    if (holder == 0)
    {
        // The holder opens the file itself after the fork. A flock belongs to the open file, so
        // this one is held by the child alone and goes when the child does.
        const int fd = ::open (heldElsewhere.c_str(), O_RDONLY);
        // Sends 0 if the file could not be opened or locked, so the parent stops at its ASSERT and
        // does not go on to test a lock that nobody holds.
        const char ready = fd >= 0 && ::flock (fd, LOCK_EX) == 0 ? 1 : 0;
        [[maybe_unused]] auto w = ::write (pipeEnds[1], &ready, 1);
        for (;;)
            ::pause();
    }
    char ready = 0;
    ASSERT_EQ (::read (pipeEnds[0], &ready, 1), 1);
    ASSERT_EQ (ready, 1);
    ::close (pipeEnds[0]);
    ::close (pipeEnds[1]);

    {
        // A temporary of the run that does the cleaning, created first so that the clean-up finds
        // it in the same folder.
        StemFiles::Temporary ours ((folder / "c.vocals.wav").string());
        ASSERT_TRUE (ours.valid()) << ours.error();
        const auto stale = StemFiles::removeStaleTemporaries (folder.string());
        // The two removed are the ones no process has locked, whatever their PIDs say. The held
        // file and our own count neither as removed nor as kept: kept is for files whose state
        // could not be found out, as the test without locks shows.
        EXPECT_EQ (stale.removed, 2);
        EXPECT_EQ (stale.kept, 0) << stale.reason;
        EXPECT_TRUE (fs::exists (ours.path())) << "this run's own temporary";
    }
    ::kill (holder, SIGKILL);
    ::waitpid (holder, nullptr, 0);
    EXPECT_FALSE (fs::exists (staleOfEndedRun));
    EXPECT_FALSE (fs::exists (staleOfReusedPid)) << "its PID is alive, but no run holds it";
    EXPECT_TRUE (fs::exists (heldElsewhere)) << "a run holds it, whatever PID its name gives";
    EXPECT_TRUE (fs::exists (other));

    // Once the holder has ended, the kernel has dropped its lock.
    EXPECT_EQ (StemFiles::removeStaleTemporaries (folder.string()).removed, 1);
    // Nothing but the holder's end has changed since the last clean-up, and that alone turned the
    // file from in use to stale.
    EXPECT_FALSE (fs::exists (heldElsewhere));
}

// A folder whose file system refuses flock (NFS without a lock manager: ENOLCK): the
// stems are written all the same and an earlier pair is still put back on failure;
// no temporary is left, and stale clean-up keeps what it cannot prove stale and says why.
TEST_F (AudioIo, AFolderWithoutFileLocksGetsItsStemsAndKeepsNoTemporary)
{
    // Swaps the lock call for one that fails, and puts the real one back in the destructor, so
    // that a failing ASSERT cannot leave later tests without locks.
    struct NoLocks
    {
        // The comma expression sets errno and then returns -1, just as the system call reports a
        // failure.
        NoLocks() { StemFiles::useLockCall ([] (int, int) { return errno = ENOLCK, -1; }); }
        ~NoLocks() { StemFiles::useLockCall (&::flock); }
    } noLocks;
    auto readText = [] (const fs::path& p)
    {
        std::ifstream in (p);
        return std::string ((std::istreambuf_iterator<char> (in)), {});
    };
    // Lists the hidden files as text, so that a failure names what was left behind. An empty list
    // prints as "{}".
    auto hidden = [this]
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator (folder))
            if (e.path().filename().string()[0] == '.')
                names.push_back (e.path().filename().string());
        return ::testing::PrintToString (names);
    };
    const auto vocals = folder / "a.vocals.wav", instrumental = folder / "a.instrumental.wav";
    // Just the vocals have a predecessor here, so the commit has to replace one file and create
    // the other.
    std::ofstream (vocals) << "old vocals";
    {
        StemFiles::Temporary v (vocals.string()), i (instrumental.string());
        // A failed lock must not make a temporary invalid: the stems matter more than the later
        // clean-up.
        ASSERT_TRUE (v.valid()) << v.error();
        ASSERT_TRUE (i.valid()) << i.error();
        std::ofstream (v.writePath()) << "new vocals";
        std::ofstream (i.writePath()) << "new instrumental";
        std::string error;
        ASSERT_TRUE (StemFiles::commit ({ &v, &i }, error)) << error;
    }
    EXPECT_EQ (readText (vocals), "new vocals");
    EXPECT_EQ (readText (instrumental), "new instrumental");

    // The second rename fails: the earlier vocals come back from their backup.
    fs::remove (instrumental);
    // A folder in the target's place makes the second rename fail, as in the test with locks.
    fs::create_directories (instrumental / "keep");
    {
        StemFiles::Temporary v (vocals.string()), i (instrumental.string());
        ASSERT_TRUE (v.valid() && i.valid());
        std::ofstream (v.writePath()) << "newer vocals";
        std::string error;
        EXPECT_FALSE (StemFiles::commit ({ &v, &i }, error));
    }
    EXPECT_EQ (readText (vocals), "new vocals");
    // Checked after the scope has closed, so it covers both the temporaries and the backup from
    // which the vocals were restored.
    EXPECT_EQ (hidden(), "{}");

    // A temporary of a run that has ended: with no lock to take, nothing shows that.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit (0);
    ::waitpid (ended, nullptr, 0);
    // The PID in the name has ended, so going by the PID would remove the file. The lock is what
    // counts, and with no answer from it the file must stay.
    const auto stale = folder / (".b.vocals.wav.partiva-" + std::to_string (ended) + "-1.tmp");
    std::ofstream (stale) << "x";
    const auto result = StemFiles::removeStaleTemporaries (folder.string());
    EXPECT_EQ (result.removed, 0);
    EXPECT_EQ (result.kept, 1);
    // The reason carries the system's own text for the error, so the user learns that locks are
    // unavailable, not merely that a file was kept.
    EXPECT_NE (result.reason.find (std::strerror (ENOLCK)), std::string::npos) << result.reason;
    EXPECT_TRUE (fs::exists (stale));
}

// Only a lock every machine sharing the folder sees proves a temporary's run has ended.
TEST (StemFiles, AFreeLockProvesARunEndedOnlyWhereEveryMachineSeesTheLocks)
{
    // The file system type and mount options, in the form in which Linux lists its mounts, and
    // whether a lock taken there is visible to other machines using the same folder.
    struct Case { const char* type; const char* options; bool seen; };
    // A local file system has no other machines to ask. For NFS the local_lock option decides:
    // "none" sends locks to the server, "flock" and "all" keep them on this machine. For CIFS,
    // nobrl stops them from being sent. The last two types expect false, so a free lock there
    // proves nothing and a temporary must be kept.
    const Case cases[] {
        { "ext4", "rw,relatime", true },
        { "tmpfs", "rw,size=1024k", true },
        { "nfs4", "rw,vers=4.2,rsize=1048576,hard,proto=tcp,local_lock=none,addr=10.0.0.2", true },
        { "nfs", "rw,vers=3,nolock,proto=tcp,local_lock=all,addr=10.0.0.2", false },
        { "nfs", "rw,vers=3,local_lock=flock,addr=10.0.0.2", false },
        { "cifs", "rw,vers=3.1.1,cache=strict,username=a", true },
        { "cifs", "rw,vers=3.1.1,nobrl,username=a", false },
        { "fuse.sshfs", "rw,user_id=1000,group_id=1000", false },
        { "9p", "rw,trans=virtio", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (StemFiles::locksSeenByEveryMachine (c.type, c.options), c.seen) << c.type << " " << c.options;
}

// A child replaces a pair of stems over and over; each signal arrives at many different
// moments of that (temporaries being created, written, renamed). Afterwards no
// temporary may be left and the pair must be of one generation.
TEST_F (AudioIo, ASignalAtAnyMomentLeavesNoTemporaryAndNoHalfReplacedPair)
{
    const auto vocals = folder / "a.vocals.wav";
    const auto instrumental = folder / "a.instrumental.wav";
    auto readText = [] (const fs::path& p)
    {
        std::ifstream in (p);
        return std::string ((std::istreambuf_iterator<char> (in)), {});
    };
    // Three signals at 40 moments each, from 0 to 39 * 317 = 12363 microseconds after the child is
    // ready. The folder is shared by all trials, so the pair one child leaves is the earlier pair
    // that the next one replaces.
    int trials = 0;
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
        for (int moment = 0; moment < 40; ++moment, ++trials)
        {
            SCOPED_TRACE ("signal " + std::to_string (signalNumber) + ", moment " + std::to_string (moment));
            int pipeEnds[2];
            ASSERT_EQ (::pipe (pipeEnds), 0);
            const pid_t child = ::fork();
            ASSERT_GE (child, 0);
            if (child == 0)
            {
                // The handlers must be in place before the ready byte is sent, since at moment 0
                // the signal may follow it at once.
                StemFiles::removeTemporariesOnSignals();
                const char ready = 1;
                [[maybe_unused]] auto w = ::write (pipeEnds[1], &ready, 1);
                // Runs until the signal comes. Both stems get the same number as their content, so
                // two different numbers afterwards mean that just one of the pair was replaced.
                for (long generation = 0;; ++generation)
                {
                    StemFiles::Temporary v (vocals.string()), i (instrumental.string());
                    std::ofstream (v.writePath()) << generation;
                    std::ofstream (i.writePath()) << generation;
                    std::string error;
                    // A commit that fails by itself ends the child with code 3. The parent then
                    // sees a normal exit and not a signal, and prints the status.
                    if (! StemFiles::commit ({ &v, &i }, error))
                        ::_exit (3);
                }
            }
            char ready = 0;
            ASSERT_EQ (::read (pipeEnds[0], &ready, 1), 1);
            ::close (pipeEnds[0]);
            ::close (pipeEnds[1]);
            // Spread the moments over a few replacements, at steps that do not divide one.
            std::this_thread::sleep_for (std::chrono::microseconds (moment * 317));
            ::kill (child, signalNumber);
            // Waits until the child is gone before looking into the folder, as its handler may
            // still be at work after the signal was sent.
            int status = 0;
            ::waitpid (child, &status, 0);
            EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signalNumber) << "status " << status;
            for (const auto& e : fs::directory_iterator (folder))
                if (e.path().filename().string()[0] == '.')
                    ADD_FAILURE() << "left behind: " << e.path();
            // Both or neither: a signal that arrives before the first commit of all leaves no
            // stems, which is a correct result too.
            ASSERT_EQ (fs::exists (vocals), fs::exists (instrumental)) << "half a pair";
            if (fs::exists (vocals))
            {
                EXPECT_EQ (readText (vocals), readText (instrumental)) << "stems of two different renders";
            }
        }
    EXPECT_EQ (trials, 120);
}

// Names that are not UTF-8 (overlong forms among them), names near the length limits and
// a FIFO: found in a folder and given by name, each keeps its bytes to the stem names,
// or fails alone for its real reason.
TEST_F (AudioIo, NamesKeepTheirBytesFromFolderScansToStemsAndOnlyTooLongOnesFail)
{
    const auto names = folder / "names";
    // Given a second folder, the script also writes the files with difficult names there; the
    // corpus itself is not used in this test.
    ASSERT_EQ (run (std::string ("/usr/bin/python3 ") + PARTIVA_HOSTILE_CORPUS_SCRIPT + " " + quoted (folder / "corpus") + " "
                    + quoted (names)),
               0);
    // Maps each name to what should become of it. The count is checked first, so that a name the
    // script could not create does not go untested.
    const auto expected = hostileNames (names.string());
    ASSERT_EQ (expected.size(), 9u);

    auto inputs = InputFiles::collect ({ names.string() }, "");
    // Failures are looked at after both steps, scanning the folder and checking the outputs, since
    // a name may be fine for the input and too long for its stems.
    const auto conflicts = InputFiles::checkOutputs (inputs, { "vocals", "instrumental" }, InputFiles::Format::automatic);
    // The message is evaluated just when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE (conflicts.empty()) << conflicts.front();
    // Keyed by the name relative to the folder. The values point into inputs, so that vector must
    // not change from here on.
    std::map<std::string, const InputFiles::Input*> found;
    for (const auto& input : inputs)
    {
        // rfind() with position 0 tests whether the path starts with the folder. The key then
        // skips the slash as well, hence the + 1.
        ASSERT_EQ (input.path.rfind (names.string() + "/", 0), 0u) << input.path;
        found[input.path.substr (names.string().size() + 1)] = &input;
    }

    for (const auto& [name, what] : expected)
    {
        SCOPED_TRACE (fs::path (name).string());
        if (what == "not-a-file")
        {
            // A folder scan passes over what is not a regular file, but a path the user names must
            // give an error of its own and not vanish.
            EXPECT_EQ (found.count (name), 0u) << "a FIFO is no input in a folder";
            auto byName = InputFiles::collect ({ (names / name).string() }, "");
            ASSERT_EQ (byName.size(), 1u);
            EXPECT_EQ (byName[0].failure, 2);
            EXPECT_NE (byName[0].message.find ("not a regular file"), std::string::npos) << byName[0].message;
            std::string error;
            EXPECT_EQ (AudioDecoder::open ((names / name).string(), error), nullptr) << "opening must not wait for a writer";
            EXPECT_NE (error.find ("not a regular file"), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ (found.count (name), 1u) << "skipped";
        // Dereferencing is fine after the ASSERT above; for a missing name, operator[] would have
        // inserted a null pointer.
        const auto& input = *found[name];
        if (what == "too-long")
        {
            // A different code from the 2 above, and the system's own wording, so the user sees
            // that the name is at fault and not the file's content.
            EXPECT_EQ (input.failure, 4);
            EXPECT_NE (input.message.find ("File name too long"), std::string::npos) << input.message;
            continue;
        }
        EXPECT_EQ (input.failure, 0) << input.message;
        // Takes off the four bytes of ".wav", so "song.wav" gives "song.vocals.wav". The expected
        // path is put together as plain bytes, so any conversion of a name that is not UTF-8 would
        // show as a difference.
        const auto base = name.substr (0, name.size() - 4);
        for (const auto* stem : { "vocals", "instrumental" })
        {
            const auto target = InputFiles::stemPath (input.path, input.outputFolder, stem, InputFiles::Format::automatic);
            EXPECT_EQ (target, names.string() + "/" + base + "." + stem + ".wav") << "the same bytes, and WAV for WAV";
            // Nothing is written to it: the empty file the temporary created becomes the target,
            // which is enough to show that the name works from creation to rename.
            StemFiles::Temporary temporary (target);
            ASSERT_TRUE (temporary.valid()) << temporary.error();
            // The temporary's name carries a dot, a marker and two numbers beyond the stem's, so
            // for stems near the limit it has to be shortened to fit.
            EXPECT_LE (fs::path (temporary.path()).filename().string().size(), static_cast<size_t> (NAME_MAX));
            std::string error;
            ASSERT_TRUE (StemFiles::commit ({ &temporary }, error)) << error;
            EXPECT_TRUE (fs::is_regular_file (target));
        }
        std::string error;
        const auto decoder = AudioDecoder::open (input.path, error);
        EXPECT_NE (decoder, nullptr) << error;
    }
}

TEST_F (AudioIo, TemporaryNamesFitWhereverTheFinalNamesFit)
{
    // Steps through 1, 8, 15 and so on up to 253, so lengths on both sides of the point where the
    // extra characters no longer fit are covered.
    for (size_t length = 1; length <= NAME_MAX; length += 7)
    {
        const auto target = folder / std::string (length, 'n');
        StemFiles::Temporary temporary (target.string());
        ASSERT_TRUE (temporary.valid()) << length << ": " << temporary.error();
        // The temporary must be in the target's own folder: a rename replaces a file in one step
        // only within a file system.
        EXPECT_EQ (fs::path (temporary.path()).parent_path(), folder);
    }
    // Paths up to PATH_MAX's edge (the longest PID and number): the temporary fits too.
    const std::string deep = "/" + std::string (PATH_MAX - 259, 'd');
    // With Linux's PATH_MAX of 4096 the folder part is 3838 bytes, and with a slash and a name of
    // 255 the target is 4094, just under the limit. No such folder exists, so the loop only works
    // out the path and creates nothing.
    for (const size_t length : { 10, 100, 200, 230, 250, 255 })
    {
        const auto target = deep + "/" + std::string (length, 'n');
        ASSERT_LT (target.size(), static_cast<size_t> (PATH_MAX));
        // The dot in front and the ending with these numbers add 1 + 31 = 32 bytes. A name of 200
        // still fits at 232, while 230 would come to 262, over the 255 allowed, and has to be
        // shortened.
        const auto temporary = StemFiles::temporaryPathFor (target, 4194304, 4000000000u);
        // Less than, not equal: PATH_MAX includes the terminating zero.
        EXPECT_LT (temporary.size(), static_cast<size_t> (PATH_MAX)) << length;
        EXPECT_LE (fs::path (temporary).filename().string().size(), static_cast<size_t> (NAME_MAX)) << length;
        EXPECT_EQ (temporary.rfind (deep + "/.", 0), 0u);
        // Shortening may take from the stem's name but not from this ending, by which the clean-up
        // recognises a temporary.
        EXPECT_NE (temporary.find (".partiva-4194304-4000000000.tmp"), std::string::npos);
    }
}

namespace
{
// The file's bytes up to failAt, then EIO: a disk, NFS or USB read that fails.
class FailingSource : public AudioDecoder::Source
{
public:
    // Takes over the real source. failAt is an offset in bytes; 0 makes the very first read fail.
    FailingSource (std::unique_ptr<AudioDecoder::Source> file, int64_t failAt) : inner (std::move (file)), limit (failAt) {}
    // A read that crosses the limit is shortened and does not fail: with a limit of 1000, asking
    // for 400 bytes at 900 reads at most 100, and the error comes with the next read at 1000. That
    // is also how a failing disk tends to show itself.
    int64_t readAt (int64_t offset, uint8_t* buffer, int64_t size) override
    {
        if (offset >= limit)
            return -EIO;
        return inner->readAt (offset, buffer, std::min (size, limit - offset));
    }
    // Still the full size, so the missing part cannot be taken for a file that is simply shorter.
    int64_t size() override { return inner->size(); }

private:
    std::unique_ptr<AudioDecoder::Source> inner;
    int64_t limit;
};
} // namespace

// A read error is no end of file: the audio ends there, with a warning, also where no
// length is declared or the shortfall is within an estimate's tolerance.
TEST_F (AudioIo, ReadErrorsEndTheAudioWithAWarningInsteadOfPassingForTheEnd)
{
    // failAt is the fraction of the file's bytes that can be read.
    struct Case { const char* file; const char* encode; double failAt; };
    // The M4A file has its index moved to the front by +faststart. At the end of the file it would
    // be in the unreadable part, and the file would not open at all.
    const Case cases[] {
        { "x.wav", "-c:a pcm_s16le", 0.5 },
        { "x.flac", "-c:a flac", 0.5 },
        { "x.ogg", "-c:a libvorbis", 0.5 },
        { "x.opus", "-c:a libopus", 0.5 },
        { "estimated.mp3", "-c:a libmp3lame -write_xing 0", 0.99 }, // no length stated, 1% of it missing
        { "x.m4a", "-c:a aac -movflags +faststart", 0.9 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto file = folder / c.file;
        ASSERT_EQ (run ("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:duration=4' -ac 2 " + std::string (c.encode) + " "
                        + quoted (file)),
                   0);
        // The same file without the error must decode with no warning, so the warning below can
        // come from nothing but the failed read. Its length is what the cut version is compared
        // with.
        const auto whole = decodeAll (file);
        ASSERT_NE (whole.decoder, nullptr) << whole.error;
        ASSERT_EQ (whole.decoder->damageReport(), "");

        std::string error;
        auto source = AudioDecoder::Source::file (file.string(), error);
        ASSERT_NE (source, nullptr) << error;
        // Taken before the call below, which moves the source away.
        const auto size = source->size();
        auto decoder = AudioDecoder::open (std::make_unique<FailingSource> (std::move (source), static_cast<int64_t> (size * c.failAt)),
                                           file.string(), error);
        ASSERT_NE (decoder, nullptr) << error;
        std::vector<float> left (4096), right (4096);
        float* rows[2] = { left.data(), right.data() };
        int64_t frames = 0;
        // Starting at 4096 just lets the loop begin. The read error must not surface as a negative
        // count: the audio before it is delivered, a short count ends it, and the damage report
        // says why.
        for (int64_t got = 4096; got == 4096;)
        {
            got = decoder->read (rows, 4096);
            ASSERT_GE (got, 0) << decoder->error();
            frames += got;
        }
        // Fewer frames than the whole file has: what could not be read must not be made up with
        // silence.
        EXPECT_LT (static_cast<size_t> (frames), whole.rows[0].size());
        EXPECT_NE (decoder->damageReport().find ("read error (Input/output error)"), std::string::npos) << decoder->damageReport();

        // With nothing readable at all, opening has to fail, and to give the read error as the
        // reason and not an unknown format.
        auto unreadable = AudioDecoder::open (std::make_unique<FailingSource> (AudioDecoder::Source::file (file.string(), error), 0),
                                              file.string(), error);
        EXPECT_EQ (unreadable, nullptr);
        EXPECT_NE (error.find ("Input/output error"), std::string::npos) << error;
    }
}
