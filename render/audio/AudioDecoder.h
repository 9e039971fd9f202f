#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Reads an audio file of any common format (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3,
// M4A/AAC, through FFmpeg) as 32-bit float frames, streaming, at the file's own
// rate and channel count. Plain C++ without JUCE, so that it can be tested under
// the sanitizers on its own.
//
// Damaged input is decoded as far as it goes and said so, never padded: packets the
// codec rejects or whose checksum fails (Ogg pages, FLAC frames, MP3 frames that carry
// one) are skipped and counted, non-finite samples become silence and are counted, a
// file holding less than its container states ends where its audio ends, and a read
// error ends the audio where it happens. Tags after an MP3's or raw AAC's audio
// (ID3v1, APEv1, APEv2) are no audio and no damage.
class AudioDecoder
{
public:
    // Where the bytes come from: a file, or anything a test puts in its place.
    class Source
    {
    public:
        virtual ~Source() = default;
        // Up to size bytes from offset into buffer: the count, 0 at the end, -errno on failure.
        virtual int64_t readAt (int64_t offset, uint8_t* buffer, int64_t size) = 0;
        virtual int64_t size() = 0; // -1 when unknown

        // Opens a regular file (or a symlink to one) for reading; a FIFO, device or
        // socket is refused without waiting for it.
        static std::unique_ptr<Source> file (const std::string& path, std::string& error);
    };

    struct Info
    {
        double sampleRate = 0.0;
        int channels = 0;
        int64_t declaredLength = -1; // frames the file declares or the library estimates; -1 when neither
        // The container states the length (WAV/AIFF header, FLAC's STREAMINFO, an MP3's
        // Info or Xing frame, M4A, Ogg's last granule), so audio short of it is missing;
        // a length the library only estimates from the bit rate says nothing.
        bool statedLength = false;
        bool exactLength = false;    // stated to the frame (PCM, FLAC, an MP3's Info frame and LAME tag)
        int bitsPerSample = 0;       // of the stored samples; 0 for lossy codecs
        bool floatingPoint = false;
        bool lossless = false;       // PCM in WAV/AIFF or a lossless codec
        bool uncompressedPcm = false;
        std::string codecName;
    };

    ~AudioDecoder();

    // nullptr and a one-line reason when the file cannot be read as audio. name is only
    // a hint to the format guess.
    static std::unique_ptr<AudioDecoder> open (const std::string& path, std::string& error);
    static std::unique_ptr<AudioDecoder> open (std::unique_ptr<Source> source, const std::string& name, std::string& error);

    const Info& info() const noexcept { return fileInfo; }

    // Fills up to numFrames frames of each of info().channels rows. Returns the frames
    // written: fewer than asked only at the end of the audio; -1 on a fatal error
    // (see error()).
    int64_t read (float* const* channels, int64_t numFrames);

    int64_t framesRead() const noexcept { return delivered; }
    int64_t nonFiniteSamples() const noexcept { return nonFinite; }
    int64_t skippedPackets() const noexcept { return skipped; }
    // Errors the container or codec reported while reading (checksum mismatches among them).
    int64_t reportedErrors() const noexcept;
    const std::string& error() const noexcept { return failure; }

    // One line about what was wrong with the input once it has been read to its end
    // (a read error, shorter than declared, damaged or skipped packets, non-finite
    // samples); empty when nothing.
    std::string damageReport() const;

    struct State; // the library's objects and the source (opaque)

private:
    explicit AudioDecoder (std::unique_ptr<State>);
    bool decodeMore();

    std::unique_ptr<State> state;
    Info fileInfo;
    int64_t delivered = 0;
    int64_t nonFinite = 0;
    int64_t skipped = 0;
    bool ended = false;
    std::string failure;
};
