// The processor driven as a host drives it in a session: bypass on and off mid-stream,
// stop (reset) and restart, stem switches every few blocks, and a model that fails
// mid-stream. Every output sample must be one of what the user may hear:
// - the input as it arrives, while priming;
// - the vocal or instrumental stem, in time (as a processor that saw only the input
//   since the last reset gives it);
// - a fade between the two stems, with weights that add up to 1;
// - the dry input delayed by the reported latency (bypass, failed model), silent before
//   the last reset;
// - a fade between the dry input and one of the above, with weights that add up to 1,
//   the dry input's weight moving by at most one fade step per sample.
// Rendered offline, so that the engine's timing cannot change the result.

#include "LogCapture.h"
#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <map>
#include <optional>
#include <set>

namespace
{
// The vocals: the model input scaled by a gain that grows along its last axis, so that
// the tones of the test music get different gains and the stems are never proportional
// to the dry input (a fade between two of them then names its ends). From run number
// failingRun on (from 1; 0: never) every run throws.
class TiltedInference : public IInference
{
public:
    explicit TiltedInference (int failingRun = 0) : failAt (failingRun) {}

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        if (failAt > 0 && calls.fetch_add (1) + 1 >= failAt)
            throw std::runtime_error ("model backend gave up");
        const auto n = static_cast<size_t> (dims[0] * dims[1] * dims[2] * dims[3]);
        const auto inner = static_cast<size_t> (dims[3]);
        for (size_t k = 0; k < n; ++k)
            output[k] = input[k] * (0.1f + 0.8f * static_cast<float> (std::min<size_t> (k % inner, inner / 8)) / static_cast<float> (inner / 8));
        return true;
    }

private:
    std::atomic<int> calls { 0 };
    int failAt;
};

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

EngineSource tiltedSource (int failingRun = 0)
{
    return sourceWith ([failingRun]() -> std::shared_ptr<IInference> { return std::make_shared<TiltedInference> (failingRun); });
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
    std::vector<bool> vocals;         // per sample: the stem selected
    size_t latency = 0;
};

Played play (const Session& session, const StereoBuffer& input)
{
    AudioPluginAudioProcessor processor (tiltedSource (session.failingRun));
    processor.setNonRealtime (true);
    processor.prepareToPlay (session.rate, session.blockSize);

    Played played;
    played.latency = static_cast<size_t> (processor.getLatencySamples());
    played.output.left.resize (session.length);
    played.output.right.resize (session.length);
    played.bypassed.resize (session.length);
    played.vocals.resize (session.length);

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
            {
                bypass = *e->second.bypass;
            }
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
        std::fill_n (played.vocals.begin() + static_cast<std::ptrdiff_t> (position), n, processor.getVocalsSelected());
    }
    return played;
}

// One stem of an undisturbed processor fed input[from, to), at positions from..to.
StereoBuffer reference (const Session& session, const StereoBuffer& input, size_t from, size_t to, bool vocals)
{
    AudioPluginAudioProcessor processor (tiltedSource());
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

enum class Heard { priming, vocals, instrumental, fade, dry, dryFade, either, wrong };

struct Verdict
{
    std::map<Heard, size_t> counts;
    size_t firstWrong = SIZE_MAX;
    size_t directSwitches = 0;   // a vocal sample right beside an instrumental one
    size_t directDrySteps = 0;   // the dry input right beside a stem or the priming input
    size_t firstDry = SIZE_MAX;  // first sample of the dry input heard without a bypass
    size_t stemAfterDry = 0;     // stems heard again after the failed model's pass-through began
    // The dry input's weight moved by more than one fade step from one sample to the next.
    size_t weightJumps = 0;
    size_t firstJump = SIZE_MAX;
    size_t failureSteps = 0;   // steps to the dry input where the failed model's stems ran out
    // Samples a fade's length or more after the last bypass change not yet at its target.
    size_t unsettled = 0;
    size_t firstUnsettled = SIZE_MAX;
    // Runs of samples with the dry input's weight strictly between 0 and 1.
    struct Run { size_t start, length; };
    std::vector<Run> dryFades;
};

size_t fadeLength (double rate)
{
    return static_cast<size_t> (std::llround (AudioPluginAudioProcessor::stemFadeSeconds * rate));
}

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
    const size_t fade = fadeLength (session.rate);
    const double step = 1.0 / static_cast<double> (fade);

    // out = (1 - w) * a + w * b with one w for both channels: w, or nothing.
    const auto mixWeight = [&] (float outL, float outR, float aL, float aR, float bL, float bR) -> std::optional<float>
    {
        const bool useLeft = std::abs (bL - aL) >= std::abs (bR - aR);
        const float span = useLeft ? bL - aL : bR - aR;
        if (std::abs (span) < 1.0e-4f)
            return std::nullopt;
        const float w = (useLeft ? outL - aL : outR - aR) / span;
        const bool fits = w > -1.0e-3f && w < 1.001f && near (outL, (1 - w) * aL + w * bL) && near (outR, (1 - w) * aR + w * bR);
        return fits ? std::optional<float> (std::clamp (w, 0.0f, 1.0f)) : std::nullopt;
    };

    Verdict verdict;
    Heard previousStem = Heard::either;
    Heard previous = Heard::either;
    std::optional<float> previousWeight;
    size_t previousWeightAt = 0;
    size_t lastSwitch = SIZE_MAX;   // last stem switch
    size_t start = 0;
    size_t lastChange = 0;   // last bypass change, reset or the start: where the weight last moved off its target
    bool changeSnaps = true; // a reset or the start: the weight starts at its target
    size_t runStart = SIZE_MAX;
    for (size_t t = 0; t < session.length; ++t)
    {
        while (start + 1 < starts.size() && starts[start + 1] <= t)
            ++start;
        const size_t streamStart = starts[start];
        const bool atReset = t == streamStart;
        if (atReset)
        {
            lastChange = t;
            changeSnaps = true;
            previousWeight.reset();
            previous = Heard::either;
        }
        else if (played.bypassed[t] != played.bypassed[t - 1])
        {
            lastChange = t;
            changeSnaps = false;
        }
        if (t > 0 && played.vocals[t] != played.vocals[t - 1])
            lastSwitch = t;
        const bool settled = changeSnaps || t - lastChange >= fade;

        const float outL = played.output.left[t], outR = played.output.right[t];
        const bool delayedValid = t >= streamStart + latency;
        const float dryL = delayedValid ? input.left[t - latency] : 0.0f;
        const float dryR = delayedValid ? input.right[t - latency] : 0.0f;
        const float vL = vocals.left[t], vR = vocals.right[t], iL = instrumental.left[t], iR = instrumental.right[t];

        const bool isDry = near (outL, dryL) && near (outR, dryR);
        const bool isVocals = delayedValid && near (outL, vL) && near (outR, vR);
        const bool isInstrumental = delayedValid && near (outL, iL) && near (outR, iR);
        const bool isPriming = ! delayedValid && outL == input.left[t] && outR == input.right[t];

        // Where the music crosses zero every signal is tiny and a fade's weight cannot be told.
        const auto magnitude = [] (std::initializer_list<float> values)
        { float m = 0.0f; for (const float v : values) m = std::max (m, std::abs (v)); return m; };
        const bool quiet = magnitude ({ outL, outR, dryL, dryR }) < 1.0e-4f
                        && (delayedValid ? magnitude ({ vL, vR, iL, iR }) : magnitude ({ input.left[t], input.right[t] })) < 1.0e-4f;

        Heard heard = Heard::wrong;
        std::optional<float> weight;   // of the dry input; nothing where the signals coincide
        if (quiet || ((isVocals || isInstrumental || isPriming) && isDry))
            heard = Heard::either;
        else if (isVocals && isInstrumental)
            heard = Heard::either, weight = 0.0f;
        else if (isVocals)
            heard = Heard::vocals, weight = 0.0f;
        else if (isInstrumental)
            heard = Heard::instrumental, weight = 0.0f;
        else if (isPriming)
            heard = Heard::priming, weight = 0.0f;
        else if (isDry)
            heard = Heard::dry, weight = 1.0f;
        else
        {
            // A fade between the stems, or between the dry input and a stem or the
            // priming input. Where the signals happen to line up so that more than one
            // fits, the one whose dry weight is nearest the last one's.
            // Each kind only within a fade's length of what starts it (any time once the
            // model may have failed); where the music makes more than one fit, the one
            // whose dry weight is nearest the last one's.
            const bool stemFadePossible = t >= lastSwitch && t - lastSwitch < fade + 1;
            const bool dryFadePossible = ! settled || session.failingRun > 0;
            std::vector<std::pair<Heard, float>> fits;
            if (delayedValid && stemFadePossible && mixWeight (outL, outR, iL, iR, vL, vR))
                fits.push_back ({ Heard::fade, 0.0f });
            const float pL = input.left[t], pR = input.right[t];
            // From the stem selected (either, shortly after a switch) or the priming input.
            std::vector<std::pair<float, float>> from;
            if (! delayedValid)
                from.push_back ({ pL, pR });
            if (delayedValid && (stemFadePossible || played.vocals[t]))
                from.push_back ({ vL, vR });
            if (delayedValid && (stemFadePossible || ! played.vocals[t]))
                from.push_back ({ iL, iR });
            for (const auto& [aL, aR] : from)
                if (const auto w = dryFadePossible ? mixWeight (outL, outR, aL, aR, dryL, dryR) : std::nullopt)
                    fits.push_back ({ Heard::dryFade, *w });
            const float last = previousWeight.value_or (0.0f);
            const auto best = std::min_element (fits.begin(), fits.end(), [last] (const auto& a, const auto& b)
                                                { return std::abs (a.second - last) < std::abs (b.second - last); });
            if (best != fits.end())
                heard = best->first, weight = best->second;
        }

        ++verdict.counts[heard];
        if (heard == Heard::wrong)
            verdict.firstWrong = std::min (verdict.firstWrong, t);

        if (weight && settled)
        {
            // Unbypassed, a failing model's stems fade to the dry input at their end.
            const bool atTarget = played.bypassed[t] ? *weight == 1.0f : (*weight == 0.0f || session.failingRun > 0);
            if (! atTarget)
            {
                ++verdict.unsettled;
                verdict.firstUnsettled = std::min (verdict.firstUnsettled, t);
            }
        }
        if (heard == Heard::dry && ! played.bypassed[t] && settled)
            verdict.firstDry = std::min (verdict.firstDry, t);
        if ((heard == Heard::vocals || heard == Heard::instrumental) && t > verdict.firstDry)
            ++verdict.stemAfterDry;

        if ((heard == Heard::vocals && previousStem == Heard::instrumental) || (heard == Heard::instrumental && previousStem == Heard::vocals))
            ++verdict.directSwitches;
        // The engine hands its output over just in time: when its model fails, the stems
        // it made may already be played, leaving nothing to fade from. That one step is
        // counted apart.
        const bool jump = weight && previousWeight
                       && std::abs (*weight - *previousWeight) > step * static_cast<double> (t - previousWeightAt) * 1.01 + 1.0e-4;
        const bool failureStep = jump && session.failingRun > 0 && ! played.bypassed[t] && *weight == 1.0f;
        const auto wet = [] (Heard h) { return h == Heard::vocals || h == Heard::instrumental || h == Heard::priming; };
        if (((heard == Heard::dry && wet (previous)) || (wet (heard) && previous == Heard::dry)) && ! failureStep)
            ++verdict.directDrySteps;

        if (failureStep)
            ++verdict.failureSteps;
        else if (jump)
        {
            ++verdict.weightJumps;
            verdict.firstJump = std::min (verdict.firstJump, t);
        }

        const bool inFade = weight && *weight > 0.0f && *weight < 1.0f;
        if (runStart != SIZE_MAX && (atReset || (weight && ! inFade)))
        {
            verdict.dryFades.push_back ({ runStart, t - runStart });
            runStart = SIZE_MAX;
        }
        if (inFade && runStart == SIZE_MAX)
            runStart = t;

        if (heard != Heard::either)
        {
            previousStem = heard;
            previous = heard;
        }
        if (weight)
            previousWeight = weight, previousWeightAt = t;
    }
    if (runStart != SIZE_MAX)
        verdict.dryFades.push_back ({ runStart, session.length - runStart });
    return verdict;
}

std::string describe (const Verdict& v)
{
    static const char* names[] = { "priming", "vocals", "instrumental", "fade", "dry", "dry fade", "either", "wrong" };
    std::string text;
    for (const auto& [heard, count] : v.counts)
        text += std::string (names[static_cast<int> (heard)]) + "=" + std::to_string (count) + " ";
    if (v.firstWrong != SIZE_MAX)
        text += "first wrong at " + std::to_string (v.firstWrong) + " ";
    if (v.firstJump != SIZE_MAX)
        text += "first weight jump at " + std::to_string (v.firstJump) + " ";
    if (v.firstUnsettled != SIZE_MAX)
        text += "first unsettled at " + std::to_string (v.firstUnsettled) + " ";
    text += std::to_string (v.dryFades.size()) + " dry fades";
    return text;
}

size_t countOf (const Verdict& v, Heard h)
{
    return v.counts.count (h) ? v.counts.at (h) : 0;
}

// Every sample one of what the user may hear, and no step between the stems and the dry input.
void expectClassified (const Verdict& verdict)
{
    EXPECT_EQ (countOf (verdict, Heard::wrong), 0u) << describe (verdict);
    EXPECT_EQ (verdict.directSwitches, 0u) << describe (verdict);
    EXPECT_EQ (verdict.directDrySteps, 0u) << describe (verdict);
    EXPECT_EQ (verdict.weightJumps, 0u) << describe (verdict);
    EXPECT_EQ (verdict.unsettled, 0u) << describe (verdict);
}

// Block indices for events at times (seconds after the first latency has passed).
size_t blockAt (const Session& s, size_t latency, double seconds)
{
    return (latency + static_cast<size_t> (seconds * s.rate)) / static_cast<size_t> (s.blockSize);
}
} // namespace

// The dry fades that begin at a bypass change with no other change within a fade's
// length either side: each lasts one fade (its last step lands on the target).
std::vector<size_t> isolatedFadeLengths (const Session& session, const Played& played, const Verdict& verdict)
{
    const size_t fade = fadeLength (session.rate);
    std::vector<size_t> changes;
    for (size_t t = 1; t < session.length; ++t)
        if (played.bypassed[t] != played.bypassed[t - 1])
            changes.push_back (t);
    std::vector<size_t> lengths;
    for (size_t k = 0; k < changes.size(); ++k)
    {
        const bool isolated = (k == 0 || changes[k] - changes[k - 1] > fade) && (k + 1 == changes.size() || changes[k + 1] - changes[k] > fade)
                           && std::none_of (played.resets.begin(), played.resets.end(),
                                            [&] (size_t r) { return r <= changes[k] + fade && r + fade >= changes[k]; });
        if (! isolated)
            continue;
        for (const auto& run : verdict.dryFades)
            if (run.start >= changes[k] && run.start <= changes[k] + 2)
                lengths.push_back (run.length);
    }
    return lengths;
}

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
        expectClassified (verdict);
        EXPECT_GT (countOf (verdict, Heard::fade), 0u) << describe (verdict);
        EXPECT_GT (countOf (verdict, Heard::dry), 0u) << describe (verdict);
        // Bypass on at 2 s and off at 3 s; the bypass over the second priming's end fades
        // between the priming input and the silent dry input, which may coincide.
        const auto lengths = isolatedFadeLengths (s, played, verdict);
        EXPECT_GE (lengths.size(), 2u) << describe (verdict);
        for (const size_t length : lengths)
        {
            EXPECT_GE (length + 2, fadeLength (c.rate)) << describe (verdict);
            EXPECT_LE (length, fadeLength (c.rate)) << describe (verdict);
        }
    }
}

// Bypass toggled every few blocks, often faster than a fade lasts, while the model
// fails: every sample classified, the dry input's weight never moving by more than one
// fade step per sample (a fade cut short turns around where it is), each fade that runs
// its course as long as a stem switch's, and no step between a stem and the dry input
// but the one where the failed model had no stems left to fade from.
TEST (SessionProcessor, BypassTogglesEveryFewBlocksFadeAndTurnAround)
{
    struct Case { double rate; int blockSize; int failingRun; };
    for (const auto& c : { Case { 44100.0, 32, 0 }, Case { 44100.0, 32, 4 }, Case { 48000.0, 128, 4 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.blockSize) + "-sample blocks, failing run " + std::to_string (c.failingRun));
        Session s;
        s.rate = c.rate;
        s.blockSize = c.blockSize;
        s.failingRun = c.failingRun;
        const auto latency = static_cast<size_t> (std::llround (265216.0 * c.rate / 44100.0));
        s.length = latency + static_cast<size_t> (6.0 * c.rate);
        // Gaps of 1 to 40 blocks, from 0.2 s after priming to 5 s.
        const size_t gaps[] = { 3, 2, 40, 30, 5, 1, 25, 20, 4, 2, 30, 40 };
        bool bypass = false;
        size_t k = 0;
        for (size_t b = blockAt (s, latency, 0.2); b < blockAt (s, latency, 5.0); b += gaps[k++ % std::size (gaps)])
            s.before[b].bypass = bypass = ! bypass;

        const auto input = makeMusic (s.length, c.rate);
        const auto played = play (s, input);
        const auto verdict = judge (s, input, played);
        expectClassified (verdict);
        EXPECT_GT (countOf (verdict, Heard::dry), 0u) << describe (verdict);
        EXPECT_GT (countOf (verdict, Heard::dryFade), 0u) << describe (verdict);
        const auto lengths = isolatedFadeLengths (s, played, verdict);
        EXPECT_GE (lengths.size(), 3u) << describe (verdict);
        for (const size_t length : lengths)
        {
            EXPECT_GE (length + 2, fadeLength (c.rate)) << describe (verdict);
            EXPECT_LE (length, fadeLength (c.rate)) << describe (verdict);
        }
        if (c.failingRun > 0)
        {
            EXPECT_LE (verdict.failureSteps, 1u) << describe (verdict);
            EXPECT_NE (verdict.firstDry, SIZE_MAX) << describe (verdict);
            EXPECT_EQ (verdict.stemAfterDry, 0u) << describe (verdict);
        }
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
        expectClassified (verdict);
        const size_t fade = countOf (verdict, Heard::fade);
        const auto expected = static_cast<size_t> (std::llround (0.01 * rate));
        EXPECT_GE (fade + 2, expected) << rate;   // a sample or two at either end may match a stem
        EXPECT_LE (fade, expected) << rate;
    }
}

// A model that fails on its n-th run: the stems it made are played, then the input in
// time, never silence; one error names the cause.
TEST (SessionProcessor, AFailedModelPassesTheInputThroughInTime)
{
    // Rendered offline, the failure shows while the processor waits for the failed run's
    // output: with long blocks the block's stems before that point fade out in full; with
    // 32-sample blocks the output comes just in time, so whether any stems are left when
    // the failure shows depends on how far the worker got: a full fade, or one step.
    struct Case { double rate; int blockSize; bool stemsLeft; };
    for (const auto& c : { Case { 44100.0, 32, false }, Case { 48000.0, 4096, true } })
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

        expectClassified (verdict);
        ASSERT_NE (verdict.firstDry, SIZE_MAX) << describe (verdict);
        // The stems left when the failure shows fade out over a stem switch's length; a
        // step only where none were left.
        if (c.stemsLeft)
            ASSERT_EQ (verdict.dryFades.size(), 1u) << describe (verdict);
        ASSERT_LE (verdict.dryFades.size(), 1u) << describe (verdict);
        const bool faded = verdict.dryFades.size() == 1;
        EXPECT_EQ (verdict.failureSteps, faded ? 0u : 1u) << describe (verdict);
        if (faded)
        {
            EXPECT_GE (verdict.dryFades[0].length + 2, fadeLength (c.rate)) << describe (verdict);
            EXPECT_LE (verdict.dryFades[0].length, fadeLength (c.rate)) << describe (verdict);
            EXPECT_EQ (verdict.dryFades[0].start + verdict.dryFades[0].length, verdict.firstDry) << describe (verdict);
        }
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
