/*
 * Decodes a mono or stereo file on the local disk to float samples through the FFmpeg libraries,
 * and keeps count of what was damaged on the way. open() checks the file, works out its properties
 * and fills a State that owns the library's objects. read() hands out frames from the State's
 * pending rows in whatever amounts the caller asks for, and calls decodeMore() when they run dry.
 * decodeMore() moves packets from the container to the codec until it yields samples. Damage does
 * not stop the decoding: it is counted, and damageReport() puts it into words once the caller has
 * read to the end.
 */
#include "AudioDecoder.h"
#include "FfmpegError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The FFmpeg headers are plain C; without this the linker would look for C++ mangled names.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
}

namespace
{

// Containers people keep music in. Anything else (playlists, streaming manifests,
// concatenation scripts) could make the library open further files or URLs.
constexpr const char* audioContainers = "wav,w64,aiff,flac,ogg,mp3,mov,aac,caf";

// What a WAV or AIFF header itself declares. The library trusts the file's size over
// the header, so a header that promises more audio than the file holds would go
// unnoticed; and it guesses a sample width when an AIFF gives none.
struct PcmHeader
{
    int64_t frames = -1; // -1: not declared (or a streaming writer's "unknown" size)
    // 0 is a real value here, a header that declares 0 bits, and open() rejects it; hence -1 for
    // "not declared".
    int bits = -1;
};

// Walks the chunks of a RIFF, RF64 or AIFF file up to the one that settles the length: "data" for
// the first two, "COMM" for AIFF. A file that cannot be opened, is of another kind or ends early
// gives whatever was found so far, with -1 for the rest.
PcmHeader readPcmHeader (const std::string& path)
{
    PcmHeader header;
    std::FILE* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
        return header;
    // Reads an n-byte unsigned number in either byte order. The bytes 10 27 (hex) give 0x2710 =
    // 10,000 as little-endian and 0x1027 = 4,135 as big-endian.
    auto number = [] (const unsigned char* b, int n, bool bigEndian)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint64_t> (b[bigEndian ? i : n - 1 - i]) << (8 * (n - 1 - i));
        return v;
    };

    unsigned char riff[12];
    if (std::fread (riff, 1, 12, file) == 12)
    {
        const bool aiff = std::memcmp (riff, "FORM", 4) == 0;
        const bool rf64 = std::memcmp (riff, "RF64", 4) == 0;
        uint64_t blockAlign = 0, ds64DataSize = 0;
        // A bounded walk: a crafted file cannot make it loop.
        for (int chunk = 0; chunk < 4096 && (aiff || rf64 || std::memcmp (riff, "RIFF", 4) == 0); ++chunk)
        {
            unsigned char id[8];
            if (std::fread (id, 1, 8, file) != 8)
                break;
            // AIFF stores its numbers big-endian, RIFF and RF64 little-endian.
            const auto size = number (id + 4, 4, aiff);
            unsigned char body[18] {};
            const auto wanted = std::min<uint64_t> (size, sizeof (body));
            // Handled before the body is read, since nothing in the samples is needed. The format
            // chunk comes before the data, so blockAlign is known by now; if it is still 0 the
            // length stays undeclared and no division takes place.
            if (std::memcmp (id, "data", 4) == 0 && ! aiff)
            {
                // RF64 puts 0xFFFFFFFF in the 32-bit field and the true size in its ds64 chunk. In
                // plain RIFF the same value, like 0, means a writer that did not know the size.
                // Otherwise 1,764,000 bytes at 4 bytes per frame give 441,000 frames.
                const auto bytes = rf64 && size == 0xFFFFFFFF ? ds64DataSize : size;
                if (blockAlign > 0 && bytes != 0 && (rf64 || bytes != 0xFFFFFFFF))
                    header.frames = static_cast<int64_t> (std::min<uint64_t> (bytes / blockAlign, INT64_MAX));
                break;
            }
            if (std::fread (body, 1, wanted, file) != wanted)
                break;
            // The frame count follows the 2-byte channel count, and the sample width follows at
            // offset 6. A size of at least 8 ensures that both fields were really read and are not
            // the zeros body starts with.
            if (aiff && std::memcmp (id, "COMM", 4) == 0 && size >= 8)
            {
                header.frames = static_cast<int64_t> (number (body + 2, 4, true));
                header.bits = static_cast<int> (number (body + 6, 2, true));
                break;
            }
            if (! aiff && std::memcmp (id, "fmt ", 4) == 0 && size >= 14)
                blockAlign = number (body + 12, 2, false);
            // The data size is the second 64-bit number in the chunk, after the size of the whole
            // file.
            if (! aiff && std::memcmp (id, "ds64", 4) == 0 && size >= 16)
                ds64DataSize = number (body + 8, 8, false);
            // Skips the rest of the chunk. Chunks are padded to an even length, so one of 25
            // bytes, of which 18 were read, needs 25 + 1 - 18 = 8 more. wanted is at most size, so
            // the unsigned subtraction cannot wrap.
            if (std::fseek (file, static_cast<long> (size + (size & 1) - wanted), SEEK_CUR) != 0)
                break;
        }
    }
    std::fclose (file);
    return header;
}

// Silences the library's own console messages: every problem is reported by the tool.
struct QuietLibrary
{
    QuietLibrary() { av_log_set_level (AV_LOG_QUIET); }
};
} // namespace

// Owns the library's objects. open() fills it step by step and may return at any point, so the
// destructor has to cope with a half-filled State; the free functions it calls accept pointers
// that are still null.
struct AudioDecoder::State
{
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    // Set once the container has no more packets to give; from then on the codec only empties its
    // buffers.
    bool flushing = false;

    // Decoded frames not yet handed out, one row per channel.
    std::vector<std::vector<float>> pending;
    // Index of the first frame not yet handed out, shared by all rows. Moving it is cheaper than
    // erasing from the rows after each read.
    size_t pendingStart = 0;

    ~State()
    {
        av_frame_free (&frame);
        av_packet_free (&packet);
        avcodec_free_context (&codec);
        avformat_close_input (&format);
    }

    // The rows grow and shrink together, so the first one speaks for all.
    size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingStart; }
};

AudioDecoder::AudioDecoder (std::unique_ptr<State> s) : state (std::move (s)) {}

// Defined here, where State is complete, because the unique_ptr must be able to delete it.
AudioDecoder::~AudioDecoder() = default;

// Returns null and sets error if the file cannot be used. What was opened so far is freed with the
// State on each of those returns.
std::unique_ptr<AudioDecoder> AudioDecoder::open (const std::string& path, std::string& error)
{
    // The log level holds for the whole process, so it is set once, at the first call; a local
    // static is initialised safely even if several threads open files at once.
    static const QuietLibrary quiet;

    auto s = std::make_unique<State>();
    s->format = avformat_alloc_context();
    if (s->format == nullptr)
    {
        error = "out of memory";
        return nullptr;
    }

    AVDictionary* options = nullptr;
    av_dict_set (&options, "protocol_whitelist", "file", 0);
    av_dict_set (&options, "format_whitelist", audioContainers, 0);
    // "file:" keeps a name with a colon from being taken for another protocol.
    const int opened = avformat_open_input (&s->format, ("file:" + path).c_str(), nullptr, &options);
    // Frees the options the call did not use up, whether or not it succeeded.
    av_dict_free (&options);
    if (opened < 0)
    {
        s->format = nullptr; // freed by the failed call
        error = "unreadable audio format (" + ffmpegErrorText (opened) + ")";
        return nullptr;
    }

    // Reads some packets ahead, as not every container states the sample rate, channels or
    // duration in its header.
    if (const int found = avformat_find_stream_info (s->format, nullptr); found < 0)
    {
        error = "unreadable audio format (" + ffmpegErrorText (found) + ")";
        return nullptr;
    }

    const AVCodec* decoder = nullptr;
    // Leaves the choice among several audio streams to the library. Streams of other kinds, such
    // as cover art, are not considered.
    s->streamIndex = av_find_best_stream (s->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (s->streamIndex < 0 || decoder == nullptr)
    {
        error = s->streamIndex == AVERROR_DECODER_NOT_FOUND ? "unsupported audio codec" : "no audio stream in the file";
        return nullptr;
    }

    const AVStream* stream = s->format->streams[s->streamIndex];
    const AVCodecParameters* parameters = stream->codecpar;
    Info info;
    info.sampleRate = parameters->sample_rate;
    info.channels = parameters->ch_layout.nb_channels;
    info.codecName = decoder->name;
    if (info.channels < 1 || info.channels > 2)
    {
        error = "only mono or stereo input is supported, the file has " + std::to_string (info.channels) + " channels";
        return nullptr;
    }
    if (info.sampleRate < 8000.0 || info.sampleRate > 384000.0)
    {
        error = "unsupported sample rate " + std::to_string (parameters->sample_rate) + " Hz (8,000 to 384,000 Hz)";
        return nullptr;
    }

    const AVCodecDescriptor* descriptor = avcodec_descriptor_get (parameters->codec_id);
    // A codec with both a lossy and a lossless mode carries both flags. It counts as lossy here,
    // because the flags do not tell which mode the file uses.
    info.lossless = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0
                    && (descriptor->props & AV_CODEC_PROP_LOSSY) == 0;
    info.uncompressedPcm = std::strncmp (decoder->name, "pcm_", 4) == 0;
    info.floatingPoint = info.uncompressedPcm && std::strncmp (decoder->name, "pcm_f", 5) == 0;
    // The library guesses a sample width for a header that gives none (an AIFF of 0
    // bits reads as 8-bit); such a file has no defined content.
    PcmHeader header;
    if (info.uncompressedPcm && (std::strcmp (s->format->iformat->name, "aiff") == 0 || std::strcmp (s->format->iformat->name, "wav") == 0))
        header = readPcmHeader (path);
    if (info.uncompressedPcm && (parameters->bits_per_coded_sample <= 0 || header.bits == 0))
    {
        error = "the header declares samples of 0 bits";
        return nullptr;
    }
    // The raw width is the number of meaningful bits and comes first: 20-bit audio stored in
    // 24-bit samples counts as 20. Lossy codecs have no such width, so the field keeps its
    // default.
    if (info.lossless)
        info.bitsPerSample = parameters->bits_per_raw_sample > 0 ? parameters->bits_per_raw_sample
                                                                 : parameters->bits_per_coded_sample;

    s->codec = avcodec_alloc_context3 (decoder);
    if (s->codec == nullptr || avcodec_parameters_to_context (s->codec, parameters) < 0)
    {
        error = "out of memory";
        return nullptr;
    }
    // The codec needs this to make sense of packet timestamps, which count in the stream's own
    // unit.
    s->codec->pkt_timebase = stream->time_base;
    s->codec->thread_count = 1; // files render in parallel instead
    if (const int ready = avcodec_open2 (s->codec, decoder, nullptr); ready < 0)
    {
        error = "cannot decode " + info.codecName + " (" + ffmpegErrorText (ready) + ")";
        return nullptr;
    }

    // One frame as a unit of time, so that rescaling gives frames. At 44,100 Hz a stream duration
    // of 10,000 in units of 1/1000 s becomes 441,000. The container's duration, used if the stream
    // has none, is in microseconds.
    const AVRational frameRate { 1, parameters->sample_rate };
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        info.declaredLength = av_rescale_q (stream->duration, stream->time_base, frameRate);
    else if (s->format->duration != AV_NOPTS_VALUE && s->format->duration > 0)
        info.declaredLength = av_rescale (s->format->duration, parameters->sample_rate, AV_TIME_BASE);
    // A length worked out from the bit rate is an estimate, and a lossy codec may pad its audio,
    // so neither is held to the exact frame.
    info.exactLength = info.declaredLength >= 0 && info.lossless
                       && s->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    // If the header promises 441,000 frames and the library finds 220,500, the promise is kept as
    // the declared length, so damageReport() can tell that the file is cut short. An undeclared -1
    // does not replace a known length.
    if (header.frames > info.declaredLength)
        info.declaredLength = header.frames, info.exactLength = true;

    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    // One row per channel from the start: decodeMore() uses the first row without checking, and
    // appendSamples() takes the channel count from the number of rows.
    s->pending.resize (static_cast<size_t> (info.channels));
    if (s->packet == nullptr || s->frame == nullptr)
    {
        error = "out of memory";
        return nullptr;
    }

    std::unique_ptr<AudioDecoder> result (new AudioDecoder (std::move (s)));
    result->fileInfo = info;
    return result;
}

namespace
{
// Scales integers to the range from -1 up to just under 1: for 16 bits, -32,768 gives -1 and
// 16,384 gives 0.5. 8-bit samples are unsigned with silence at 128, so that is subtracted first.
// Float samples pass unchanged and may exceed 1.
template <typename Sample>
float toFloat (Sample value)
{
    if constexpr (std::is_same_v<Sample, uint8_t>)
        return (static_cast<float> (value) - 128.0f) / 128.0f;
    else if constexpr (std::is_same_v<Sample, int16_t>)
        return static_cast<float> (value) / 32768.0f;
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return static_cast<float> (static_cast<double> (value) / 2147483648.0);
    else if constexpr (std::is_same_v<Sample, int64_t>)
        return static_cast<float> (static_cast<double> (value) / 9223372036854775808.0);
    else
        return static_cast<float> (value);
}

// Appends one decoded frame to the rows. Planar data has an array per channel; packed data is
// interleaved in the first array, so channel 1 of a stereo frame starts at index 1 and takes every
// second value. The frame must have as many channels as there are rows, which decodeMore() checks
// first.
template <typename Sample>
void appendSamples (const AVFrame& frame, bool planar, std::vector<std::vector<float>>& rows)
{
    const auto channels = rows.size();
    const auto count = static_cast<size_t> (frame.nb_samples);
    for (size_t ch = 0; ch < channels; ++ch)
    {
        auto& row = rows[ch];
        const auto start = row.size();
        row.resize (start + count);
        if (planar)
        {
            const auto* source = reinterpret_cast<const Sample*> (frame.extended_data[ch]);
            for (size_t i = 0; i < count; ++i)
                row[start + i] = toFloat (source[i]);
        }
        else
        {
            const auto* source = reinterpret_cast<const Sample*> (frame.extended_data[0]) + ch;
            for (size_t i = 0; i < count; ++i)
                row[start + i] = toFloat (source[i * channels]);
        }
    }
}
} // namespace

// Returns true once at least one new frame is pending, and false at the end of the audio or when
// it has set failure. It asks the codec for output first and feeds it a packet when it reports
// EAGAIN, the order the library's send and receive calls expect.
bool AudioDecoder::decodeMore()
{
    auto& s = *state;
    for (;;)
    {
        const int received = avcodec_receive_frame (s.codec, s.frame);
        if (received == 0)
        {
            if (s.frame->ch_layout.nb_channels != fileInfo.channels || s.frame->sample_rate != static_cast<int> (fileInfo.sampleRate))
            {
                failure = "the file changes its channel count or sample rate part-way through";
                av_frame_unref (s.frame);
                return false;
            }

            // Drop what was handed out so that the rows do not grow for ever.
            for (auto& row : s.pending)
                row.erase (row.begin(), row.begin() + static_cast<std::ptrdiff_t> (s.pendingStart));
            s.pendingStart = 0;
            // Where the new samples begin, so that the search for NaN below covers just those.
            const auto before = s.pending[0].size();

            const auto format = static_cast<AVSampleFormat> (s.frame->format);
            const bool planar = av_sample_fmt_is_planar (format) != 0;
            // The planar and packed variants of a format map to the same packed one, so one case
            // serves both.
            switch (av_get_packed_sample_fmt (format))
            {
                case AV_SAMPLE_FMT_U8: appendSamples<uint8_t> (*s.frame, planar, s.pending); break;
                case AV_SAMPLE_FMT_S16: appendSamples<int16_t> (*s.frame, planar, s.pending); break;
                case AV_SAMPLE_FMT_S32: appendSamples<int32_t> (*s.frame, planar, s.pending); break;
                case AV_SAMPLE_FMT_S64: appendSamples<int64_t> (*s.frame, planar, s.pending); break;
                case AV_SAMPLE_FMT_FLT: appendSamples<float> (*s.frame, planar, s.pending); break;
                case AV_SAMPLE_FMT_DBL: appendSamples<double> (*s.frame, planar, s.pending); break;
                default:
                    failure = "the decoder produced an unknown sample format";
                    av_frame_unref (s.frame);
                    return false;
            }
            av_frame_unref (s.frame);

            // NaN or infinity would reach the stems; silence is the least surprising stand-in.
            for (auto& row : s.pending)
                for (auto i = before; i < row.size(); ++i)
                    if (! std::isfinite (row[i]))
                        row[i] = 0.0f, ++nonFinite;
            // A frame without samples is no progress, so the loop goes on; true therefore promises
            // read() something to copy.
            if (s.pending[0].size() > before)
                return true;
            continue;
        }
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR (EAGAIN))
        {
            ++skipped; // a damaged packet: the codec goes on with the next one
            // No further packet will come to get the codec past the error, so going on could
            // repeat it without end.
            if (s.flushing)
                return false;
            continue;
        }
        if (s.flushing)
            return false;

        const int got = av_read_frame (s.format, s.packet);
        if (got < 0)
        {
            // End of file, or a read error or cut in the container: decode what is buffered.
            s.flushing = true;
            // A null packet tells the codec that the input is over, so it gives out the frames it
            // still holds and then reports AVERROR_EOF.
            avcodec_send_packet (s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.streamIndex)
        {
            const int sent = avcodec_send_packet (s.codec, s.packet);
            // A rejected packet is counted and the next one is tried, so a damaged spot costs its
            // own audio and not the rest of the file.
            if (sent < 0 && sent != AVERROR (EAGAIN))
                ++skipped;
        }
        // Each packet read holds a reference to its data, including those of other streams, and it
        // must be dropped before the next read.
        av_packet_unref (s.packet);
    }
}

// Fills one array per channel, each with room for numFrames. Returns the frames written, fewer
// than asked at the end of the audio and then 0, or -1 once decoding has failed, which also holds
// for later calls.
int64_t AudioDecoder::read (float* const* channels, int64_t numFrames)
{
    if (! failure.empty())
        return -1;

    auto& s = *state;
    int64_t written = 0;
    while (written < numFrames)
    {
        if (s.pendingFrames() == 0)
        {
            // Remembers the end, so that later calls do not go back to a codec that has already
            // been emptied.
            if (ended || ! decodeMore())
            {
                ended = true;
                if (! failure.empty())
                    return -1;
                break;
            }
        }
        // Takes what is pending or what is still wanted, whichever is less. With 1,152 frames
        // decoded and calls for 512, the third call gets the last 128, decodes more and takes
        // another 384.
        const auto n = std::min<int64_t> (numFrames - written, static_cast<int64_t> (s.pendingFrames()));
        for (size_t ch = 0; ch < s.pending.size(); ++ch)
            std::copy_n (s.pending[ch].begin() + static_cast<std::ptrdiff_t> (s.pendingStart), n, channels[ch] + written);
        s.pendingStart += static_cast<size_t> (n);
        written += n;
    }
    delivered += written;
    return written;
}

// Joins the problems found with "; ", or returns an empty string if there were none. It compares
// the declared length with what read() has delivered, so it makes sense only after reading to the
// end.
std::string AudioDecoder::damageReport() const
{
    std::string report;
    auto add = [&report] (const std::string& part) { report += (report.empty() ? "" : "; ") + part; };
    auto seconds = [this] (int64_t frames)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.3f s", static_cast<double> (frames) / fileInfo.sampleRate);
        return std::string (text);
    };

    if (fileInfo.declaredLength > 0)
    {
        // An estimated length (from the bit rate, or a lossy codec's padding) may be off by a frame or two.
        const auto slack = fileInfo.exactLength ? 0 : std::max<int64_t> (8192, fileInfo.declaredLength / 50);
        // An exact length reports even one missing frame. For an estimate of 441,000 the slack is
        // 441,000 / 50 = 8,820, so 432,000 delivered frames are reported and 433,000 are not.
        // Audio beyond the declared length is no damage.
        if (delivered + slack < fileInfo.declaredLength)
            add ("holds " + seconds (delivered) + " of audio but declares " + seconds (fileInfo.declaredLength)
                 + " (cut short?); rendered what it holds");
    }
    if (skipped > 0)
        add (std::to_string (skipped) + " damaged packet(s) skipped");
    // Counted per channel, so a stereo frame with NaN on both sides adds 2.
    if (nonFinite > 0)
        add (std::to_string (nonFinite) + " NaN or infinite sample(s) replaced by silence");
    return report;
}
