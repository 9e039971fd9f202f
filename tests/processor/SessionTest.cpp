// The processor driven as a host drives it in a session: bypass on and off mid-stream,
// stop (reset) and restart, stem switches every few blocks, and a model that fails
// mid-stream. Every output sample must be one of what the user may hear:
// - the input as it arrives, while priming;
// - the vocal or instrumental stem, in time (as a processor that saw only the input
//   since the last reset gives it);
// - a fade between the two stems, with weights that add up to 1;
// - the dry input delayed by the reported latency (bypass, failed model), silent before
//   the last reset.
// Rendered offline, so that the engine's timing cannot change the result.

#include "LogCapture.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace
{
constexpr float gain = 0.25f;   // the test model's vocals: a quarter of the mixture

// Tones below 4 kHz with a slow swell, different per channel, and never silent for long.
StereoBuffer makeMusic (size_t numSamples, double sampleRate)
{
    StereoBuffer s;
    s.left.resize (numSamples);
    s.right.resize (numSamples);
    for (size_t i = 0; i < numSamples; ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        const double swell = 0.6 + 0.4 * std::sin (2.0 * M_PI * 0.37 * t);
        s.left[i] = static_cast<float> (swell * (0.2 * std::sin (2.0 * M_PI * 220.0 * t) + 0.1 * std::sin (2.0 * M_PI * 1710.0 * t)));
        s.right[i] = static_cast<float> (swell * (0.2 * std::sin (2.0 * M_PI * 330.0 * t) + 0.1 * std::sin (2.0 * M_PI * 2950.0 * t)));
    }
    return s;
}

EngineSource scalingSource (int failingRun = 0)
{
    return sourceWith ([failingRun]() -> std::shared_ptr<IInference>
    {
        if (failingRun > 0)
            return std::make_shared<FailingLaterInference> (failingRun, gain);
        return std::make_shared<ScalingInference> (gain);
    });
}

// What the host does before a block.
struct Events
{
    std::optional<bool> bypass;
    std::optional<bool> vocals;
    bool reset = false;
};

struct Session
{
    double rate = 44100.0;
    int blockSize = 512;
    size_t length = 0;
    std::map<size_t, Events> before;   // by block index
    int failingRun = 0;
};

struct Played
{
    StereoBuffer output;
    std::vector<size_t> resets;       // sample positions
    std::vector<bool> bypassed;       // per sample
    size_t latency = 0;
};

Played play (const Session& session, const StereoBuffer& input)
{
    AudioPluginAudioProcessor processor (scalingSource (session.failingRun));
    processor.setNonRealtime (true);
    processor.prepareToPlay (session.rate, session.blockSize);

    Played played;
    played.latency = static_cast<size_t> (processor.getLatencySamples());
    played.output.left.resize (session.length);
    played.output.right.resize (session.length);
    played.bypassed.resize (session.length);

    juce::AudioBuffer<float> buffer (2, session.blockSize);
    juce::MidiBuffer midi;
    bool bypass = false;
    size_t block = 0;
    for (size_t position = 0; position < session.length; position += static_cast<size_t> (session.blockSize), ++block)
    {
        if (const auto e = session.before.find (block); e != session.before.end())
        {
            if (e->second.reset)
            {
                processor.reset();
                played.resets.push_back (position);
            }
            if (e->second.bypass)
                bypass = *e->second.bypass;
            if (e->second.vocals)
                processor.setVocalsSelected (*e->second.vocals);
        }
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (session.blockSize), session.length - position));
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, input.left.data() + position, n);
        buffer.copyFrom (1, 0, input.right.data() + position, n);
        if (bypass)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, played.output.left.data() + position);
        std::copy_n (buffer.getReadPointer (1), n, played.output.right.data() + position);
        std::fill_n (played.bypassed.begin() + static_cast<std::ptrdiff_t> (position), n, bypass);
    }
    return played;
}

// One stem of an undisturbed processor fed input[from, to), at positions from..to.
StereoBuffer reference (const Session& session, const StereoBuffer& input, size_t from, size_t to, bool vocals)
{
    AudioPluginAudioProcessor processor (scalingSource());
    processor.setNonRealtime (true);
    processor.prepareToPlay (session.rate, 1024);
    processor.setVocalsSelected (vocals);
    StereoBuffer part, out, full;
    part.left.assign (input.left.begin() + static_cast<std::ptrdiff_t> (from), input.left.begin() + static_cast<std::ptrdiff_t> (to));
    part.right.assign (input.right.begin() + static_cast<std::ptrdiff_t> (from), input.right.begin() + static_cast<std::ptrdiff_t> (to));
    driveProcessor (processor, part, out, 0, part.size(), { 1024 });
    full.left.assign (input.size(), 0.0f);
    full.right.assign (input.size(), 0.0f);
    std::copy (out.left.begin(), out.left.end(), full.left.begin() + static_cast<std::ptrdiff_t> (from));
    std::copy (out.right.begin(), out.right.end(), full.right.begin() + static_cast<std::ptrdiff_t> (from));
    return full;
}

enum class Heard { priming, vocals, instrumental, fade, dry, either, wrong };

struct Verdict
{
    std::map<Heard, size_t> counts;
    size_t firstWrong = SIZE_MAX;
    size_t directSwitches = 0;   // a vocal sample right beside an instrumental one
    size_t firstDry = SIZE_MAX;
    size_t stemAfterDry = 0;     // stems heard again after the failed model's pass-through began
};

Verdict judge (const Session& session, const StereoBuffer& input, const Played& played)
{
    // The stream restarts at every reset: its stems are a fresh processor's.
    std::vector<size_t> starts { 0 };
    starts.insert (starts.end(), played.resets.begin(), played.resets.end());
    StereoBuffer vocals, instrumental;
    vocals.left.assign (input.size(), 0.0f);
    vocals.right = instrumental.left = instrumental.right = vocals.left;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        const size_t from = starts[k], to = k + 1 < starts.size() ? starts[k + 1] : session.length;
        const auto v = reference (session, input, from, to, true);
        const auto i = reference (session, input, from, to, false);
        std::copy (v.left.begin() + static_cast<std::ptrdiff_t> (from), v.left.begin() + static_cast<std::ptrdiff_t> (to), vocals.left.begin() + static_cast<std::ptrdiff_t> (from));
        std::copy (v.right.begin() + static_cast<std::ptrdiff_t> (from), v.right.begin() + static_cast<std::ptrdiff_t> (to), vocals.right.begin() + static_cast<std::ptrdiff_t> (from));
        std::copy (i.left.begin() + static_cast<std::ptrdiff_t> (from), i.left.begin() + static_cast<std::ptrdiff_t> (to), instrumental.left.begin() + static_cast<std::ptrdiff_t> (from));
        std::copy (i.right.begin() + static_cast<std::ptrdiff_t> (from), i.right.begin() + static_cast<std::ptrdiff_t> (to), instrumental.right.begin() + static_cast<std::ptrdiff_t> (from));
    }

    constexpr float tolerance = 1.0e-6f;
    const auto near = [] (float a, float b) { return std::abs (a - b) <= tolerance; };
    const size_t latency = played.latency;

    Verdict verdict;
    Heard previousStem = Heard::either;
    size_t start = 0;
    for (size_t t = 0; t < session.length; ++t)
    {
        while (start + 1 < starts.size() && starts[start + 1] <= t)
            ++start;
        const size_t streamStart = starts[start];
        const float outL = played.output.left[t], outR = played.output.right[t];
        const bool delayedValid = t >= streamStart + latency;
        const float dryL = delayedValid ? input.left[t - latency] : 0.0f;
        const float dryR = delayedValid ? input.right[t - latency] : 0.0f;

        Heard heard = Heard::wrong;
        if (played.bypassed[t])
        {
            heard = near (outL, dryL) && near (outR, dryR) ? Heard::dry : Heard::wrong;
        }
        else if (! delayedValid)
        {
            heard = outL == input.left[t] && outR == input.right[t] ? Heard::priming : Heard::wrong;
        }
        else
        {
            const float vL = vocals.left[t], vR = vocals.right[t], iL = instrumental.left[t], iR = instrumental.right[t];
            const bool isVocals = near (outL, vL) && near (outR, vR);
            const bool isInstrumental = near (outL, iL) && near (outR, iR);
            if (isVocals && isInstrumental)
                heard = Heard::either;
            else if (isVocals)
                heard = Heard::vocals;
            else if (isInstrumental)
                heard = Heard::instrumental;
            else if (session.failingRun > 0 && outL == dryL && outR == dryR)
                heard = Heard::dry;
            else
            {
                // out = w * vocals + (1 - w) * instrumental, one w for both channels.
                const bool useLeft = std::abs (vL - iL) >= std::abs (vR - iR);
                const float w = useLeft ? (outL - iL) / (vL - iL) : (outR - iR) / (vR - iR);
                const bool fits = w > -1.0e-3f && w < 1.001f && near (outL, w * vL + (1 - w) * iL) && near (outR, w * vR + (1 - w) * iR);
                heard = fits ? Heard::fade : Heard::wrong;
            }
        }

        ++verdict.counts[heard];
        if (heard == Heard::wrong)
            verdict.firstWrong = std::min (verdict.firstWrong, t);
        if (heard == Heard::dry && ! played.bypassed[t])
            verdict.firstDry = std::min (verdict.firstDry, t);
        if ((heard == Heard::vocals || heard == Heard::instrumental) && t > verdict.firstDry)
            ++verdict.stemAfterDry;
        if ((heard == Heard::vocals && previousStem == Heard::instrumental) || (heard == Heard::instrumental && previousStem == Heard::vocals))
            ++verdict.directSwitches;
        if (heard != Heard::either)
            previousStem = heard;
    }
    return verdict;
}

std::string describe (const Verdict& v)
{
    static const char* names[] = { "priming", "vocals", "instrumental", "fade", "dry", "either", "wrong" };
    std::string text;
    for (const auto& [heard, count] : v.counts)
        text += std::string (names[static_cast<int> (heard)]) + "=" + std::to_string (count) + " ";
    if (v.firstWrong != SIZE_MAX)
        text += "first wrong at " + std::to_string (v.firstWrong);
    return text;
}

// Block indices for events at times (seconds after the first latency has passed).
size_t blockAt (const Session& s, size_t latency, double seconds)
{
    return (latency + static_cast<size_t> (seconds * s.rate)) / static_cast<size_t> (s.blockSize);
}
} // namespace

// Bypass, reset and stem switches, at two rates and three block sizes.
TEST (SessionProcessor, BypassResetAndSwitchesKeepEverySampleInTime)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 44100.0, 32 }, Case { 44100.0, 4096 }, Case { 48000.0, 441 }, Case { 48000.0, 4096 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.blockSize) + "-sample blocks");
        Session s;
        s.rate = c.rate;
        s.blockSize = c.blockSize;
        const auto latency = static_cast<size_t> (std::llround (265216.0 * c.rate / 44100.0));
        s.length = 2 * latency + static_cast<size_t> (6.0 * c.rate);

        // Switches every few blocks (at least every 0.1 s), then a bypass, then a stop.
        const size_t every = std::max<size_t> (3, static_cast<size_t> (0.1 * c.rate) / static_cast<size_t> (c.blockSize));
        bool vocals = true;
        for (size_t b = blockAt (s, latency, 0.2); b < blockAt (s, latency, 1.5); b += every)
            s.before[b].vocals = vocals = ! vocals;
        s.before[blockAt (s, latency, 2.0)].bypass = true;
        s.before[blockAt (s, latency, 3.0)].bypass = false;
        s.before[blockAt (s, latency, 3.5)].reset = true;
        s.before[blockAt (s, latency, 3.5) + 5].vocals = false;
        // Bypassed over the end of the second priming.
        s.before[blockAt (s, latency, 5.0)].bypass = true;
        s.before[blockAt (s, 2 * latency, 4.0)].bypass = false;

        const auto input = makeMusic (s.length, c.rate);
        const auto played = play (s, input);
        ASSERT_EQ (played.latency, latency);
        const auto verdict = judge (s, input, played);
        EXPECT_EQ (verdict.counts.count (Heard::wrong), 0u) << describe (verdict);
        EXPECT_EQ (verdict.directSwitches, 0u) << describe (verdict);
        EXPECT_GT (verdict.counts.count (Heard::fade) ? verdict.counts.at (Heard::fade) : 0u, 0u) << describe (verdict);
        EXPECT_GT (verdict.counts.count (Heard::dry) ? verdict.counts.at (Heard::dry) : 0u, 0u) << describe (verdict);
    }
}

// A switch fades over 10 ms: the vocal weight moves by the same step every sample, and
// the stems' sum stays the input throughout.
TEST (SessionProcessor, StemSwitchFadesOverTenMilliseconds)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        Session s;
        s.rate = rate;
        s.blockSize = 256;
        const auto latency = static_cast<size_t> (std::llround (265216.0 * rate / 44100.0));
        s.length = latency + static_cast<size_t> (1.0 * rate);
        s.before[blockAt (s, latency, 0.5)].vocals = false;
        const auto input = makeMusic (s.length, rate);
        const auto played = play (s, input);
        const auto verdict = judge (s, input, played);
        EXPECT_EQ (verdict.counts.count (Heard::wrong), 0u) << describe (verdict);
        EXPECT_EQ (verdict.directSwitches, 0u);
        const size_t fade = verdict.counts.count (Heard::fade) ? verdict.counts.at (Heard::fade) : 0;
        const auto expected = static_cast<size_t> (std::llround (0.01 * rate));
        EXPECT_GE (fade + 2, expected) << rate;   // a sample or two at either end may match a stem
        EXPECT_LE (fade, expected) << rate;
    }
}

// A model that fails on its n-th run: the stems it made are played, then the input in
// time, never silence; one error names the cause.
TEST (SessionProcessor, AFailedModelPassesTheInputThroughInTime)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 44100.0, 32 }, Case { 48000.0, 4096 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.blockSize) + "-sample blocks");
        auto& log = LogCapture::start();
        log.clear();
        Session s;
        s.rate = c.rate;
        s.blockSize = c.blockSize;
        s.failingRun = 4;
        const auto latency = static_cast<size_t> (std::llround (265216.0 * c.rate / 44100.0));
        s.length = latency + static_cast<size_t> (8.0 * c.rate);
        s.before[blockAt (s, latency, 1.0)].vocals = false;
        const auto input = makeMusic (s.length, c.rate);
        const auto played = play (s, input);
        const auto verdict = judge (s, input, played);

        EXPECT_EQ (verdict.counts.count (Heard::wrong), 0u) << describe (verdict);
        ASSERT_NE (verdict.firstDry, SIZE_MAX) << describe (verdict);
        EXPECT_GT (verdict.firstDry, latency + static_cast<size_t> (2.0 * c.rate)) << "the stems made before the failure were not played";
        EXPECT_EQ (verdict.stemAfterDry, 0u);
        for (size_t t = verdict.firstDry; t < s.length; ++t)
            ASSERT_FALSE (played.output.left[t] == 0.0f && input.left[t - latency] != 0.0f) << "silence at " << t;

        const auto errors = log.messages (plog::error);
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_NE (errors[0].find ("model backend gave up"), std::string::npos) << errors[0];
    }
}

// A reset drops everything: a burst of loud input just before it is never heard after
// it, in the stems or in a bypass.
TEST (SessionProcessor, NothingFromBeforeAResetIsHeardAfterIt)
{
    for (const bool bypassAfter : { false, true })
    {
        Session s;
        s.blockSize = 512;
        const size_t latency = 265216;
        s.length = 3 * latency;
        auto input = makeMusic (s.length, s.rate);
        const size_t resetBlock = (latency + 44100) / 512;
        // Loud noise right before the reset, silence after it.
        const auto noise = makeNoise (latency, 7, 0.9f);
        for (size_t t = 0; t < s.length; ++t)
        {
            const bool beforeReset = t < resetBlock * 512;
            const bool loud = beforeReset && t + latency >= resetBlock * 512;
            input.left[t] = loud ? noise.left[t % latency] : (beforeReset ? input.left[t] : 0.0f);
            input.right[t] = loud ? noise.right[t % latency] : (beforeReset ? input.right[t] : 0.0f);
        }
        s.before[resetBlock].reset = true;
        if (bypassAfter)
            s.before[resetBlock].bypass = true;
        const auto played = play (s, input);
        float loudest = 0.0f;
        for (size_t t = resetBlock * 512; t < s.length; ++t)
            loudest = std::max ({ loudest, std::abs (played.output.left[t]), std::abs (played.output.right[t]) });
        EXPECT_EQ (loudest, 0.0f) << (bypassAfter ? "bypassed" : "stems");
    }
}
