/*
 * Runs an audio file block by block through a hosted plug-in and writes what comes back as the
 * vocal stem, and the input minus that as the instrumental stem. The input is opened and checked
 * first, then one writer is made per wanted stem, and last the plug-in is prepared, so a bad input
 * or folder is reported before any processing. In the loop, the first latency samples of output
 * are dropped, and as many extra samples are fed in at the end to bring the last ones out. The
 * stem files get their final names after the whole loop has succeeded; until then each exists as a
 * temporary that is deleted with its writer.
 */
#include "StemRenderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
// A stem written under a hidden temporary name and renamed only once complete,
// so that an interrupted or failed run never leaves a file that looks finished.
class StemWriter
{
public:
    // Errors are kept in a member instead of being thrown: after construction the caller must
    // check isOpen(), because write() and commit() use the writer without testing it.
    StemWriter (const juce::File& target, double sampleRate, int bitsPerSample)
        : temporary (target, juce::TemporaryFile::useHiddenFile)
    {
        auto fileStream = std::make_unique<juce::FileOutputStream> (temporary.getFile());
        if (fileStream->failedToOpen())
        {
            error = fileStream->getStatus().getErrorMessage();
            return;
        }

        // A second, non-owning pointer to the stream, kept because the writer's own result does
        // not carry the stream's error text.
        stream = fileStream.get();
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (fileStream.get(), sampleRate, 2, bitsPerSample, {}, 0));
        if (writer == nullptr)
        {
            // On this path the local unique_ptr still owns the stream and deletes it on return, so
            // the raw pointer must not outlive it.
            stream = nullptr;
            error = "cannot write " + juce::String (bitsPerSample) + "-bit WAV";
            return;
        }
        fileStream.release(); // the writer owns it now
    }

    bool isOpen() const { return writer != nullptr; }
    juce::String getError() const { return error; }

    bool write (const juce::AudioBuffer<float>& block, int numSamples)
    {
        // The stream is checked as well as the writer: output is buffered, so a disk error may
        // show up in its status later than the write that caused it.
        if (! writer->writeFromAudioSampleBuffer (block, 0, numSamples) || stream->getStatus().failed())
            return fail();
        samplesWritten += numSamples;
        return true;
    }

    // Flushes, checks that every byte reached the disk, and renames into place.
    bool commit()
    {
        // Has to be read before the writer is destroyed below. For 24 bits, 24 / 8 * 2 gives 6
        // bytes for each stereo frame.
        const auto bytesPerFrame = static_cast<juce::int64> (writer->getBitsPerSample() / 8 * 2);
        writer->flush();
        stream->flush();
        if (stream->getStatus().failed())
            return fail();

        // Destroying the writer deletes the stream it owns and so closes the file, which must
        // happen before the size is measured and the file renamed. The raw pointer would dangle
        // from here on, and fail() reads it, so it is cleared.
        writer.reset();
        stream = nullptr;

        // The samples alone set the minimum, and the WAV header comes on top. 1,000 frames at 24
        // bits need at least 6,000 bytes; a smaller file has lost data even if no stream error was
        // seen.
        if (temporary.getFile().getSize() < samplesWritten * bytesPerFrame)
            return fail();

        if (! temporary.overwriteTargetFileWithTemporary())
        {
            error = "cannot rename the finished file to " + temporary.getTargetFile().getFullPathName();
            return false;
        }
        return true;
    }

private:
    bool fail()
    {
        // Keeps the first error, which is nearest to the cause, and returns false so that callers
        // can write "return fail()".
        if (error.isEmpty())
        {
            const auto status = stream != nullptr ? stream->getStatus().getErrorMessage() : juce::String();
            error = "writing " + temporary.getTargetFile().getFullPathName() + " failed"
                  + (status.isNotEmpty() ? ": " + status : juce::String (" (disk full?)"));
        }
        return false;
    }

    // Must stay declared before the writer: members are destroyed in reverse order, so the file is
    // closed before it is deleted.
    juce::TemporaryFile temporary; // deletes the partial file unless committed
    juce::FileOutputStream* stream = nullptr;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::int64 samplesWritten = 0;
    juce::String error;
};

// Keeps the input's width where it is one of the listed ones, and uses 24 otherwise, so a 20-bit
// input gives a 24-bit stem. A request for float wins over the input's width.
int outputBitDepth (int inputBits, bool floatOutput)
{
    if (floatOutput)
        return 32;
    switch (inputBits)
    {
        case 8: case 16: case 24: case 32: return inputBits;
        default: return 24;
    }
}
} // namespace

StemRenderer::StemRenderer (HostedPlugin& pluginToUse, Settings settingsToUse)
    : plugin (pluginToUse), settings (settingsToUse)
{
}

// Builds "song.vocals.wav" from "song.aiff". render() calls it both to open a stem and to list it
// in the result, so it must depend on its arguments alone.
juce::File StemRenderer::stemFile (const juce::File& input, const juce::File& folder, const juce::String& stem)
{
    return folder.getChildFile (input.getFileNameWithoutExtension() + "." + stem + ".wav");
}

StemRenderer::Result StemRenderer::render (const juce::File& input, const juce::File& outputFolder,
                                           const std::function<void (double)>& progress)
{
    Result result;
    // Clears the outputs so that a failed result lists no files, and returns a copy of the result,
    // which lets each check end in one return statement.
    auto failWith = [&result] (int code, juce::String message)
    {
        result.exitCode = code;
        result.message = std::move (message);
        result.outputs.clear();
        return result;
    };

    if (! input.existsAsFile())
        return failWith (inputError, "input file not found: " + input.getFullPathName());

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input));
    if (reader == nullptr)
        return failWith (inputError, "unreadable audio format (WAV or AIFF expected): " + input.getFullPathName());
    if (reader->numChannels < 1 || reader->numChannels > 2)
        return failWith (inputError, "only mono or stereo input is supported, " + input.getFileName()
                                         + " has " + juce::String (reader->numChannels) + " channels");
    if (reader->sampleRate < 8000.0 || reader->sampleRate > 384000.0)
        return failWith (inputError, "unsupported sample rate " + juce::String (reader->sampleRate) + " Hz");

    if (! outputFolder.isDirectory() && ! outputFolder.createDirectory().wasOk())
        return failWith (outputError, "cannot create the output folder " + outputFolder.getFullPathName());

    const double sampleRate = reader->sampleRate;
    const int bits = outputBitDepth (static_cast<int> (reader->bitsPerSample), settings.floatOutput);

    std::unique_ptr<StemWriter> vocals, instrumental;
    // The tuples carry pointers to the two unique_ptrs so that the loop can fill them. A stem that
    // is not wanted stays null, and the code below takes null to mean "skip this stem".
    for (auto [wanted, writer, name] : { std::tuple (settings.writeVocals, &vocals, "vocals"),
                                         std::tuple (settings.writeInstrumental, &instrumental, "instrumental") })
    {
        if (! wanted)
            continue;
        *writer = std::make_unique<StemWriter> (stemFile (input, outputFolder, name), sampleRate, bits);
        if (! (*writer)->isOpen())
            return failWith (outputError, "cannot create " + stemFile (input, outputFolder, name).getFullPathName()
                                              + ": " + (*writer)->getError());
    }

    const int blockSize = settings.blockSize;
    // Comes before the latency is asked for, as a plug-in may settle its latency only once it
    // knows the sample rate and block size.
    if (! plugin.prepare (sampleRate, blockSize, true))
        return failWith (pluginError, "the plug-in refused a stereo layout");

    // Partiva reports no latency only when it runs as a pass-through because its
    // separation engine could not start; the "stems" would then be the input and silence.
    const auto latency = static_cast<juce::int64> (plugin.getLatencySamples());
    if (latency <= 0)
    {
        plugin.release();
        return failWith (pluginError, "the plug-in could not start its separation engine "
                                      "(is libonnxruntime_tessaron.so in its bundle? see its plugin.log)");
    }
    // With length 1,000, latency 300 and blocks of 512, total is 1,300 and the blocks hold 512,
    // 512 and 276 samples. They keep 212, 512 and 276 of them, which adds up to 1,000 again.
    const auto length = reader->lengthInSamples;
    const auto total = length + latency; // the tail of silence pushes the last input out

    juce::AudioBuffer<float> block (2, blockSize), dry (2, blockSize), stem (2, blockSize);
    for (juce::int64 position = 0; position < total; position += blockSize)
    {
        const int n = static_cast<int> (std::min<juce::int64> (blockSize, total - position));

        // Reading beyond the end yields silence; mono is duplicated to both channels.
        block.setSize (2, n, false, false, true);
        if (! reader->read (&block, 0, n, position, true, true))
            return failWith (inputError, "reading " + input.getFullPathName() + " failed");

        // Works in place: the block now holds the vocals and the input samples are gone, which is
        // why the instrumental reads them from the file again.
        plugin.process (block);

        // Output sample i belongs to input sample i - latency.
        const auto firstKept = std::max (position, latency);
        // Zero or negative while the whole block lies within the latency: at position 0 with n =
        // 512 and latency 2,000 it is -1,488, and nothing is written.
        const int kept = static_cast<int> (position + n - firstKept);
        if (kept > 0)
        {
            const int offset = static_cast<int> (firstKept - position);
            // The last argument avoids reallocation: kept is at most blockSize, so the memory from
            // before the loop is reused.
            stem.setSize (2, kept, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                stem.copyFrom (ch, 0, block, ch, offset, kept);

            if (vocals != nullptr && ! vocals->write (stem, kept))
                return failWith (outputError, vocals->getError());

            if (instrumental != nullptr)
            {
                dry.setSize (2, kept, false, false, true);
                // Reads the input that matches the kept output. At position 512 with latency 300
                // this starts at sample 212, just after the 212 samples the first block kept.
                if (! reader->read (&dry, 0, kept, firstKept - latency, true, true))
                    return failWith (inputError, "reading " + input.getFullPathName() + " failed");
                // Subtracts the vocals from the input, so the two stems add up to the input again,
                // apart from rounding to the output width.
                for (int ch = 0; ch < 2; ++ch)
                    dry.addFrom (ch, 0, stem, ch, 0, kept, -1.0f);
                if (! instrumental->write (dry, kept))
                    return failWith (outputError, instrumental->getError());
            }
        }

        // position + n equals total in the last block, so the final call reports exactly 1.
        if (progress)
            progress (static_cast<double> (position + n) / static_cast<double> (std::max<juce::int64> (total, 1)));
    }

    plugin.release();

    // Reached once every block of both stems is written, so an error in the loop leaves no stem
    // under its final name. Unwanted stems are null and skipped.
    for (auto [writer, name] : { std::pair (vocals.get(), "vocals"), std::pair (instrumental.get(), "instrumental") })
    {
        if (writer == nullptr)
            continue;
        if (! writer->commit())
            return failWith (outputError, writer->getError());
        result.outputs.add (stemFile (input, outputFolder, name));
    }
    return result;
}
