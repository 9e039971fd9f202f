/*
 * Decodes one audio file block by block, runs each block through the hosted plug-in, and stores
 * the plug-in's output as the vocals and the input minus that output as the instrumental. render()
 * opens the input first, then the encoders, then prepares the plug-in; once prepare() has
 * succeeded, every way out calls release(). A ring buffer holds the input back so that each output
 * frame meets the input frame it was made from. The encoders write to temporaries, which get their
 * target names only after all encoders have finished.
 */
#include "StemRenderer.h"

#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "StemFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace
{
// Picks one format for both stems. 16-bit PCM stays 16-bit, 32-bit integer PCM becomes 32-bit
// float, and an MP3 gets 24 bits because it is not uncompressed PCM.
AudioEncoder::Format outputFormat (const AudioDecoder::Info& input, bool flac, bool floatOutput)
{
    AudioEncoder::Format format;
    format.container = flac ? AudioEncoder::Container::flac : AudioEncoder::Container::wav;
    format.bits = 24;
    // FLAC holds integer samples, so it leaves here with 24 bits whatever floatOutput says.
    if (flac)
        return format;
    if (floatOutput || (input.uncompressedPcm && (input.floatingPoint || input.bitsPerSample == 32)))
        format.bits = 32, format.floatingPoint = true;
    else if (input.uncompressedPcm && input.bitsPerSample == 16) // 8- or 12-bit input gets 24 like any other depth
        format.bits = 16;
    return format;
}

// Whether the plug-in's output for these frames is the input itself, and audible.
template <typename Delay>
bool playsInputThrough (const juce::AudioBuffer<float>& buffer, int offset, const Delay& dry, int channels,
                        int64_t firstFrame, size_t count)
{
    float loudest = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* out = buffer.getReadPointer (ch, offset);
        // A mono file has one row of dry input, so min (1, 0) compares the second plug-in channel
        // with row 0 too.
        const auto source = static_cast<size_t> (std::min (ch, channels - 1));
        for (size_t i = 0; i < count; ++i)
        {
            const float in = dry.at (source, firstFrame + static_cast<int64_t> (i));
            // The comparison is exact on purpose: one sample that differs proves that the plug-in
            // did something to the input.
            if (out[i] != in)
                return false;
            loudest = std::max (loudest, std::abs (in));
        }
    }
    // A peak of 0.001 is -60 dBFS. Below it equality proves nothing, because a working model also
    // turns silence into silence.
    return loudest > 1.0e-3f;
}

// Full scale (1.0) reads "0.0 dBFS" and a peak of 2.0 reads "6.0 dBFS".
std::string decibels (float magnitude)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.1f dBFS", 20.0 * std::log10 (static_cast<double> (magnitude)));
    return text;
}

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// does not.
bool isFolder (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

// Creates folder and its missing parents; another render of the batch may create the
// same folder at the same moment.
bool makeFolders (const std::string& folder)
{
    // An empty path comes from a relative name without a parent and needs nothing made.
    if (folder.empty() || isFolder (folder))
        return true;
    // The recursion goes up until a folder exists: "a/b/c" asks for "a/b", which asks for "a". A
    // slash at index 0 is the root and ends it.
    const auto slash = folder.rfind ('/');
    if (slash != std::string::npos && slash > 0 && ! makeFolders (folder.substr (0, slash)))
        return false;
    // mkdir fails when the folder has appeared since the first check, so a second look decides
    // whether that failure matters.
    return ::mkdir (folder.c_str(), 0777) == 0 || isFolder (folder);
}

// Input frames waiting for the plug-in's output of the same position.
class DelayLine
{
public:
    DelayLine (int channels, size_t capacity) : rows (static_cast<size_t> (channels), std::vector<float> (capacity)) {}

    // Frame f lands in slot f % capacity and overwrites the frame one capacity older: with a
    // capacity of 5, frame 7 replaces frame 2.
    void push (const std::vector<std::vector<float>>& source, size_t count)
    {
        for (size_t i = 0; i < count; ++i, ++written)
            for (size_t ch = 0; ch < rows.size(); ++ch)
                rows[ch][written % rows[ch].size()] = source[ch][i];
    }

    // frame counts from the start of the file. It must be one already pushed and among the last
    // capacity frames, or the slot holds another frame's sample.
    float at (size_t channel, int64_t frame) const
    {
        return rows[channel][static_cast<size_t> (frame) % rows[channel].size()];
    }

private:
    std::vector<std::vector<float>> rows;
    // Total frames pushed since the start, not the fill level; it is also the number of the next
    // frame.
    size_t written = 0;
};
} // namespace

// The plug-in is held by reference and must outlive this object.
StemRenderer::StemRenderer (HostedPlugin& pluginToUse, Settings settingsToUse)
    : plugin (pluginToUse), settings (settingsToUse)
{
}

StemRenderer::Result StemRenderer::render (const std::string& input, const std::string& outputFolder,
                                           const std::function<void (double)>& progress)
{
    Result result;
    // Clears the outputs so that a failed result names no stem files.
    auto failWith = [&result] (int code, std::string message)
    {
        result.exitCode = code;
        result.message = std::move (message);
        result.outputs.clear();
        return result;
    };

    std::string error;
    auto decoder = AudioDecoder::open (input, error);
    if (decoder == nullptr)
        return failWith (inputError, error + ": " + input);
    const auto& info = decoder->info();
    const int channels = info.channels;
    const auto sampleRate = static_cast<int> (info.sampleRate);

    if (! makeFolders (outputFolder))
        return failWith (outputError, "cannot create the output folder " + outputFolder + ": " + std::strerror (errno));

    // Members are destroyed in reverse order, so the encoder goes before the temporary whose path
    // it writes to.
    struct Output
    {
        std::string target;
        std::unique_ptr<StemFiles::Temporary> temporary;
        std::unique_ptr<AudioEncoder> encoder;
    };
    const auto format = outputFormat (info, InputFiles::writesFlac (input, settings.format), settings.floatOutput);
    std::unique_ptr<Output> vocals, instrumental;
    // A stem that is not wanted keeps its null pointer, which the later loops over both stems
    // skip.
    for (auto [wanted, output, name] : { std::tuple (settings.writeVocals, &vocals, "vocals"),
                                         std::tuple (settings.writeInstrumental, &instrumental, "instrumental") })
    {
        if (! wanted)
            continue;
        // The slot is filled only at the end of the pass, so a non-null stem has both a valid
        // temporary and an open encoder.
        auto out = std::make_unique<Output>();
        out->target = InputFiles::stemPath (input, outputFolder, name, settings.format);
        out->temporary = std::make_unique<StemFiles::Temporary> (out->target);
        if (! out->temporary->valid())
            return failWith (outputError, "cannot create a temporary for " + out->target + ": " + out->temporary->error());
        out->encoder = AudioEncoder::create (out->temporary->writePath(), format, sampleRate, channels, error);
        if (out->encoder == nullptr)
            return failWith (outputError, "cannot create " + out->target + ": " + error);
        *output = std::move (out);
    }

    const int blockSize = settings.blockSize;
    if (! plugin.prepare (info.sampleRate, blockSize, true))
        return failWith (pluginError, "the plug-in refused a stereo layout");

    // Partiva reports no latency only when it runs as a pass-through because its
    // separation engine could not start; the "stems" would then be the input and silence.
    const auto latency = static_cast<int64_t> (plugin.getLatencySamples());
    if (latency <= 0)
    {
        plugin.release();
        return failWith (pluginError, "the plug-in could not start its separation engine "
                                      "(is libonnxruntime_tessaron.so in its bundle? see its plugin.log)");
    }

    const auto block = static_cast<size_t> (blockSize);
    std::vector<std::vector<float>> fresh (static_cast<size_t> (channels), std::vector<float> (block));
    std::vector<std::vector<float>> vocalRows (fresh), instrumentalRows (fresh);
    // The current block is pushed before older frames are read, so the line must span latency +
    // block frames. With a latency of 1000 and blocks of 512, the block at 2048 pushes up to frame
    // 2559 and reads back to frame 1048, which is 1512 frames.
    DelayLine dry (channels, static_cast<size_t> (latency) + block + 1);
    juce::AudioBuffer<float> buffer (2, blockSize);
    int64_t nonFiniteOutput = 0;

    // The file's own length is known only once its audio ends; the stems end there too.
    int64_t length = -1;
    const auto expected = info.declaredLength > 0 ? info.declaredLength + latency : int64_t { 0 };
    // After the audio ends the loop goes on with silence until the plug-in has given out its
    // delayed tail. With 1000 frames, a latency of 300 and blocks of 512, it runs at 0, 512 and
    // 1024 and keeps 212 + 512 + 276 = 1000 frames.
    for (int64_t position = 0; length < 0 || position < length + latency; position += blockSize)
    {
        int64_t got = 0;
        if (length < 0)
        {
            // For mono both pointers name row 0; the decoder fills one row per file channel.
            float* rows[2] = { fresh[0].data(), fresh[static_cast<size_t> (channels - 1)].data() };
            got = decoder->read (rows, blockSize);
            if (got < 0)
            {
                plugin.release();
                return failWith (inputError, "reading " + input + " failed: " + decoder->error());
            }
            // read() gives fewer frames than asked only at the end of the audio. A file that ends
            // on a block boundary shows it by a read of 0 in the next block.
            if (got < blockSize)
                length = position + got;
            // Only an empty first read gives 0 here; it is reported after the loop.
            if (length == 0)
                break;
            dry.push (fresh, static_cast<size_t> (got));
        }

        // Mono goes to both plug-in channels.
        for (int ch = 0; ch < 2; ++ch)
        {
            // Once the audio has ended got is 0, so the whole block becomes silence. Without the
            // fill, a short last block would replay old samples.
            auto* out = buffer.getWritePointer (ch);
            const auto& source = fresh[static_cast<size_t> (std::min (ch, channels - 1))];
            std::copy_n (source.begin(), got, out);
            std::fill (out + got, out + blockSize, 0.0f);
        }

        plugin.process (buffer);

        // Output frame i belongs to input frame i - latency.
        const auto keepFrom = std::max (position, latency);
        // The first latency frames out of the plug-in precede the input and are dropped. While the
        // length is unknown the whole block counts, as a full block was just read.
        const auto keepTo = length >= 0 ? std::min (position + blockSize, length + latency) : position + blockSize;
        if (keepTo > keepFrom)
        {
            const auto kept = static_cast<size_t> (keepTo - keepFrom);
            const auto offset = static_cast<int> (keepFrom - position);

            // Partiva plays its input, in time, once its model has failed: "vocals" equal to
            // the input bit for bit, over a whole block that is not near silence, can come
            // from nothing else.
            if (kept == block && playsInputThrough (buffer, offset, dry, channels, keepFrom - latency, kept))
            {
                plugin.release();
                char seconds[32];
                std::snprintf (seconds, sizeof (seconds), "%.1f", static_cast<double> (keepFrom - latency) / info.sampleRate);
                return failWith (pluginError, "the plug-in's separation model failed at " + std::string (seconds) + " s of "
                                                  + input + " and it passes the input through from there (its plugin.log names the cause)");
            }
            for (size_t ch = 0; ch < static_cast<size_t> (channels); ++ch)
            {
                const float* left = buffer.getReadPointer (0, offset);
                const float* right = buffer.getReadPointer (1, offset);
                for (size_t i = 0; i < kept; ++i)
                {
                    // A mono stem is the mean of both plug-in channels: outputs 0.2 and 0.4 give a
                    // voice of 0.3, and an input of 0.5 leaves 0.2 for the instrumental.
                    const float voice = channels == 1 ? 0.5f * (left[i] + right[i]) : buffer.getReadPointer (static_cast<int> (ch), offset)[i];
                    const auto rest = static_cast<float> (static_cast<double> (dry.at (ch, keepFrom - latency + static_cast<int64_t> (i)))
                                                          - static_cast<double> (voice));
                    // Both stems are checked, even when only one is written.
                    nonFiniteOutput += std::isfinite (voice) && std::isfinite (rest) ? 0 : 1;
                    vocalRows[ch][i] = voice;
                    instrumentalRows[ch][i] = rest;
                }
            }
            // The decoder hands over finite samples only: NaN or infinity (or an overflow)
            // in a stem is the plug-in's fault, and stems with holes are no result to keep.
            if (nonFiniteOutput > 0)
            {
                plugin.release();
                char seconds[32];
                std::snprintf (seconds, sizeof (seconds), "%.1f", static_cast<double> (keepFrom - latency) / info.sampleRate);
                return failWith (pluginError, "the plug-in gave NaN or infinite stem samples at " + std::string (seconds) + " s of " + input
                                                  + "; no stems written (its plugin.log may name the cause)");
            }

            for (auto [output, rows] : { std::pair (vocals.get(), &vocalRows), std::pair (instrumental.get(), &instrumentalRows) })
            {
                if (output == nullptr)
                    continue;
                const float* pointers[2] = { (*rows)[0].data(), (*rows)[static_cast<size_t> (channels - 1)].data() };
                if (! output->encoder->write (pointers, static_cast<int64_t> (kept)))
                {
                    plugin.release();
                    return failWith (outputError, "writing " + output->target + " failed: " + output->encoder->error());
                }
            }
        }

        // Every block, also when the length is unknown: the caller watches for a stalled plug-in.
        if (progress)
            progress (expected > 0 ? std::min (0.999, static_cast<double> (position + blockSize) / static_cast<double> (expected)) : 0.0);
    }

    plugin.release();

    // An input without a single frame is an error, not a pair of empty stems. The damage report,
    // if there is one, gives the better reason.
    if (length == 0)
        return failWith (inputError, (decoder->damageReport().empty() ? "the file holds no audio: " : decoder->damageReport() + ": ") + input);

    // All encoders finish before anything is renamed, so a failure in the second one leaves the
    // first stem uncommitted too.
    std::vector<StemFiles::Temporary*> finished;
    for (auto* output : { vocals.get(), instrumental.get() })
    {
        if (output == nullptr)
            continue;
        if (! output->encoder->finish())
            return failWith (outputError, "writing " + output->target + " failed: " + output->encoder->error());
        finished.push_back (output->temporary.get());
    }
    if (! StemFiles::commit (finished, error))
        return failWith (outputError, error);

    // Outputs are listed only after the commit, so the result names files that are in place.
    for (auto* output : { vocals.get(), instrumental.get() })
    {
        if (output == nullptr)
            continue;
        result.outputs.push_back (output->target);
        if (const auto clipped = output->encoder->clippedSamples(); clipped > 0)
            result.warnings.push_back (nameOf (output->target) + ": " + std::to_string (clipped)
                                       + " sample(s) above full scale were clipped to " + std::to_string (format.bits)
                                       + "-bit (peak " + decibels (output->encoder->peak()) + "); --float keeps them");
    }

    // Damage does not undo the stems: they stay listed, and the exit code tells the caller that
    // the input was incomplete or faulty.
    if (const auto damage = decoder->damageReport(); ! damage.empty())
    {
        result.warnings.push_back (damage);
        result.exitCode = damagedInput;
    }
    // The loop stops at 0.999, so 1.0 is reported only once the stems are in place.
    if (progress)
        progress (1.0);
    return result;
}
