// The real-time port offers no call that can wait: the waiting signatures do not exist
// on it (checked by the compiler), and each call it has returns without a lock, a
// wait, a sleep or an allocation while the worker stands still (counted at run time,
// as in the processor's LockTest and AllocationTest). Not built under sanitizers,
// which replace malloc and intercept the lock functions themselves.

#include "AllocationCounter.h"
#include "SyncCallCounter.h"

#include "InferenceDoubles.h"
#include "InferenceFlow.h"
#include "LogCapture.h"
#include "TestSignals.h"

#include <gtest/gtest.h>
#include <xtensor/xview.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
using std::chrono::nanoseconds;

// The waiting calls, each as a requirement any port type can be checked against.
template <typename Port>
concept SendsWithAWaitLimit = requires (Port& port, const float* samples, uint64_t n, nanoseconds limit) {
    port.sendData (samples, samples, n, limit);
};
template <typename Port>
concept SendsAWholeSignal = requires (Port& port, Signal signal) { port.sendData (std::move (signal)); };
template <typename Port>
concept RetrievesWithAWaitLimit = requires (Port& port, uint64_t count, nanoseconds limit, StemPair& stems) {
    port.retrieveData (count, limit, stems);
};
template <typename Port>
concept RetrievesACountOnceThere = requires (Port& port, uint64_t count) { port.retrieveData (count, int { bothStems }, true); };
template <typename Port>
concept WaitsForData = requires (Port& port, uint64_t count) { port.waitForData (count); };
// A wait limit added to any of the real-time calls.
template <typename Port>
concept TakesAWaitLimitAnywhere = requires (Port& port, float* samples, float* const* rows, uint64_t n, nanoseconds limit) {
    requires requires { port.sendData (samples, samples, n, limit); }
          || requires { port.retrieveData (int { vocalStem }, samples, samples, n, limit); }
          || requires { port.retrieveData (rows, n, limit); }
          || requires { port.discardData (n, limit); }
          || requires { port.requestReset (limit); }
          || requires { port.hasFailed (limit); }
          || requires { port.outputAvailable (limit); }
          || requires { port.realtimeLog (limit); };
};

// Each requirement holds for the offline port, so a missing call on the real-time
// port is the port's doing, not a requirement that can never hold.
static_assert (SendsWithAWaitLimit<OfflinePort> && ! SendsWithAWaitLimit<RealtimePort>);
static_assert (SendsAWholeSignal<OfflinePort> && ! SendsAWholeSignal<RealtimePort>);
static_assert (RetrievesWithAWaitLimit<OfflinePort> && ! RetrievesWithAWaitLimit<RealtimePort>);
static_assert (RetrievesACountOnceThere<OfflinePort> && ! RetrievesACountOnceThere<RealtimePort>);
static_assert (WaitsForData<OfflinePort> && ! WaitsForData<RealtimePort>);
static_assert (TakesAWaitLimitAnywhere<OfflinePort> && ! TakesAWaitLimitAnywhere<RealtimePort>);

// Every call the real-time port has is noexcept.
template <typename Port>
concept EveryCallIsNoexcept = requires (Port& port, float* samples, float* const* rows, uint64_t n, const RealtimeLog::Entry& entry) {
    { port.sendData (samples, samples, n) } noexcept;
    { port.retrieveData (int { vocalStem }, samples, samples, n) } noexcept;
    { port.retrieveData (rows, n) } noexcept;
    { port.discardData (n) } noexcept;
    { port.requestReset() } noexcept;
    { port.hasFailed() } noexcept;
    { port.outputAvailable() } noexcept;
    { port.realtimeLog() } noexcept;
    { port.realtimeLog().push (entry) } noexcept;
};
static_assert (EveryCallIsNoexcept<RealtimePort>);
static_assert (std::is_nothrow_constructible_v<RealtimePort, StreamQueues&>);

//==============================================================================
constexpr uint64_t block = 512;

// The calls' buffers and results, made before anything is counted.
struct CallState
{
    std::vector<float> input = std::vector<float> (2 * block, 0.25f);
    std::vector<float> output = std::vector<float> (4 * block, 0.0f);
    float* outputRows[4] = { output.data(), output.data() + block, output.data() + 2 * block, output.data() + 3 * block };

    bool sent = false, failed = false;
    uint64_t vocal = 0, instrumental = 0, both = 0, discarded = 0, available = 0, availableAfterReset = 0;
};

struct PortCall
{
    const char* name;
    void (*make) (RealtimePort&, CallState&) noexcept;
};

// Every call of the real-time port, in the order the audio thread could make them; the
// reset last, so that the others meet the stalled stream.
constexpr PortCall portCalls[] = {
    { "sendData", [] (RealtimePort& p, CallState& s) noexcept { s.sent = p.sendData (s.input.data(), s.input.data() + block, block); } },
    { "retrieveData (vocalStem)", [] (RealtimePort& p, CallState& s) noexcept { s.vocal = p.retrieveData (vocalStem, s.outputRows[0], s.outputRows[1], block); } },
    { "retrieveData (instrumentalStem, no right)", [] (RealtimePort& p, CallState& s) noexcept { s.instrumental = p.retrieveData (instrumentalStem, s.outputRows[0], nullptr, block); } },
    { "retrieveData (both stems)", [] (RealtimePort& p, CallState& s) noexcept { s.both = p.retrieveData (s.outputRows, block); } },
    { "discardData", [] (RealtimePort& p, CallState& s) noexcept { s.discarded = p.discardData (block); } },
    { "outputAvailable", [] (RealtimePort& p, CallState& s) noexcept { s.available = p.outputAvailable(); } },
    { "hasFailed", [] (RealtimePort& p, CallState& s) noexcept { s.failed = p.hasFailed(); } },
    { "realtimeLog().push", [] (RealtimePort& p, CallState&) noexcept { p.realtimeLog().push ({ plog::warning, "RealtimePortTest", __LINE__, "counted call", 1, nullptr, 0, nullptr, 1 }); } },
    { "requestReset", [] (RealtimePort& p, CallState&) noexcept { p.requestReset(); } },
    { "outputAvailable after the reset", [] (RealtimePort& p, CallState& s) noexcept { s.availableAfterReset = p.outputAvailable(); } },
};

// How the worker is brought to stand still, and what the calls then find.
struct Stall
{
    const char* name;
    std::shared_ptr<IInference> model;
    std::function<bool (InferenceFlow&)> bringAbout;   // true once the worker stands still
    bool inputTaken, outputTaken, failed;
    std::function<std::shared_ptr<IInference>()> sameModel;   // for a fresh engine to compare with
};

const FlowConfig config {};

// Plays the audio thread's part through the real-time port, paced by the output as a
// host's blocks are: sends input block by block as the input queue has room, takes
// whatever output is there, and stops at the end of the input once wanted samples of
// output have come (or none came for quiet). The test thread may sleep between blocks;
// the port's calls never do.
StemPair streamThrough (RealtimePort& port, const Signal& input, size_t wanted, std::chrono::milliseconds quiet = std::chrono::milliseconds (1500))
{
    const size_t length = input.shape (1);
    const float* left = input.data();
    const float* right = input.data() + length;
    std::vector<float> rows (4 * block);
    float* rowPointers[4] = { rows.data(), rows.data() + block, rows.data() + 2 * block, rows.data() + 3 * block };
    std::vector<float> collected[4];
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (collected[0].size() < wanted)
    {
        bool progress = false;
        if (sent < length)
        {
            const size_t n = std::min<size_t> (block, length - sent);
            if (port.sendData (left + sent, right + sent, n))
                sent += n, progress = true;
        }
        if (const uint64_t got = port.retrieveData (rowPointers, block); got > 0)
        {
            for (size_t r = 0; r < 4; ++r)
                collected[r].insert (collected[r].end(), rowPointers[r], rowPointers[r] + got);
            progress = true;
        }
        if (progress)
            lastProgress = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - lastProgress > quiet)
            break;
        else
            std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    const size_t m = std::min (wanted, collected[0].size());
    StemPair stems = xt::zeros<float> ({ size_t { 2 }, size_t { 2 }, m });
    for (size_t r = 0; r < 4; ++r)
        std::copy_n (collected[r].begin(), m, &stems (r / 2, r % 2, 0));
    return stems;
}

// Samples of a that differ from b (the same shape).
size_t differences (const StemPair& a, const StemPair& b)
{
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        count += a.data()[i] != b.data()[i] ? 1 : 0;
    return count;
}

// A fresh engine's output for input, through the real-time port.
StemPair freshOutput (const std::shared_ptr<IInference>& model, const Signal& input)
{
    InferenceFlow fresh (config, 44100.0, model);
    return streamThrough (fresh.realtimePort(), input, SIZE_MAX);
}
} // namespace

TEST (RealtimePort, NoCallLocksWaitsOrAllocatesWhileTheWorkerStandsStill)
{
    // Debug records on: the calls then also queue their own records for the worker.
    LogCapture::start (plog::debug);

    auto held = std::make_shared<HeldInference>();
    const Signal firstCycle = makeTones (44100.0, 15 * 4096, 8);
    const auto send = [] (InferenceFlow& flow, const Signal& signal)
    {
        return flow.realtimePort().sendData (signal.data(), signal.data() + signal.shape (1), signal.shape (1));
    };

    const Stall stalls[] = {
        { "in a held model run, with the input queue full and no output", held,
          [&] (InferenceFlow& flow)
          {
              const std::vector<float> silence (flow.inputCapacity(), 0.0f);
              return send (flow, firstCycle) && held->waitUntilHeld()
                  && flow.realtimePort().sendData (silence.data(), silence.data(), silence.size());
          },
          false, false, false, [] { return std::make_shared<ScalingInference>(); } },
        { "waiting for input, with output queued", std::make_shared<CopyingInference>(),
          [&] (InferenceFlow& flow)
          {
              flow.offlinePort().sendData (makeTones (44100.0, 20 * 4096, 9));
              // The wait for more than one segment's output ends once the worker waits for input.
              return flow.offlinePort().waitForData (1) && ! flow.offlinePort().waitForData (flow.outputCapacity());
          },
          true, true, false, [] { return std::make_shared<CopyingInference>(); } },
        { "waiting for room in a full output queue", std::make_shared<CopyingInference>(),
          [&] (InferenceFlow& flow)
          {
              flow.offlinePort().sendData (makeTones (44100.0, 13 * 44100, 10));
              return flow.offlinePort().waitForData (flow.outputCapacity()) && ! flow.hasFinished();
          },
          true, true, false, [] { return std::make_shared<CopyingInference>(); } },
        { "stopped by a failing model", std::make_shared<ThrowingInference>(),
          [&] (InferenceFlow& flow)
          {
              flow.offlinePort().sendData (firstCycle);
              return ! flow.offlinePort().waitForData (1) && flow.hasFinished();
          },
          false, false, true, {} },
    };

    for (const auto& stall : stalls)
    {
        SCOPED_TRACE (stall.name);
        InferenceFlow flow (config, 44100.0, stall.model);
        // The held run ends before the flow does, however this iteration ends.
        const std::unique_ptr<HeldInference, void (*) (HeldInference*)> letGo (held.get(), [] (HeldInference* h) { h->release(); });
        ASSERT_TRUE (stall.bringAbout (flow));

        CallState state;
        for (const auto& call : portCalls)
        {
            const uint64_t syncCallsBefore = audioThreadSyncCalls.load();
            const uint64_t allocationsBefore = audioThreadAllocations.load();
            const long switchesBefore = voluntarySwitches();
            countThisThread = true;
            call.make (flow.realtimePort(), state);
            countThisThread = false;
            EXPECT_EQ (audioThreadSyncCalls.load() - syncCallsBefore, 0u) << call.name << ": lock, wait or sleep calls";
            EXPECT_EQ (audioThreadAllocations.load() - allocationsBefore, 0u) << call.name << ": allocations";
            EXPECT_EQ (voluntarySwitches() - switchesBefore, 0) << call.name << ": times the thread blocked";
        }

        // The calls met the stall they were meant for.
        EXPECT_EQ (state.sent, stall.inputTaken);
        for (const uint64_t taken : { state.vocal, state.instrumental, state.both, state.discarded })
            EXPECT_EQ (taken, stall.outputTaken ? block : 0u);
        EXPECT_EQ (state.available > 0, stall.outputTaken);
        EXPECT_EQ (state.failed, stall.failed);
        EXPECT_EQ (state.availableAfterReset, 0u) << "output of the stream before the reset is not handed out";

        // The worker answers the reset once it moves again: a new stream's output comes,
        // and it is what a fresh engine makes of that stream alone.
        if (stall.sameModel)
        {
            held->release();
            const Signal next = makeTones (44100.0, 30 * 4096, 21);
            const auto expected = freshOutput (stall.sameModel(), next);
            ASSERT_GT (expected.shape (2), 0u);
            const auto after = streamThrough (flow.realtimePort(), next, expected.shape (2));
            ASSERT_EQ (after.shape (2), expected.shape (2)) << "the worker did not answer the reset";
            EXPECT_EQ (differences (after, expected), 0u) << "not what a fresh engine makes";
        }
    }

    LogCapture::start (plog::warning);
}

// In real time, as the audio thread drives it: a reset at any point of a stream (before
// the first model run, during the worker's cycles, with output queued) and then a new
// stream give exactly the output a fresh engine gives for the new stream alone.
TEST (RealtimePort, OutputAfterAResetIsAFreshEnginesInRealTime)
{
    const Signal before = makeTones (44100.0, 40 * 4096, 31);
    const Signal next = makeTones (44100.0, 30 * 4096, 32);
    const auto expected = freshOutput (std::make_shared<CopyingInference>(), next);
    ASSERT_GT (expected.shape (2), 4096u);

    for (const size_t sentBefore : { size_t { block }, size_t { 12 * 4096 }, size_t { 25 * 4096 }, size_t { 40 * 4096 } })
    {
        SCOPED_TRACE (std::to_string (sentBefore) + " samples before the reset");
        InferenceFlow flow (config, 44100.0, std::make_shared<CopyingInference>());
        const Signal first = xt::view (before, xt::all(), xt::range (0, sentBefore));
        // Some of its output taken, some left queued or still being made.
        const auto taken = streamThrough (flow.realtimePort(), first, 4096, std::chrono::milliseconds (300));
        flow.realtimePort().requestReset();
        EXPECT_EQ (flow.realtimePort().outputAvailable(), 0u);
        const auto after = streamThrough (flow.realtimePort(), next, expected.shape (2));
        ASSERT_EQ (after.shape (2), expected.shape (2));
        EXPECT_EQ (differences (after, expected), 0u) << "not what a fresh engine makes";
    }
}
