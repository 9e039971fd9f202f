/*
 * Buffers float samples per channel, cuts them into frames of the length the codec wants,
 * interleaves and converts them, and passes the encoded packets to the container. create() sets up
 * the codec, then the file, then the header; write() queues samples and encodes the full frames
 * among them; finish() encodes the short rest, drains the codec, writes the trailer and syncs the
 * file. encodePending() feeds the codec and drainPackets() empties it after each frame. The first
 * failure is kept, and from then on write() and finish() return false at once.
 */
#include "AudioEncoder.h"
#include "FfmpegError.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

struct AudioEncoder::State
{
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::string path;
    Format format;
    int channels = 0;
    // Samples per channel in one frame. It stands for PCM codecs, which name no size of their own;
    // create() replaces it when the codec does.
    int frameSize = 4096;
    // Position of the next frame in samples per channel, which is also its timestamp because the
    // codec's time base is 1 / sampleRate.
    int64_t nextPts = 0;
    bool headerWritten = false;
    // One row per channel of samples not yet sent to the codec. The rows stay equally long, so the
    // length of row 0 speaks for the others.
    std::vector<std::vector<float>> pending;

    // Also cleans up after a create() that stopped halfway: the FFmpeg free functions accept null.
    // The file is closed first because its handle is reached through output; after a successful
    // finish() that handle is already null.
    ~State()
    {
        if (output != nullptr && output->pb != nullptr)
            avio_closep (&output->pb);
        avformat_free_context (output);
        av_packet_free (&packet);
        av_frame_free (&frame);
        avcodec_free_context (&codec);
    }
};

AudioEncoder::AudioEncoder (std::unique_ptr<State> s) : state (std::move (s)) {}

AudioEncoder::~AudioEncoder() = default;

// Needs at least one channel, since encodePending() reads row 0. On an early return the local
// State frees whatever was built so far.
std::unique_ptr<AudioEncoder> AudioEncoder::create (const std::string& path, Format format, int sampleRate,
                                                    int channels, std::string& error)
{
    auto s = std::make_unique<State>();
    s->path = path;
    s->format = format;
    s->channels = channels;
    s->pending.resize (static_cast<size_t> (channels));

    const bool wav = format.container == Container::wav;
    AVCodecID codecId = AV_CODEC_ID_FLAC;
    // 24-bit output also travels as S32, since FFmpeg has no packed 24-bit sample format; the
    // values sit in the upper three bytes.
    AVSampleFormat sampleFormat = format.bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    if (wav && format.floatingPoint)
        codecId = AV_CODEC_ID_PCM_F32LE, sampleFormat = AV_SAMPLE_FMT_FLT;
    else if (wav)
        codecId = format.bits == 16 ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_S24LE;
    else if (format.floatingPoint || (format.bits != 16 && format.bits != 24))
    {
        error = "FLAC holds 16- or 24-bit samples, not " + std::string (format.floatingPoint ? "float" : std::to_string (format.bits) + "-bit");
        return nullptr;
    }

    const AVCodec* encoder = avcodec_find_encoder (codecId);
    if (encoder == nullptr
        || avformat_alloc_output_context2 (&s->output, nullptr, wav ? "wav" : "flac", nullptr) < 0
        || (s->codec = avcodec_alloc_context3 (encoder)) == nullptr
        || (s->frame = av_frame_alloc()) == nullptr || (s->packet = av_packet_alloc()) == nullptr)
    {
        error = "the FFmpeg libraries lack the " + std::string (wav ? "WAV" : "FLAC") + " writer";
        return nullptr;
    }

    // No library version in the file: renders stay byte-identical across installs.
    s->output->flags |= AVFMT_FLAG_BITEXACT;
    s->codec->flags |= AV_CODEC_FLAG_BITEXACT;
    s->codec->sample_rate = sampleRate;
    s->codec->sample_fmt = sampleFormat;
    s->codec->time_base = AVRational { 1, sampleRate };
    av_channel_layout_default (&s->codec->ch_layout, channels);
    // S32 alone does not tell the FLAC encoder how many bits are meaningful, so the real depth is
    // given here.
    if (! wav)
        s->codec->bits_per_raw_sample = format.bits;
    // Such a container wants the codec's header in the stream parameters rather than in the
    // packets. The flag must be set before the codec is opened.
    if ((s->output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        s->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (const int opened = avcodec_open2 (s->codec, encoder, nullptr); opened < 0)
    {
        error = "cannot set up the " + std::string (encoder->name) + " encoder (" + ffmpegErrorText (opened) + ")";
        return nullptr;
    }
    if (s->codec->frame_size > 0)
        s->frameSize = s->codec->frame_size;

    // The parameters are copied after the codec is opened, so that they include the header data it
    // produced.
    s->stream = avformat_new_stream (s->output, nullptr);
    if (s->stream == nullptr || avcodec_parameters_from_context (s->stream->codecpar, s->codec) < 0)
    {
        error = "out of memory";
        return nullptr;
    }
    s->stream->time_base = s->codec->time_base;

    // The "file:" prefix keeps a path containing a colon from being read as a URL with a protocol.
    if (const int opened = avio_open (&s->output->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE); opened < 0)
    {
        error = ffmpegErrorText (opened);
        return nullptr;
    }

    AVDictionary* options = nullptr;
    if (wav)
        av_dict_set (&options, "rf64", "auto", 0); // beyond 4 GB a plain RIFF size would wrap
    const int header = avformat_write_header (s->output, &options);
    av_dict_free (&options);
    if (header < 0)
    {
        error = ffmpegErrorText (header);
        return nullptr;
    }
    s->headerWritten = true;
    return std::unique_ptr<AudioEncoder> (new AudioEncoder (std::move (s)));
}

// Keeps the first message, as later errors tend to follow from it. Returns false so that callers
// can write "return fail (...)"; a code of 0 adds no FFmpeg text.
bool AudioEncoder::fail (const std::string& what, int code)
{
    if (failure.empty())
        failure = what + (code < 0 ? " (" + ffmpegErrorText (code) + ")" : std::string());
    return false;
}

// Copies the samples, so the caller may reuse its buffers afterwards. Up to one frame less a
// sample per channel stays queued until the next call or finish().
bool AudioEncoder::write (const float* const* channels, int64_t numFrames)
{
    if (! failure.empty())
        return false;

    auto& s = *state;
    const bool integer = ! s.format.floatingPoint;
    for (int ch = 0; ch < s.channels; ++ch)
    {
        const float* source = channels[ch];
        for (int64_t i = 0; i < numFrames; ++i)
        {
            const float magnitude = std::abs (source[i]);
            // A NaN compares false both here and below, so it changes neither the peak nor the
            // clip count.
            peakMagnitude = std::max (peakMagnitude, magnitude);
            if (integer && magnitude > 1.0f)
                ++clipped;
        }
        s.pending[static_cast<size_t> (ch)].insert (s.pending[static_cast<size_t> (ch)].end(), source, source + numFrames);
    }
    return encodePending (false);
}

// Encodes full frames, and with final also the shorter rest. With 10000 samples queued and a frame
// size of 4096, two frames go out and 1808 samples stay; a final call sends those as one frame.
bool AudioEncoder::encodePending (bool final)
{
    auto& s = *state;
    size_t start = 0;
    const auto available = s.pending[0].size();
    while (available - start >= static_cast<size_t> (s.frameSize) || (final && available > start))
    {
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (s.frameSize), available - start));
        // Drops the previous buffer, which the codec may still reference, and resets the fields,
        // so format, rate and layout must be set again before a new buffer is allocated.
        av_frame_unref (s.frame);
        s.frame->nb_samples = n;
        s.frame->format = s.codec->sample_fmt;
        s.frame->sample_rate = s.codec->sample_rate;
        av_channel_layout_copy (&s.frame->ch_layout, &s.codec->ch_layout);
        if (const int allocated = av_frame_get_buffer (s.frame, 0); allocated < 0)
            return fail ("out of memory", allocated);

        // Interleaved: every writer here takes packed samples.
        const auto channels = static_cast<size_t> (s.channels);
        for (size_t ch = 0; ch < channels; ++ch)
        {
            const float* source = s.pending[ch].data() + start;
            switch (s.codec->sample_fmt)
            {
                case AV_SAMPLE_FMT_S16:
                {
                    // 0.5 becomes 16384 and -1.0 becomes -32768; 1.0 would be 32768, one too many
                    // for 16 bits, and is held at 32767.
                    auto* out = reinterpret_cast<int16_t*> (s.frame->data[0]) + ch;
                    for (int i = 0; i < n; ++i)
                        out[static_cast<size_t> (i) * channels] = static_cast<int16_t> (
                            std::clamp (std::lrint (static_cast<double> (source[i]) * 32768.0), -32768L, 32767L));
                    break;
                }
                case AV_SAMPLE_FMT_S32: // 24 bits, in the top of 32
                {
                    // Scales to 24 bits, clamps, then shifts up by 8 bits: 0.5 gives 4194304,
                    // stored as 1073741824. Clamping first keeps the product within 32 bits.
                    auto* out = reinterpret_cast<int32_t*> (s.frame->data[0]) + ch;
                    for (int i = 0; i < n; ++i)
                        out[static_cast<size_t> (i) * channels] = static_cast<int32_t> (
                            std::clamp (std::lrint (static_cast<double> (source[i]) * 8388608.0), -8388608L, 8388607L) * 256);
                    break;
                }
                default:
                {
                    auto* out = reinterpret_cast<float*> (s.frame->data[0]) + ch;
                    for (int i = 0; i < n; ++i)
                        out[static_cast<size_t> (i) * channels] = source[i];
                    break;
                }
            }
        }
        s.frame->pts = s.nextPts;
        s.nextPts += n;
        start += static_cast<size_t> (n);

        if (const int sent = avcodec_send_frame (s.codec, s.frame); sent < 0)
            return fail ("encoding failed", sent);
        if (! drainPackets())
            return false;
    }

    // Erased once after the loop rather than per frame, so the remaining samples move a single
    // time.
    for (auto& row : s.pending)
        row.erase (row.begin(), row.begin() + static_cast<std::ptrdiff_t> (start));
    return true;
}

bool AudioEncoder::drainPackets()
{
    auto& s = *state;
    for (;;)
    {
        // EAGAIN means the codec wants another frame, AVERROR_EOF that it is empty after the flush
        // in finish(); both end the loop normally.
        const int received = avcodec_receive_packet (s.codec, s.packet);
        if (received == AVERROR (EAGAIN) || received == AVERROR_EOF)
            return true;
        if (received < 0)
            return fail ("encoding failed", received);
        // Writing the header may have changed the stream's time base, so the timestamps are
        // converted from the codec's.
        av_packet_rescale_ts (s.packet, s.codec->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        const int written = av_write_frame (s.output, s.packet);
        // av_write_frame() leaves the packet with the caller. It is released before the result is
        // checked, so a failed write does not keep it.
        av_packet_unref (s.packet);
        if (written < 0)
            return fail ("writing failed", written);
        if (s.output->pb->error < 0)
            return fail ("writing failed", s.output->pb->error);
    }
}

bool AudioEncoder::finish()
{
    if (! failure.empty())
        return false;

    auto& s = *state;
    if (! encodePending (true))
        return false;
    // A null frame tells the codec that no more input comes, so that it gives out the packets it
    // still holds.
    if (const int flushed = avcodec_send_frame (s.codec, nullptr); flushed < 0)
        return fail ("encoding failed", flushed);
    if (! drainPackets())
        return false;
    if (const int trailer = av_write_trailer (s.output); trailer < 0)
        return fail ("writing failed", trailer);
    // Pushes out the buffered bytes, so that a full disk shows up in the error field before the
    // file is closed.
    avio_flush (s.output->pb);
    if (s.output->pb->error < 0)
        return fail ("writing failed", s.output->pb->error);
    if (const int closed = avio_closep (&s.output->pb); closed < 0)
        return fail ("writing failed", closed);

    // On disk before it is renamed into place, so that a crash cannot leave a stem
    // whose name is final but whose data never arrived.
    const int fd = ::open (s.path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool durable = fd >= 0 && ::fsync (fd) == 0;
    if (fd >= 0)
        ::close (fd);
    if (! durable)
        return fail ("writing failed (the data did not reach the disk)", 0);
    return true;
}
