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
// codec rejects are skipped and counted, non-finite samples become silence and are
// counted, and a file holding less than its header declares ends where its audio ends.
class AudioDecoder
{
public:
    struct Info
    {
        double sampleRate = 0.0;
        int channels = 0;
        int64_t declaredLength = -1; // frames the header promises, -1 when it does not say
        bool exactLength = false;    // the declared length is exact (PCM, FLAC), not an estimate
        int bitsPerSample = 0;       // of the stored samples; 0 for lossy codecs
        bool floatingPoint = false;
        bool lossless = false;       // PCM in WAV/AIFF or a lossless codec
        bool uncompressedPcm = false;
        std::string codecName;
    };

    ~AudioDecoder();

    // nullptr and a one-line reason when the file cannot be read as audio.
    static std::unique_ptr<AudioDecoder> open (const std::string& path, std::string& error);

    const Info& info() const noexcept { return fileInfo; }

    // Fills up to numFrames frames of each of info().channels rows. Returns the frames
    // written: fewer than asked only at the end of the audio; -1 on a fatal error
    // (see error()).
    int64_t read (float* const* channels, int64_t numFrames);

    int64_t framesRead() const noexcept { return delivered; }
    int64_t nonFiniteSamples() const noexcept { return nonFinite; }
    int64_t skippedPackets() const noexcept { return skipped; }
    const std::string& error() const noexcept { return failure; }

    // One line about what was wrong with the input once it has been read to its end
    // (shorter than declared, skipped packets, non-finite samples); empty when nothing.
    std::string damageReport() const;

private:
    struct State;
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
