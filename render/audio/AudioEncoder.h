#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Writes 32-bit float frames to a WAV (16-bit, 24-bit or 32-bit float) or FLAC
// (16- or 24-bit) file through FFmpeg. Plain C++ without JUCE.
//
// Integer output cannot hold samples beyond full scale: they are clipped and counted,
// so that the caller can say so (float WAV keeps them).
class AudioEncoder
{
public:
    enum class Container { wav, flac };

    struct Format
    {
        Container container = Container::wav;
        int bits = 24;               // 16, 24, or 32 (float WAV only)
        bool floatingPoint = false;  // 32-bit float samples
    };

    ~AudioEncoder();

    // nullptr and a one-line reason when the file cannot be created.
    static std::unique_ptr<AudioEncoder> create (const std::string& path, Format format, int sampleRate,
                                                 int channels, std::string& error);

    bool write (const float* const* channels, int64_t numFrames);

    // Writes the rest and the trailer, closes the file and makes it durable. After a
    // false return the file is incomplete and must be deleted.
    bool finish();

    int64_t clippedSamples() const noexcept { return clipped; }
    float peak() const noexcept { return peakMagnitude; }
    const std::string& error() const noexcept { return failure; }

private:
    struct State;
    explicit AudioEncoder (std::unique_ptr<State>);
    bool encodePending (bool final);
    bool drainPackets();
    bool fail (const std::string& what, int code);

    std::unique_ptr<State> state;
    int64_t clipped = 0;
    float peakMagnitude = 0.0f;
    std::string failure;
};
