/*
 * Decodes a mono or stereo file into rows of float samples through FFmpeg and keeps count of what
 * was missing or damaged. open() cuts off appended tags, opens container and codec, and works out
 * the length the file declares; FFmpeg fetches its bytes through readPacket() and seekTo(). read()
 * hands out frames from a pending buffer, which decodeMore() refills from the codec. Faults that
 * do not stop decoding are only recorded, and damageReport() puts them into words, so it is
 * meaningful once read() has reached the end.
 */
#include "AudioDecoder.h"
#include "FfmpegError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// FFmpeg's headers are plain C and declare no C linkage themselves; without this block the linker
// would look for C++ names.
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
    // Only an AIFF's COMM chunk sets this. A declared 0 differs from -1: open() refuses the file
    // for it.
    int bits = -1;
};

// Walks the chunks from the start, up to "data" in a WAV or "COMM" in an AIFF. A "fmt " block of 4
// bytes and a "data" size of 400,000 give 100,000 frames. Whatever was not found keeps its -1.
PcmHeader readPcmHeader (AudioDecoder::Source& source)
{
    PcmHeader header;
    int64_t position = 0;
    // Moves on by the bytes it got and turns an error into 0, so callers need only compare the
    // count with what they asked for.
    auto read = [&] (void* into, uint64_t size)
    {
        const auto got = source.readAt (position, static_cast<uint8_t*> (into), static_cast<int64_t> (size));
        position += std::max<int64_t> (got, 0);
        return got < 0 ? uint64_t { 0 } : static_cast<uint64_t> (got);
    };
    // Puts n bytes together in either byte order: 44 AC 00 00 read as little-endian is 44100.
    auto number = [] (const unsigned char* b, int n, bool bigEndian)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint64_t> (b[bigEndian ? i : n - 1 - i]) << (8 * (n - 1 - i));
        return v;
    };

    unsigned char riff[12];
    if (read (riff, 12) == 12)
    {
        const bool aiff = std::memcmp (riff, "FORM", 4) == 0;
        const bool rf64 = std::memcmp (riff, "RF64", 4) == 0;
        // Both come from chunks that precede "data"; if they are absent they stay 0 and the length
        // counts as not declared.
        uint64_t blockAlign = 0, ds64DataSize = 0;
        // A bounded walk: a crafted file cannot make it loop.
        for (int chunk = 0; chunk < 4096 && (aiff || rf64 || std::memcmp (riff, "RIFF", 4) == 0); ++chunk)
        {
            unsigned char id[8];
            if (read (id, 8) != 8)
                break;
            const auto size = number (id + 4, 4, aiff);
            unsigned char body[18] {};
            // The fields used here lie within the first 18 bytes of their chunks, so no more of a
            // chunk is read however large it is.
            const auto wanted = std::min<uint64_t> (size, sizeof (body));
            if (std::memcmp (id, "data", 4) == 0 && ! aiff)
            {
                // RF64 puts FFFFFFFF in the 32-bit size field and the real size in the "ds64"
                // chunk.
                const auto bytes = rf64 && size == 0xFFFFFFFF ? ds64DataSize : size;
                // The division needs a block size. In a plain RIFF, 0 and FFFFFFFF are what
                // streaming writers leave behind, so neither counts as a length.
                if (blockAlign > 0 && bytes != 0 && (rf64 || bytes != 0xFFFFFFFF))
                    header.frames = static_cast<int64_t> (std::min<uint64_t> (bytes / blockAlign, INT64_MAX));
                break;
            }
            if (read (body, wanted) != wanted)
                break;
            // COMM holds the channel count in bytes 0-1, the frame count in 2-5 and the sample
            // width in 6-7, all big-endian.
            if (aiff && std::memcmp (id, "COMM", 4) == 0 && size >= 8)
            {
                header.frames = static_cast<int64_t> (number (body + 2, 4, true));
                header.bits = static_cast<int> (number (body + 6, 2, true));
                break;
            }
            if (! aiff && std::memcmp (id, "fmt ", 4) == 0 && size >= 14)
                blockAlign = number (body + 12, 2, false);
            if (! aiff && std::memcmp (id, "ds64", 4) == 0 && size >= 16)
                ds64DataSize = number (body + 8, 8, false);
            // Chunks are padded to an even size, and the bytes in body are already behind
            // position. A chunk of 25 bytes had 18 read, so 25 + 1 - 18 = 8 remain to be skipped.
            position += static_cast<int64_t> (size + (size & 1) - wanted);
        }
    }
    return header;
}

// The exact length an MP3 declares in its Info or Xing frame: the frame count, less the
// encoder's delay and padding from the LAME tag the way the library trims them; -1
// when it declares none.
int64_t mp3DeclaredFrames (AudioDecoder::Source& source)
{
    uint8_t head[10] {};
    int64_t at = 0;
    // An ID3v2 tag stores its size in 7 bits per byte, without its own 10-byte header: 00 00 02 01
    // is 257, so the first frame starts at byte 267.
    if (source.readAt (0, head, 10) == 10 && std::memcmp (head, "ID3", 3) == 0)
        at = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
    uint8_t frame[256] {};
    if (source.readAt (at, frame, sizeof (frame)) != sizeof (frame) || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0
        || ((frame[1] >> 1) & 3) != 1) // layer III
        return -1;
    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    // A layer III frame holds 1152 samples per channel in MPEG-1 and 576 in MPEG-2 and 2.5.
    const int samplesPerFrame = mpeg1 ? 1152 : 576;
    // The tag follows the 4-byte frame header and the side information, whose size depends on
    // version and channel mode. In MPEG-1 stereo that is byte 36 of the frame.
    const uint8_t* tag = frame + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (std::memcmp (tag, "Xing", 4) != 0 && std::memcmp (tag, "Info", 4) != 0)
        return -1;
    auto big = [] (const uint8_t* b) { return static_cast<int64_t> (b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; };
    const auto flags = big (tag + 4);
    // Bit 0 says that a frame count is present; without it there is no length to compute.
    if ((flags & 1) == 0)
        return -1;
    const auto frames = big (tag + 8);
    // The flags also say which optional fields come before the encoder's tag: 4 bytes for the
    // size, 100 for the seek table and 4 for the quality.
    const uint8_t* lame = tag + 8 + 4 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    int64_t delay = 0, padding = 0;
    if (lame + 24 <= frame + sizeof (frame)
        && (std::memcmp (lame, "LAME", 4) == 0 || std::memcmp (lame, "Lavf", 4) == 0 || std::memcmp (lame, "Lavc", 4) == 0))
    {
        // Delay and padding are 12 bits each, packed into three bytes. 24 05 7F gives 576 and
        // 1407, so 100 MPEG-1 frames hold 115,200 - 576 - 1407 = 113,217 samples.
        delay = lame[21] << 4 | lame[22] >> 4;
        padding = (lame[22] & 0x0F) << 8 | lame[23];
    }
    const auto length = frames * samplesPerFrame - delay - padding;
    // A count that the trimming brings to zero or below is no usable length.
    return length > 0 ? length : -1;
}

// Where the audio of an MP3 or raw AAC stream ends: before the ID3v1 and APE tags that
// taggers append. The demuxers would read those as frames and find them damaged.
int64_t endBeforeAppendedTags (AudioDecoder::Source& source)
{
    auto end = source.size();
    uint8_t bytes[32] {};
    // Only a stream that starts with an ID3 tag or an MPEG or ADTS sync pattern is looked at;
    // other containers keep their full size.
    const bool mpegStream = source.readAt (0, bytes, 3) == 3
                            && (std::memcmp (bytes, "ID3", 3) == 0 || (bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0));
    // Tags can be stacked, so each pass removes one from the end, four at most. A 5,000,000-byte
    // file with a 1032-byte APE tag before an ID3v1 tag shrinks to 4,999,872 and then to
    // 4,998,840.
    for (int tag = 0; mpegStream && tag < 4; ++tag)
    {
        // ID3v1 is a fixed block of 128 bytes that starts with "TAG".
        if (end >= 128 && source.readAt (end - 128, bytes, 3) == 3 && std::memcmp (bytes, "TAG", 3) == 0)
        {
            end -= 128;
            continue;
        }
        if (end < 32 || source.readAt (end - 32, bytes, 32) != 32 || std::memcmp (bytes, "APETAGEX", 8) != 0)
            break;
        auto little = [&bytes] (int at) { return int64_t { bytes[at] } | bytes[at + 1] << 8 | bytes[at + 2] << 16 | int64_t { bytes[at + 3] } << 24; };
        // The size counts the items and this footer; APEv2 may have a header before them.
        const auto size = little (12) + ((little (20) & 0x80000000) != 0 ? 32 : 0);
        // A size below the footer's own 32 bytes or beyond what is left cannot be right, so
        // nothing more is cut.
        if (size < 32 || size > end)
            break;
        end -= size;
    }
    return end;
}

// Shows only the first part of another source, which it owns. Size and reads agree on the new end,
// so FFmpeg takes it for the end of the file.
class TrimmedSource : public AudioDecoder::Source
{
public:
    TrimmedSource (std::unique_ptr<AudioDecoder::Source> whole, int64_t audioEnd) : inner (std::move (whole)), end (audioEnd) {}

    int64_t readAt (int64_t offset, uint8_t* buffer, int64_t size) override
    {
        // A read across the end is shortened: with the end at 1000, 200 bytes asked for at 900
        // become 100.
        return offset >= end ? 0 : inner->readAt (offset, buffer, std::min (size, end - offset));
    }
    int64_t size() override { return end; }

private:
    std::unique_ptr<AudioDecoder::Source> inner;
    int64_t end;
};

// Owns the descriptor and closes it. Reads name their offset, so the header parsers can look
// anywhere without moving the position FFmpeg reads from.
class FileSource : public AudioDecoder::Source
{
public:
    explicit FileSource (int descriptor) : fd (descriptor) {}
    ~FileSource() override { ::close (fd); }

    // Returns the bytes read, which may be fewer than asked, 0 at the end of the file, or the
    // negated errno.
    int64_t readAt (int64_t offset, uint8_t* buffer, int64_t size) override
    {
        for (;;)
        {
            const auto got = ::pread (fd, buffer, static_cast<size_t> (size), static_cast<off_t> (offset));
            if (got >= 0)
                return got;
            // A signal that interrupts the read is no fault of the file; the same read is tried
            // again.
            if (errno != EINTR)
                return -errno;
        }
    }

    int64_t size() override
    {
        struct stat info {};
        return ::fstat (fd, &info) == 0 ? static_cast<int64_t> (info.st_size) : -1;
    }

private:
    int fd;
};

// The library's messages go nowhere (every problem is reported by the tool), but the
// errors it reports about one of our decoders count as damage: a failed checksum is
// such a message, not an error code.
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

// Maps an FFmpeg context to the error counter of the decoder that owns it, since the log callback
// is given nothing but the context.
std::map<const void*, std::atomic<int64_t>*>& registry()
{
    static std::map<const void*, std::atomic<int64_t>*> r;
    return r;
}

extern "C" void countLibraryErrors (void* context, int level, const char*, va_list)
{
    // Higher levels are less severe in FFmpeg, so warnings and chatter end here.
    if (level > AV_LOG_ERROR || context == nullptr)
        return;
    // The lock is held through the increment, so watch (false) cannot remove the entry while its
    // counter is in use.
    std::lock_guard<std::mutex> lock (registryLock());
    if (const auto found = registry().find (context); found != registry().end())
        ++*found->second;
}

// Sets the log callback for the whole process; a static object in open() makes that happen once.
struct QuietLibrary
{
    QuietLibrary() { av_log_set_callback (countLibraryErrors); }
};

int readPacket (void* opaque, uint8_t* buffer, int size);
int64_t seekTo (void* opaque, int64_t offset, int whence);
} // namespace

// What one decoder holds while it runs. FFmpeg keeps the address of this object for its callbacks,
// so it stays on the heap and only its owning pointer moves. The pointers start as null so that
// the destructor can clean up after open() gives up half-way.
struct AudioDecoder::State
{
    std::unique_ptr<Source> source;
    // The next byte FFmpeg will get: readPacket() advances it and seekTo() sets it.
    int64_t position = 0;
    int readError = 0; // errno of the first failed read
    int64_t readErrorAt = -1;
    // Atomic because the log callback adds to it while reportedErrors() reads it without the
    // registry's lock.
    std::atomic<int64_t> libraryErrors { 0 };
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    // Set once the container gives no more packets; from then on the codec is only emptied.
    bool flushing = false;

    // Decoded frames not yet handed out, one row per channel.
    std::vector<std::vector<float>> pending;
    // First frame in each row not yet handed out; what lies before it is dropped when the next
    // codec frame arrives.
    size_t pendingStart = 0;

    ~State()
    {
        // Has to come first: the registry entries are found through the context pointers, which
        // the calls below set to null.
        watch (false);
        av_frame_free (&frame);
        av_packet_free (&packet);
        avcodec_free_context (&codec);
        avformat_close_input (&format);
        // avio_context_free leaves the buffer alone. It is freed through the context because
        // FFmpeg may have replaced the one that open() allocated.
        if (io != nullptr)
            av_freep (&io->buffer);
        avio_context_free (&io);
    }

    // Runs again once the codec context exists; registering the format context twice just stores
    // the same counter again.
    void watch (bool on)
    {
        std::lock_guard<std::mutex> lock (registryLock());
        for (const void* context : { static_cast<const void*> (format), static_cast<const void*> (codec) })
            if (context != nullptr)
            {
                if (on)
                    registry()[context] = &libraryErrors;
                else
                    registry().erase (context);
            }
    }

    // The rows have equal lengths, so the first one speaks for all.
    size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingStart; }
};

AudioDecoder::AudioDecoder (std::unique_ptr<State> s) : state (std::move (s)) {}

// Defined here because destroying the State needs its full definition.
AudioDecoder::~AudioDecoder() = default;

namespace
{
int readPacket (void* opaque, uint8_t* buffer, int size)
{
    auto& s = *static_cast<AudioDecoder::State*> (opaque);
    const auto got = s.source->readAt (s.position, buffer, size);
    if (got < 0)
    {
        // Only the first error is kept. FFmpeg may report a failed read as a plain end of file,
        // and this record lets damageReport() tell the two apart.
        if (s.readError == 0)
            s.readError = static_cast<int> (-got), s.readErrorAt = s.position;
        return AVERROR (static_cast<int> (-got));
    }
    // FFmpeg wants its own end code; a plain 0 is not a valid answer from this callback.
    if (got == 0)
        return AVERROR_EOF;
    s.position += got;
    return static_cast<int> (got);
}

// Moves the position without touching the source. A target beyond the end is accepted, and the
// next read there finds the end of the file.
int64_t seekTo (void* opaque, int64_t offset, int whence)
{
    auto& s = *static_cast<AudioDecoder::State*> (opaque);
    const auto size = s.source->size();
    // AVSEEK_FORCE is only a hint and is masked out. AVSEEK_SIZE asks for the size and leaves the
    // position as it is.
    switch (whence & ~AVSEEK_FORCE)
    {
        case AVSEEK_SIZE: return size >= 0 ? size : AVERROR (ENOSYS);
        case SEEK_SET: break;
        case SEEK_CUR: offset += s.position; break;
        case SEEK_END:
            if (size < 0)
                return AVERROR (ENOSYS);
            offset += size;
            break;
        default: return AVERROR (EINVAL);
    }
    if (offset < 0)
        return AVERROR (EINVAL);
    s.position = offset;
    return offset;
}
} // namespace

std::unique_ptr<AudioDecoder::Source> AudioDecoder::Source::file (const std::string& path, std::string& error)
{
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        error = errno == ENOENT ? "input file not found" : "cannot open the file (" + std::string (std::strerror (errno)) + ")";
        return nullptr;
    }
    // Examines the open descriptor, not the path, so the file checked is the file read. A folder
    // can be opened for reading too and is turned away here.
    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        error = "not a regular file (a FIFO, device or socket)";
        return nullptr;
    }
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<FileSource> (fd);
}

std::unique_ptr<AudioDecoder> AudioDecoder::open (const std::string& path, std::string& error)
{
    auto source = Source::file (path, error);
    return source == nullptr ? nullptr : open (std::move (source), path, error);
}

// Every failure returns null with the reason in error, and the State's destructor frees what
// exists by then. name goes to FFmpeg as the file's name and opens nothing.
std::unique_ptr<AudioDecoder> AudioDecoder::open (std::unique_ptr<Source> source, const std::string& name, std::string& error)
{
    static const QuietLibrary quiet;

    auto s = std::make_unique<State>();
    // An empty source or one of unknown size (-1) is passed on uncut.
    if (const auto whole = source->size(); whole > 0)
        if (const auto end = endBeforeAppendedTags (*source); end < whole)
            source = std::make_unique<TrimmedSource> (std::move (source), end);
    s->source = std::move (source);
    s->format = avformat_alloc_context();
    constexpr int ioBufferSize = 65536;
    auto* ioBuffer = static_cast<unsigned char*> (av_malloc (ioBufferSize));
    // The State is what both callbacks receive as opaque; the 0 makes the stream read-only.
    if (ioBuffer != nullptr)
        s->io = avio_alloc_context (ioBuffer, ioBufferSize, 0, s.get(), readPacket, nullptr, seekTo);
    if (s->format == nullptr || s->io == nullptr)
    {
        // Without an I/O context nothing owns the buffer yet, so it is freed here; otherwise the
        // State's destructor does it.
        av_free (s->io == nullptr ? ioBuffer : nullptr);
        error = "out of memory";
        return nullptr;
    }
    // Must be set before avformat_open_input, which would otherwise try to open the name itself.
    s->format->pb = s->io;
    s->format->error_recognition |= AV_EF_CRCCHECK;
    // Registered before opening, so errors in the container's header count too.
    s->watch (true);

    auto failedRead = [&s]
    { return "cannot read the file (" + std::string (std::strerror (s->readError)) + ")"; };

    AVDictionary* options = nullptr;
    // No protocol opens anything: the bytes come through the source alone.
    av_dict_set (&options, "protocol_whitelist", "none", 0);
    av_dict_set (&options, "format_whitelist", audioContainers, 0);
    const int opened = avformat_open_input (&s->format, name.c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, which stays ours to free.
    av_dict_free (&options);
    if (opened < 0)
    {
        s->watch (false);
        s->format = nullptr; // freed by the failed call
        error = s->readError != 0 ? failedRead() : "unreadable audio format (" + ffmpegErrorText (opened) + ")";
        return nullptr;
    }

    // Reads ahead, and may decode a little, to fill in parameters that the container's header does
    // not give.
    if (const int found = avformat_find_stream_info (s->format, nullptr); found < 0)
    {
        error = s->readError != 0 ? failedRead() : "unreadable audio format (" + ffmpegErrorText (found) + ")";
        return nullptr;
    }

    const AVCodec* decoder = nullptr;
    // Selects among audio streams only, so cover art, which FFmpeg presents as a video stream, is
    // ignored.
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
    // A codec marked as both lossless and lossy can hold either, so it counts as lossy.
    info.lossless = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0
                    && (descriptor->props & AV_CODEC_PROP_LOSSY) == 0;
    // Goes by FFmpeg's decoder names: pcm_s16le is uncompressed PCM, and pcm_f32le is floating
    // point as well.
    info.uncompressedPcm = std::strncmp (decoder->name, "pcm_", 4) == 0;
    info.floatingPoint = info.uncompressedPcm && std::strncmp (decoder->name, "pcm_f", 5) == 0;
    // The library guesses a sample width for a header that gives none (an AIFF of 0
    // bits reads as 8-bit); such a file has no defined content.
    PcmHeader header;
    if (info.uncompressedPcm && (std::strcmp (s->format->iformat->name, "aiff") == 0 || std::strcmp (s->format->iformat->name, "wav") == 0))
        header = readPcmHeader (*s->source);
    if (info.uncompressedPcm && (parameters->bits_per_coded_sample <= 0 || header.bits == 0))
    {
        error = "the header declares samples of 0 bits";
        return nullptr;
    }
    // The raw width is the real precision where FFmpeg knows it; the stored width stands in when
    // it does not.
    if (info.lossless)
        info.bitsPerSample = parameters->bits_per_raw_sample > 0 ? parameters->bits_per_raw_sample
                                                                 : parameters->bits_per_coded_sample;

    s->codec = avcodec_alloc_context3 (decoder);
    if (s->codec == nullptr || avcodec_parameters_to_context (s->codec, parameters) < 0)
    {
        error = "out of memory";
        return nullptr;
    }
    // The codec parameters do not carry the time base, and packet timestamps mean nothing to the
    // codec without it.
    s->codec->pkt_timebase = stream->time_base;
    s->codec->thread_count = 1; // files render in parallel instead
    // Check every checksum the codec offers, and drop a frame that fails it.
    s->codec->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
    // Adds the codec context before it is opened, so errors from its start count as well.
    s->watch (true);
    if (const int ready = avcodec_open2 (s->codec, decoder, nullptr); ready < 0)
    {
        error = "cannot decode " + info.codecName + " (" + ffmpegErrorText (ready) + ")";
        return nullptr;
    }

    // Rescaling to a time base of 1/rate gives frames: 5000 ticks of 1/1000 s at 48,000 Hz are
    // 240,000 frames. The container's own duration is in microseconds, so 2,500,000 at 44,100 Hz
    // are 110,250.
    const AVRational frameRate { 1, parameters->sample_rate };
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        info.declaredLength = av_rescale_q (stream->duration, stream->time_base, frameRate);
    else if (s->format->duration != AV_NOPTS_VALUE && s->format->duration > 0)
        info.declaredLength = av_rescale (s->format->duration, parameters->sample_rate, AV_TIME_BASE);
    // Raw streams (ADTS, MP3 without an Info frame, FLAC written through a pipe) state no
    // length: the library guesses it from the first packets' bit rate, which a quiet
    // intro or a variable bit rate puts far off.
    info.statedLength = info.declaredLength >= 0 && s->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    // An exact length makes damageReport() complain about a single missing frame; a merely stated
    // one leaves some slack.
    info.exactLength = info.statedLength && info.lossless;
    // An MP3 with an Info or Xing frame declares its exact length; the library's
    // estimate leaves the encoder's delay and padding in it.
    if (std::strcmp (s->format->iformat->name, "mp3") == 0)
        if (const auto frames = mp3DeclaredFrames (*s->source); frames > 0)
            info.declaredLength = frames, info.statedLength = info.exactLength = true;
    // The header wins only when it promises more than FFmpeg found, which is how a truncated file
    // shows up in the damage report.
    if (header.frames > info.declaredLength)
        info.declaredLength = header.frames, info.statedLength = info.exactLength = true;

    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    // One row per channel; the later loops take the channel count from here.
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
// Maps integer full scale to -1..1: 16-bit 16384 and 8-bit 192 both become 0.5, as 8-bit samples
// are centred on 128. Wide integers are divided in double and rounded to float last.
// Floating-point samples pass unchanged and may exceed 1.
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
        // Planar frames have one array per channel. Packed ones interleave them in the first
        // array, so channel 1 of a stereo frame is at 1, 3, 5 and so on.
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

// Appends the next non-empty codec frame to pending and returns true. False means the end of the
// audio, or a fault that cannot be passed over if failure is set.
bool AudioDecoder::decodeMore()
{
    auto& s = *state;
    for (;;)
    {
        // Asks for output before feeding input, because one packet can yield several frames.
        // EAGAIN is the codec's request for another packet.
        const int received = avcodec_receive_frame (s.codec, s.frame);
        if (received == 0)
        {
            // The rows and the caller's outputs were set up for one layout and rate, so a change
            // cannot be carried on.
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
            // Taken after the erase, so it marks where the new samples begin; the check for NaN
            // and infinity scans only those.
            const auto before = s.pending[0].size();

            const auto format = static_cast<AVSampleFormat> (s.frame->format);
            const bool planar = av_sample_fmt_is_planar (format) != 0;
            // Planar and packed variants of a sample type map to the same case.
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
            // A frame without samples would leave read() nothing to copy, so the loop goes on to
            // the next.
            if (s.pending[0].size() > before)
                return true;
            continue;
        }
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR (EAGAIN))
        {
            ++skipped; // a damaged packet: the codec goes on with the next one
            // While flushing there is no next packet to recover with, so an error ends the audio.
            if (s.flushing)
                return false;
            continue;
        }
        if (s.flushing)
            return false;

        const int got = av_read_frame (s.format, s.packet);
        if (got < 0)
        {
            // End of file, a cut in the container or a read error (said in the damage
            // report; never taken for the end): decode what is buffered.
            s.flushing = true;
            // A null packet tells the codec that no more input follows, so it releases the frames
            // it still holds.
            avcodec_send_packet (s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.streamIndex)
        {
            const int sent = avcodec_send_packet (s.codec, s.packet);
            // A refused packet costs only its own audio: it is counted and the loop goes on.
            if (sent < 0 && sent != AVERROR (EAGAIN))
                ++skipped;
        }
        // Needed for every packet, including those of other streams, because av_read_frame hands
        // over a reference each time.
        av_packet_unref (s.packet);
    }
}

// Fills one buffer per file channel, each with room for numFrames. Fewer frames come back only at
// the end, and -1 means a failure, which later calls repeat.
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
            // ended keeps later calls from asking a drained codec again.
            if (ended || ! decodeMore())
            {
                ended = true;
                if (! failure.empty())
                    return -1;
                break;
            }
        }
        // Codec frames and requests seldom match: from a frame of 1152, two requests of 512 leave
        // 128, and a third takes those and 384 from the next frame.
        const auto n = std::min<int64_t> (numFrames - written, static_cast<int64_t> (s.pendingFrames()));
        for (size_t ch = 0; ch < s.pending.size(); ++ch)
            std::copy_n (s.pending[ch].begin() + static_cast<std::ptrdiff_t> (s.pendingStart), n, channels[ch] + written);
        s.pendingStart += static_cast<size_t> (n);
        written += n;
    }
    // damageReport() compares this total with the declared length.
    delivered += written;
    return written;
}

int64_t AudioDecoder::reportedErrors() const noexcept
{
    return state->libraryErrors.load();
}

// Returns an empty string when nothing is wrong, otherwise the findings joined by "; ". Called
// before the end of the audio, it would take the part not yet read for missing.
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

    if (state->readError != 0)
        add ("read error (" + std::string (std::strerror (state->readError)) + ") at byte " + std::to_string (state->readErrorAt)
             + ", after " + seconds (delivered) + " of audio; rendered what was read");
    // A length FFmpeg guessed from the bit rate proves nothing, so only a stated one is compared.
    if (fileInfo.statedLength && fileInfo.declaredLength > 0)
    {
        // A lossy container's length may leave out a codec frame or two of padding.
        const auto slack = fileInfo.exactLength ? 0 : std::max<int64_t> (8192, fileInfo.declaredLength / 50);
        // For a length that is not exact, 10,000,000 declared frames allow 200,000 to be missing,
        // and 100,000 allow the minimum of 8192.
        if (delivered + slack < fileInfo.declaredLength)
            add ("holds " + seconds (delivered) + " of audio but declares " + seconds (fileInfo.declaredLength)
                 + " (cut short?); rendered what it holds");
    }
    // A skipped packet usually logs library errors too, so those are mentioned only when no packet
    // was skipped.
    if (skipped > 0)
        add (std::to_string (skipped) + " damaged packet(s) skipped");
    else if (const auto errors = reportedErrors(); errors > 0)
        add ("damaged data skipped (" + std::to_string (errors) + " error(s) such as failed checksums)");
    if (nonFinite > 0)
        add (std::to_string (nonFinite) + " NaN or infinite sample(s) replaced by silence");
    return report;
}
