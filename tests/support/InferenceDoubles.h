#pragma once

// Test doubles of IInference for engine and processor tests: no runtime, no model.

#include <IInference.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

// Output = gain x input. gain 1 makes the "vocals" equal the mixture's spectrum.
class ScalingInference : public IInference
{
public:
    explicit ScalingInference (float outputGain = 1.0f) : gain (outputGain) {}

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        runsStarted.fetch_add (1);
        const auto n = static_cast<size_t> (dims[0] * dims[1] * dims[2] * dims[3]);
        if (gain == 1.0f)
            std::copy (input, input + n, output);
        else
            std::transform (input, input + n, output, [g = gain] (float v) { return v * g; });
        runsFinished.fetch_add (1);
        return true;
    }

    std::atomic<int> runsStarted { 0 };
    std::atomic<int> runsFinished { 0 };

private:
    float gain;
};

// Copies the model input to its output.
class CopyingInference : public ScalingInference
{
public:
    CopyingInference() : ScalingInference (1.0f) {}
};

// Copies like CopyingInference, but each run first sleeps for the given time.
class SlowInference : public ScalingInference
{
public:
    explicit SlowInference (std::chrono::milliseconds runTime) : duration (runTime) {}

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        slowRunsStarted.fetch_add (1);
        std::this_thread::sleep_for (duration);
        return ScalingInference::run (input, output, dims);
    }

    // Counts runs as soon as they begin (before the sleep).
    std::atomic<int> slowRunsStarted { 0 };

private:
    std::chrono::milliseconds duration;
};

// A run that fails after logging, as the ONNX backend does: writes nothing, reports the failure.
class FailingInference : public IInference
{
public:
    bool run (const float*, float*, const std::array<int64_t, 4>&) override
    {
        runs.fetch_add (1);
        return false;
    }

    std::atomic<int> runs { 0 };
};

// Scales like ScalingInference for its first runs; run number failingRun (from 1) and
// every later one throws, or reports a failure when throws is false.
class FailingLaterInference : public ScalingInference
{
public:
    FailingLaterInference (int failingRun, float outputGain, bool throws = true)
        : ScalingInference (outputGain), failAt (failingRun), throwing (throws) {}

    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        if (calls.fetch_add (1) + 1 >= failAt)
        {
            if (throwing)
                throw std::runtime_error ("model backend gave up");
            return false;
        }
        return ScalingInference::run (input, output, dims);
    }

    std::atomic<int> calls { 0 };

private:
    int failAt;
    bool throwing;
};

// A run that throws, as a backend failing outside its guarded model run would.
class ThrowingInference : public IInference
{
public:
    bool run (const float*, float*, const std::array<int64_t, 4>&) override
    {
        throw std::runtime_error ("model backend gave up");
    }
};

// Copies like CopyingInference, but every run holds until release(): a run is still
// going when a test looks, however slow or busy the machine.
class HeldInference : public ScalingInference
{
public:
    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        {
            std::unique_lock lock (mutex);
            ++held;
            condition.notify_all();
            condition.wait (lock, [this] { return released; });
        }
        return ScalingInference::run (input, output, dims);
    }

    void release()
    {
        {
            std::lock_guard lock (mutex);
            released = true;
        }
        condition.notify_all();
    }

    // True once a run is held; the limit only turns a hang into a failure.
    bool waitUntilHeld (std::chrono::seconds limit = std::chrono::seconds (300))
    {
        std::unique_lock lock (mutex);
        return condition.wait_for (lock, limit, [this] { return held > 0; });
    }

    int heldRuns()
    {
        std::lock_guard lock (mutex);
        return held;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    int held = 0;
};
