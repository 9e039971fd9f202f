#include "InferenceDoubles.h"
#include "InferenceFlow.h"
#include "LogCapture.h"
#include "ScopedFlushDenormals.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// Both stems as they came out, one growing row per stem and channel.
struct Collected
{
    std::vector<float> rows[2][2];   // [stem][channel]
    int emptyRetrieves = 0;
    int refusedSends = 0;

    size_t size() const { return rows[0][0].size(); }

    void add (const StemPair& stems)
    {
        const auto m = stems.shape (2);
        for (size_t s = 0; s < 2; ++s)
            for (size_t c = 0; c < 2; ++c)
            {
                const float* row = stems.data() + (s * 2 + c) * m;
                rows[s][c].insert (rows[s][c].end(), row, row + m);
            }
    }
};

struct StreamOptions
{
    uint64_t block = 512;
    std::chrono::nanoseconds sendWait = 1ms;   // 0: the real-time port's send, which never waits
    bool paced = true;              // keep input at most one latency ahead of output
    uint64_t minimumOutput = 0;     // wait (up to a minute) until this much came out
};

// Feeds the signal in host-sized blocks through the bounded calls, the way the audio
// thread does (a refused block is offered again), collecting output in between. Paced,
// it waits for output once input runs a latency ahead, as the processor does after
// priming; unpaced, it sends as fast as the input queue takes it.
Collected stream (InferenceFlow& flow, const Signal& signal, const StreamOptions& options)
{
    auto& offline = flow.offlinePort();
    auto& realtime = flow.realtimePort();
    Collected out;
    StemPair stems;
    const uint64_t n = signal.shape (1);
    const float* left = signal.data();
    const float* right = signal.data() + n;
    const uint64_t lead = flow.getLatency();

    for (uint64_t start = 0; start < n; start += options.block)
    {
        const uint64_t len = std::min (options.block, n - start);
        const auto send = [&]
        {
            return options.sendWait == 0ns ? realtime.sendData (left + start, right + start, len)
                                           : offline.sendData (left + start, right + start, len, options.sendWait);
        };
        while (! send())
        {
            ++out.refusedSends;
            if (offline.retrieveData (1, 0ns, stems))
                out.add (stems);
        }

        if (offline.retrieveData (1, 0ns, stems))
            out.add (stems);
        else
            ++out.emptyRetrieves;

        const uint64_t sent = start + len;
        while (options.paced && sent > lead && out.size() < sent - lead)
        {
            if (! offline.retrieveData (1, 10s, stems))
            {
                ADD_FAILURE() << "no output for 10 s with " << sent << " sent and " << out.size() << " received";
                return out;
            }
            out.add (stems);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (out.size() < options.minimumOutput && std::chrono::steady_clock::now() < deadline)
        if (offline.retrieveData (1, 1s, stems))
            out.add (stems);

    while (offline.retrieveData (1, 300ms, stems))
        out.add (stems);
    return out;
}

double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double> (x[i]) * x[i];
    return std::sqrt (sum / static_cast<double> (to - from));
}

const FlowConfig config {};

struct SizeCase
{
    double rate;
    uint64_t latency, input, output, model;
};

class InferenceFlowSizes : public testing::TestWithParam<SizeCase> {};
class InferenceFlowAtModelRate : public testing::TestWithParam<float> {};
}

TEST_P (InferenceFlowSizes, LatencyAndQueuesFollowFromTheConfiguration)
{
    const auto& t = GetParam();
    InferenceFlow flow (config, t.rate, std::make_shared<CopyingInference>());
    EXPECT_EQ (flow.getLatency(), t.latency) << "rate " << t.rate;
    EXPECT_EQ (flow.inputCapacity(), t.input) << "rate " << t.rate;
    EXPECT_EQ (flow.outputCapacity(), t.output) << "rate " << t.rate;
    EXPECT_EQ (flow.modelCapacity(), t.model) << "rate " << t.rate;
}

INSTANTIATE_TEST_SUITE_P (Table, InferenceFlowSizes, testing::Values (
    SizeCase { 44100.0, 265216, 1060864, 441000, 441000 },
    SizeCase { 48000.0, 288670, 1154680, 480000, 441000 },
    SizeCase { 96000.0, 577340, 2309360, 960000, 441000 }),
    [] (const auto& info) { return "rate" + std::to_string (static_cast<int> (info.param.rate)); });

TEST_P (InferenceFlowAtModelRate, VocalsFollowTheModelAndInstrumentalIsTheComplement)
{
    // gain 1: the "vocals" are the mixture itself; gain 0.5: half of it, and so is the rest.
    const float gain = GetParam();
    const uint64_t n = 20 * 44100;
    const Signal input = makeTones (44100.0, n, 31);

    // What stays inside: under one cycle's threshold of input, the overlap and a held-back frame.
    const uint64_t expected = n - (15 * 4096 + 4096 + 2 * 1024);
    InferenceFlow flow (config, 44100.0, std::make_shared<ScalingInference> (gain));
    const Collected out = stream (flow, input, { .minimumOutput = expected });

    const size_t m = out.size();
    ASSERT_LE (m, n);
    EXPECT_GT (m, expected) << "output " << m << " of " << n;

    // The mirrored lead-in meets the signal with a kink, whose Nyquist share the frames
    // around it lose; that touches only the first fftSize samples, a little.
    double leadInError = 0.0, vocalError = 0.0, complementError = 0.0;
    size_t worst = 0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < m; ++i)
        {
            const float x = input (c, i);
            const float v = out.rows[0][c][i];
            const float r = out.rows[1][c][i];
            const double e = std::abs (v - gain * x);
            if (i < 4096)
                leadInError = std::max (leadInError, e);
            else if (e > vocalError)
                vocalError = e, worst = i;
            complementError = std::max (complementError, std::abs (static_cast<double> (r) - (static_cast<double> (x) - v)));
        }

    EXPECT_LT (leadInError, 1e-4);
    EXPECT_LT (vocalError, 2e-6) << "worst sample " << worst << " of " << m;
    EXPECT_LT (complementError, 1.5e-7);
}

INSTANTIATE_TEST_SUITE_P (Gains, InferenceFlowAtModelRate, testing::Values (1.0f, 0.5f),
                          [] (const auto& info) { return info.param == 1.0f ? std::string ("copy") : std::string ("half"); });

TEST (InferenceFlow, AtOtherRateStemsStayAlignedAndKeepTheirEnergy)
{
    const double rate = 48000.0;
    const uint64_t n = 20 * 48000;
    const Signal input = makeTones (rate, n, 41, 3000.0);

    // Beside the threshold, overlap and held-back frame, the converters hold a little.
    const uint64_t expected = n - 80000;
    InferenceFlow flow (config, rate, std::make_shared<CopyingInference>());
    const Collected out = stream (flow, input, { .minimumOutput = expected });
    const size_t m = out.size();
    ASSERT_GT (m, expected);
    ASSERT_LE (m, n);

    // Lag of the best normalised cross-correlation on the left channel.
    const size_t from = 20000, length = 48000;
    double inputEnergy = 0.0;
    for (size_t i = from; i < from + length; ++i)
        inputEnergy += static_cast<double> (input (0, i)) * input (0, i);

    size_t bestLag = 0;
    double best = -1.0;
    for (size_t lag = 0; lag < 2000; ++lag)
    {
        double dot = 0.0, energy = 0.0;
        for (size_t i = from; i < from + length; ++i)
        {
            const double y = out.rows[0][0][i + lag];
            dot += y * input (0, i);
            energy += y * y;
        }
        const double correlation = dot / std::sqrt (energy * inputEnergy);
        if (correlation > best)
            best = correlation, bestLag = lag;
    }

    // The two converters' delay is a few milliseconds at most.
    EXPECT_LT (bestLag, 480u) << "lag in host samples";
    EXPECT_GT (best, 0.98) << "correlation at lag " << bestLag;

    // Past the converters' start-up, the vocals follow the input sample by sample.
    double maxError = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = from; i + bestLag < m; ++i)
            maxError = std::max (maxError, static_cast<double> (std::abs (out.rows[0][c][i + bestLag] - input (c, i))));
    EXPECT_LT (maxError, 1e-5) << "lag " << bestLag;

    for (size_t c = 0; c < 2; ++c)
    {
        const std::vector<float> in (input.data() + c * n, input.data() + (c + 1) * n);
        const double inRms = rms (in, from, m - bestLag);
        const double vocalRms = rms (out.rows[0][c], from + bestLag, m);
        const double restRms = rms (out.rows[1][c], from + bestLag, m);
        EXPECT_NEAR (vocalRms / inRms, 1.0, 0.01) << "channel " << c;
        EXPECT_LT (restRms / inRms, 1e-4) << "channel " << c;
    }
}

TEST (InferenceFlow, TheWorkerTreatsSubnormalsAsZero)
{
    // Records whether the model ran with subnormals flushed on its thread.
    struct Probe : CopyingInference
    {
        bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
        {
            if (! ScopedFlushDenormals::active())
                unflushedRuns.fetch_add (1);
            return CopyingInference::run (input, output, dims);
        }
        std::atomic<int> unflushedRuns { 0 };
    };

    // A near-silent tail at a rate that needs the converters: its windowed frames,
    // spectra and resampled values would all be subnormal.
    const double rate = 48000.0;
    const uint64_t n = 12 * 48000;
    Signal input = makeTones (rate, n, 5) * 1e-38f;
    ASSERT_EQ (std::fpclassify (input (0, 1000)), FP_SUBNORMAL);

    const auto probe = std::make_shared<Probe>();
    InferenceFlow flow (config, rate, probe);
    const Collected out = stream (flow, input, { .minimumOutput = n / 2 });
    ASSERT_GT (out.size(), n / 2);
    ASSERT_GT (probe->runsFinished.load(), 0);
    EXPECT_EQ (probe->unflushedRuns.load(), 0);

    size_t subnormal = 0;
    for (const auto& stem : out.rows)
        for (const auto& row : stem)
            subnormal += static_cast<size_t> (std::count_if (row.begin(), row.end(), [] (float v)
                                                             { return std::fpclassify (v) == FP_SUBNORMAL; }));
    EXPECT_EQ (subnormal, 0u);
    EXPECT_FALSE (ScopedFlushDenormals::active()) << "the caller's thread keeps its own mode";
}

TEST (InferenceFlow, NoCycleBeforeFifteenFramesOfInput)
{
    auto inference = std::make_shared<CopyingInference>();
    InferenceFlow flow (config, 44100.0, inference);
    const Signal input = makeTones (44100.0, 15 * 4096, 3);
    StemPair stems;

    ASSERT_TRUE (flow.realtimePort().sendData (input.data(), input.data() + input.shape (1), input.shape (1) - 1));
    EXPECT_FALSE (flow.offlinePort().retrieveData (1, 300ms, stems));
    EXPECT_EQ (inference->runsStarted.load(), 0);
    EXPECT_EQ (flow.realtimePort().outputAvailable(), 0u);

    const float last[2] = { input (0, input.shape (1) - 1), input (1, input.shape (1) - 1) };
    ASSERT_TRUE (flow.realtimePort().sendData (&last[0], &last[1], 1));
    ASSERT_TRUE (flow.offlinePort().retrieveData (1, 10s, stems));
    EXPECT_EQ (inference->runsStarted.load(), 1);

    // The mirrored lead-in never comes out: the first sample out is the first sample in.
    ASSERT_GT (stems.shape (2), 0u);
    EXPECT_NEAR (stems (0, 0, 0), input (0, 0), 1e-4);
    EXPECT_NEAR (stems (0, 1, 0), input (1, 0), 1e-4);
}

TEST (InferenceFlow, BlockingRetrieveTakesCountOrEverythingFromBothQueues)
{
    InferenceFlow flow (config, 44100.0, std::make_shared<ScalingInference> (0.5f));
    const Signal input = makeTones (44100.0, 3 * 44100, 4);
    flow.offlinePort().sendData (input);

    // One cycle's output, once the worker has done all it can with that input and waits
    // for more (blocking calls below must not wait for output that never comes). Part of
    // the input stays in flight, so all of it can never be queued: the wait ends when
    // the worker is idle, not after some time.
    EXPECT_FALSE (flow.offlinePort().waitForData (input.shape (1)));
    const uint64_t queued = flow.realtimePort().outputAvailable();
    ASSERT_GT (queued, 1003u);

    const auto vocal = flow.offlinePort().retrieveData (1000, vocalStem, false);
    ASSERT_EQ (vocal.dimension(), 2u);
    ASSERT_EQ (vocal.shape (1), 1000u);
    EXPECT_EQ (flow.realtimePort().outputAvailable(), queued - 1000) << "a take removes the count from both queues";

    const auto rest = flow.offlinePort().retrieveData (1, instrumentalStem, false);
    ASSERT_EQ (rest.shape (1), 1u);

    EXPECT_EQ (flow.offlinePort().retrieveData (1, 5, false).size(), 0u) << "unknown stem";
    EXPECT_EQ (flow.realtimePort().outputAvailable(), queued - 1002);

    const auto both = flow.offlinePort().retrieveData (1, bothStems, true);
    ASSERT_EQ (both.dimension(), 3u);
    ASSERT_EQ (both.shape (0), 2u);
    EXPECT_EQ (both.shape (2), queued - 1002);
    EXPECT_EQ (flow.realtimePort().outputAvailable(), 0u);

    // Early samples, near the mirrored lead-in: single precision is not reached there.
    for (size_t c = 0; c < 2; ++c)
    {
        EXPECT_NEAR (vocal (c, 0), 0.5f * input (c, 0), 1e-4);
        EXPECT_NEAR (vocal (c, 999), 0.5f * input (c, 999), 1e-4);
        EXPECT_NEAR (rest (c, 0), 0.5f * input (c, 1000), 1e-4);
        EXPECT_NEAR (both (0, c, 0), 0.5f * input (c, 1002), 1e-4);
        EXPECT_NEAR (both (1, c, 0), input (c, 1002) - both (0, c, 0), 1e-6);
    }
}

TEST (InferenceFlow, DestroyingAFlowWithoutInputEndsCleanly)
{
    auto inference = std::make_shared<CopyingInference>();
    const auto started = std::chrono::steady_clock::now();
    {
        InferenceFlow flow (config, 48000.0, inference);
        std::this_thread::sleep_for (50ms);
        EXPECT_EQ (flow.realtimePort().outputAvailable(), 0u);
        EXPECT_FALSE (flow.hasFinished());
    }
    EXPECT_LT (std::chrono::steady_clock::now() - started, 5s);
    EXPECT_LE (inference->runsStarted.load(), 1) << "at most the closing cycle's run";
}

TEST (InferenceFlow, DestroyingDuringAModelRunWaitsForIt)
{
    auto inference = std::make_shared<HeldInference>();
    const Signal input = makeTones (44100.0, 15 * 4096, 6);
    auto flow = std::make_unique<InferenceFlow> (config, 44100.0, inference);
    flow->offlinePort().sendData (input);

    ASSERT_TRUE (inference->waitUntilHeld());
    EXPECT_EQ (inference->runsFinished.load(), 0);

    // The run is let go only once the destruction has begun (it marks the flow finished
    // before it waits for the worker).
    std::thread releaser ([flowBeingDestroyed = flow.get(), &inference]
    {
        while (! flowBeingDestroyed->hasFinished())
            std::this_thread::sleep_for (1ms);
        inference->release();
    });
    flow.reset();
    releaser.join();
    EXPECT_EQ (inference->runsFinished.load(), 1) << "the run in progress completed before the worker ended";
    EXPECT_EQ (inference->heldRuns(), 1);
}

TEST (InferenceFlow, BoundedCallsTimeOutWhenNothingCanMove)
{
    auto inference = std::make_shared<HeldInference>();
    InferenceFlow flow (config, 44100.0, inference);
    // Destroyed before the flow, which waits for the held run to end.
    const std::unique_ptr<HeldInference, void (*) (HeldInference*)> letGo (inference.get(), [] (HeldInference* i) { i->release(); });

    StemPair stems (StemPair::shape_type { 2, 2, 3 }, 7.0f);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE (flow.offlinePort().retrieveData (1, 20ms, stems));
    EXPECT_GE (std::chrono::steady_clock::now() - t0, 20ms);
    EXPECT_EQ (stems.shape (2), 3u) << "nothing taken";
    EXPECT_EQ (stems (1, 1, 2), 7.0f);

    // Keep the worker in a held run, then fill the input queue to the brim.
    const Signal input = makeTones (44100.0, 15 * 4096, 8);
    ASSERT_TRUE (flow.realtimePort().sendData (input.data(), input.data() + input.shape (1), input.shape (1)));
    ASSERT_TRUE (inference->waitUntilHeld());

    const uint64_t capacity = flow.inputCapacity();
    std::vector<float> silence (capacity, 0.0f);
    ASSERT_TRUE (flow.realtimePort().sendData (silence.data(), silence.data(), capacity));

    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE (flow.offlinePort().sendData (silence.data(), silence.data(), 1, 20ms));
    EXPECT_GE (std::chrono::steady_clock::now() - t0, 20ms);

    EXPECT_FALSE (flow.realtimePort().sendData (silence.data(), silence.data(), capacity + 1)) << "can never fit";
}

TEST (InferenceFlow, RefusedBlocksAndEmptyRetrievesKeepTheStreamAligned)
{
    // A slow model makes the input queue fill up, so sends get refused and retried.
    const uint64_t n = 40 * 44100;
    const Signal input = makeTones (44100.0, n, 12);
    InferenceFlow flow (config, 44100.0, std::make_shared<SlowInference> (150ms));

    // Big cycles can leave up to a model-rate queue of signal waiting for more input.
    const uint64_t expected = n - (441000 + 15 * 4096);
    const Collected out = stream (flow, input, { .block = 4096, .sendWait = 0ns, .paced = false, .minimumOutput = expected });
    EXPECT_GT (out.refusedSends, 0);
    EXPECT_GT (out.emptyRetrieves, 0);

    const size_t m = out.size();
    ASSERT_GT (m, expected);
    double maxError = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 4096; i < m; ++i)
            maxError = std::max (maxError, static_cast<double> (std::abs (out.rows[0][c][i] - input (c, i))));
    EXPECT_LT (maxError, 1e-5);
}

TEST (InferenceFlow, AModelThatLooksAheadGivesTheSameOutputHoweverTheInputArrives)
{
    // Each output frame is the input frame three hops later in the window (clamped at its
    // end), so the output depends on where the window's segments were cut.
    struct LookAhead : IInference
    {
        bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
        {
            const auto frames = dims[2], bins = dims[3];
            for (int64_t plane = 0; plane < dims[1]; ++plane)
                for (int64_t f = 0; f < frames; ++f)
                {
                    const float* from = input + (plane * frames + std::min<int64_t> (f + 3, frames - 1)) * bins;
                    std::copy (from, from + bins, output + (plane * frames + f) * bins);
                }
            return true;
        }
    };

    const double rate = 48000.0;
    const uint64_t n = 16 * 48000;
    const Signal input = makeTones (rate, n, 21);

    const uint64_t enough = n / 2 + 1;
    InferenceFlow paced (config, rate, std::make_shared<LookAhead>());
    const Collected a = stream (paced, input, { .block = 480, .minimumOutput = enough });
    InferenceFlow bursts (config, rate, std::make_shared<LookAhead>());
    const Collected b = stream (bursts, input, { .block = 8192, .sendWait = 0ns, .paced = false, .minimumOutput = enough });

    const size_t m = std::min (a.size(), b.size());
    ASSERT_GE (m, enough);
    size_t differing = 0;
    for (size_t s = 0; s < 2; ++s)
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < m; ++i)
                differing += a.rows[s][c][i] != b.rows[s][c][i];
    EXPECT_EQ (differing, 0u) << "of " << m << " samples per row";
}

TEST (InferenceFlow, FirstChunkLargerThanTheModelQueueStaysAligned)
{
    // All input queued before the worker's first look: the first chunk is bounded by the
    // model-rate queue, which must also make room for the mirrored lead-in.
    const uint64_t n = 1200000;
    const Signal input = makeTones (44100.0, n, 14);
    InferenceFlow flow (config, 44100.0, std::make_shared<CopyingInference>());

    const uint64_t expected = n - (441000 + 15 * 4096);
    const Collected out = stream (flow, input, { .block = 1000000, .paced = false, .minimumOutput = expected });

    const size_t m = out.size();
    ASSERT_GT (m, expected);
    double maxError = 0.0;
    size_t worst = 0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 4096; i < m; ++i)
            if (const double e = std::abs (out.rows[0][c][i] - input (c, i)); e > maxError)
                maxError = e, worst = i;
    EXPECT_LT (maxError, 2e-6) << "worst sample " << worst << " of " << m;
}

TEST (InferenceFlow, CountBeyondTheOutputQueueIsServedByAFullQueue)
{
    InferenceFlow flow (config, 44100.0, std::make_shared<CopyingInference>());
    const Signal input = makeTones (44100.0, 13 * 44100, 15);
    flow.offlinePort().sendData (input);

    // Could never be met literally; the call returns once the worker cannot add another block.
    const auto both = flow.offlinePort().retrieveData (flow.outputCapacity() + 1, bothStems, true);
    EXPECT_GT (both.shape (2), flow.outputCapacity() - 4096);
    EXPECT_LE (both.shape (2), flow.outputCapacity());
}

TEST (InferenceFlow, AFailingWorkerLogsAndReleasesEveryWaiter)
{
    auto& log = LogCapture::start (plog::warning);
    InferenceFlow flow (config, 44100.0, std::make_shared<ThrowingInference>());
    const Signal input = makeTones (44100.0, 15 * 4096, 16);
    flow.offlinePort().sendData (input);

    // Unlimited waits must come back once the worker has given up.
    StemPair stems;
    EXPECT_FALSE (flow.offlinePort().retrieveData (1, std::chrono::nanoseconds::max(), stems));
    EXPECT_TRUE (flow.hasFinished());
    EXPECT_FALSE (flow.offlinePort().sendData (input.data(), input.data() + input.shape (1), 1, std::chrono::nanoseconds::max()));
    EXPECT_EQ (flow.offlinePort().retrieveData (1, bothStems, true).size(), 0u);

    const auto errors = log.messages (plog::error);
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0], "[WORKER] Worker stopped by an error: model backend gave up");
}

// Every record names the operation it describes, also those the audio thread's
// wait-free calls queue for the worker to write.
TEST (InferenceFlow, RecordsNameTheOperationTheyDescribe)
{
    auto& log = LogCapture::start (plog::debug);
    {
        InferenceFlow flow (config, 44100.0, std::make_shared<CopyingInference>());
        const Signal input = makeTones (44100.0, 20 * 4096, 19);
        const uint64_t half = input.shape (1) / 2;
        ASSERT_TRUE (flow.realtimePort().sendData (input.data(), input.data() + input.shape (1), half));
        ASSERT_TRUE (flow.offlinePort().sendData (input.data() + half, input.data() + input.shape (1) + half, input.shape (1) - half, 1s));
        ASSERT_TRUE (flow.offlinePort().waitForData (100));
        float left[100], right[100];
        EXPECT_EQ (flow.realtimePort().retrieveData (vocalStem, left, right, 100), 100u);
        StemPair stems;
        EXPECT_TRUE (flow.offlinePort().retrieveData (1, 0ns, stems));
    }
    const auto records = log.snapshot();
    LogCapture::start (plog::warning);

    // Which debug texts there are is the engine's own business; whom they name is not.
    // The audio thread's calls were made through both ports (the real-time port's
    // records queued for the worker to write, the offline port's direct): each port's
    // records name its call, not the worker that wrote them.
    const std::vector<std::pair<std::string, size_t>> expected { { "RealtimePort::sendData", 2 },
                                                                 { "OfflinePort::sendData", 2 },
                                                                 { "RealtimePort::retrieveData", 2 },
                                                                 { "OfflinePort::retrieveData", 2 },
                                                                 { "SeparationWorker::workFunction", 1 },
                                                                 { "SeparationWorker::postProcessData", 1 } };
    for (const auto& [function, atLeast] : expected)
    {
        const auto matching = std::count_if (records.begin(), records.end(), [&] (const auto& r) { return r.function == function; });
        EXPECT_GE (static_cast<size_t> (matching), atLeast) << function;
    }
    const auto isEngineClass = [] (const std::string& function)
    {
        for (const char* prefix : { "InferenceFlow::", "RealtimePort::", "OfflinePort::", "SeparationWorker::", "StreamQueues::" })
            if (function.rfind (prefix, 0) == 0)
                return true;
        return false;
    };
    const auto isExpected = [&] (const std::string& function)
    {
        return std::any_of (expected.begin(), expected.end(), [&] (const auto& e) { return e.first == function; });
    };
    for (const auto& r : records)
        EXPECT_TRUE (! isEngineClass (r.function) || isExpected (r.function)) << r.function << ": " << r.message;
}

// Waits without a limit end once the worker waits for input it has not been given:
// the caller cannot be sending more while it waits, so the output would never come.
TEST (InferenceFlow, UnlimitedWaitsEndWhenTheWorkerNeedsMoreInput)
{
    auto inference = std::make_shared<CopyingInference>();
    InferenceFlow flow (config, 44100.0, inference);
    const Signal input = makeTones (44100.0, 20 * 4096, 23);
    const float* left = input.data();
    const float* right = input.data() + input.shape (1);

    ASSERT_TRUE (flow.offlinePort().sendData (left, right, 1000, std::chrono::nanoseconds::max()));
    EXPECT_FALSE (flow.offlinePort().waitForData (1)) << "nothing can come out of 1,000 samples";
    EXPECT_EQ (flow.offlinePort().retrieveData (1, bothStems, true).shape (2), 0u);
    EXPECT_EQ (inference->runsStarted.load(), 0);

    // Input that completes a segment: the same wait now ends with output.
    ASSERT_TRUE (flow.offlinePort().sendData (left + 1000, right + 1000, input.shape (1) - 1000, std::chrono::nanoseconds::max()));
    EXPECT_TRUE (flow.offlinePort().waitForData (1));
    EXPECT_GT (flow.realtimePort().outputAvailable(), 0u);
    EXPECT_FALSE (flow.hasFinished());

    // A segment's worth of output, but not the next one: the wait for more ends too.
    EXPECT_FALSE (flow.offlinePort().waitForData (flow.realtimePort().outputAvailable() + 20 * 4096));
}

// After a reset the engine gives, for the input sent since, exactly what a new engine
// gives for it: nothing of the earlier input is heard, however far the worker had got
// with it (waiting for input, in the middle of a cycle, or with output queued).
TEST (InferenceFlow, AResetStartsAStreamAsANewEngineWould)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (const uint64_t earlier : { uint64_t { 1000 }, uint64_t { 100'000 }, uint64_t { 400'000 } })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (earlier) + " samples before the reset");
            const Signal before = makeNoise (earlier, 5);
            const Signal after = makeTones (rate, static_cast<uint64_t> (12 * rate), 9);
            const uint64_t wanted = static_cast<uint64_t> (6 * rate);

            const auto collect = [&] (InferenceFlow& flow)
            {
                const auto out = flow.offlinePort().retrieveData (wanted, bothStems, false);
                return xt::xtensor<float, 3> (out);
            };

            InferenceFlow fresh (config, rate, std::make_shared<ScalingInference> (0.25f));
            fresh.offlinePort().sendData (after);
            const auto expected = collect (fresh);
            ASSERT_EQ (expected.shape (2), wanted);

            InferenceFlow used (config, rate, std::make_shared<ScalingInference> (0.25f));
            used.offlinePort().sendData (before);
            // Let the worker take up some of it (or queue output) before the reset.
            StemPair stems;
            used.offlinePort().retrieveData (1, 200ms, stems);
            used.realtimePort().requestReset();
            EXPECT_EQ (used.realtimePort().outputAvailable(), 0u) << "output of the old stream is not handed out";
            used.offlinePort().sendData (after);
            const auto got = collect (used);
            ASSERT_EQ (got.shape (2), wanted);
            EXPECT_TRUE (got == expected) << "max difference " << xt::amax (xt::abs (got - expected))();
        }
}

// A model run that fails ends the worker for good; everything it made before is handed
// out, and the engine says it has failed.
TEST (InferenceFlow, AFailedRunEndsTheWorkerAfterItsEarlierOutput)
{
    auto& log = LogCapture::start (plog::warning);
    log.clear();
    auto model = std::make_shared<FailingLaterInference> (3, 1.0f, false);
    InferenceFlow flow (config, 44100.0, model);
    flow.offlinePort().sendData (makeTones (44100.0, 20 * 44100, 12));
    const auto out = flow.offlinePort().retrieveData (20 * 44100, bothStems, true);
    EXPECT_TRUE (flow.realtimePort().hasFailed());
    EXPECT_TRUE (flow.hasFinished());
    EXPECT_EQ (model->calls.load(), 3);
    // Two runs' worth of output, less the first block (the lead-in).
    EXPECT_GT (out.shape (2), 60u * 1024u);
    EXPECT_TRUE (log.messages (plog::error).empty()) << "the backend logs the cause; the worker only warns";
    EXPECT_EQ (log.messages (plog::warning).size(), 1u);
}

// Input sent in large bursts lets the worker fill its model-rate queue; the converter's
// output beyond a chunk's share must still fit, or samples would go missing and
// everything after would come out early. A click every second marks the timing.
TEST (InferenceFlow, BurstsOfInputAtAnotherRateLoseNothing)
{
    const double rate = 48000.0;
    const uint64_t n = 60 * 48000;
    Signal input (Signal::shape_type { 2, n }, 0.0f);
    for (uint64_t t = 24000; t < n; t += 48000)
        input (0, t) = input (1, t) = 1.0f;

    InferenceFlow flow (config, rate, std::make_shared<CopyingInference>());
    const Collected out = stream (flow, input, { .block = 400'000, .paced = false, .minimumOutput = n - 200'000 });
    const auto& vocals = out.rows[0][0];
    ASSERT_GT (vocals.size(), n - 200'000);

    std::vector<int64_t> delays;
    for (uint64_t t = 24000; t + 2000 < vocals.size(); t += 48000)
    {
        uint64_t peakAt = t - 1000;
        for (uint64_t i = t - 1000; i < t + 1000; ++i)
            if (std::abs (vocals[i]) > std::abs (vocals[peakAt]))
                peakAt = i;
        delays.push_back (static_cast<int64_t> (peakAt) - static_cast<int64_t> (t));
    }
    ASSERT_GT (delays.size(), 50u);
    for (size_t k = 0; k < delays.size(); ++k)
        EXPECT_EQ (delays[k], delays[0]) << "click " << k;
}
