/*
 * Carries a stream restart across threads through atomics and the two rings' counters.
 * requestReset publishes a new generation, and until servedGeneration matches it freshOutput
 * reports nothing and skipStaleOutput drops nothing. Both read outputStart only after that match,
 * so the worker has to store outputStart before servedGeneration.
 */
#include "StreamQueues.h"

#include <algorithm>

namespace
{
constexpr uint64_t numChannels = 2;

// Records the audio thread may queue between two of the worker's wake-ups.
constexpr size_t audioLogCapacity = 4096;

constexpr uint64_t generationBits = 16;
constexpr uint64_t generationMask = (uint64_t { 1 } << generationBits) - 1;
}

StreamQueues::StreamQueues (uint64_t inputCapacity, uint64_t outputCapacity, uint64_t firstInputWanted)
    : inputRing (numChannels, inputCapacity),
      outputRing (2 * numChannels, outputCapacity),
      inputWanted (firstInputWanted),
      audioLog (audioLogCapacity)
{
}

uint64_t StreamQueues::generationOf (uint64_t request) noexcept
{
    return request & generationMask;
}

uint64_t StreamQueues::inputMarkOf (uint64_t request) noexcept
{
    return request >> generationBits;
}

void StreamQueues::requestReset() noexcept
{
    // The mask wraps the generation from 65535 back to 0 and strips the old input mark.
    const uint64_t generation = generationOf (resetRequest.load (std::memory_order_relaxed) + 1);
    // With 480 samples written and generation 1 this stores 480 * 65536 + 1 = 31457281.
    resetRequest.store ((inputRing.writtenCount() << generationBits) | generation, std::memory_order_release);
}

bool StreamQueues::restartAnswered() const noexcept
{
    return servedGeneration.load (std::memory_order_acquire) == generationOf (resetRequest.load (std::memory_order_relaxed));
}

uint64_t StreamQueues::freshOutput() const noexcept
{
    if (! restartAnswered())
        return 0;
    const uint64_t start = outputStart.load (std::memory_order_acquire);
    const uint64_t read = outputRing.readCount();
    const uint64_t written = outputRing.writtenCount();
    // Read 100, start 300 and written 500 give 200, as the 200 stale samples don't count.
    return written - std::max (read, start);
}

void StreamQueues::skipStaleOutput() noexcept
{
    if (! restartAnswered())
        return;
    const uint64_t start = outputStart.load (std::memory_order_acquire);
    const uint64_t read = outputRing.readCount();
    // Without this test the unsigned difference would wrap once the reader has passed the start.
    if (start > read)
        outputRing.discard (start - read);
}
