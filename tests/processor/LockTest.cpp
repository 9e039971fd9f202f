// Counts, on the thread that runs processBlock, every lock and condition-variable call
// and every sleep (SyncCallCounter.h), the thread's voluntary context switches (the
// kernel counts one whenever the thread blocks, whatever it blocked in) and its page
// faults. Not built under sanitizers, which intercept these themselves.

#include "ProcessorDriver.h"
#include "SyncCallCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
long pageFaults()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

struct CountedBlocks
{
    uint64_t syncCalls = 0;
    long switches = 0, faults = 0;
    size_t blocks = 0, blocksWithSyncCalls = 0, newOutputBlocks = 0, lateBlocks = 0, reportingBlocks = 0;
};

// Blocks come at most 20 times faster than real time, so that the engine keeps up and
// new output arrives between blocks, as with a host.
void countBlocks (AudioPluginAudioProcessor& processor, double rate, const StereoBuffer& input, int blockSize, size_t from,
                  size_t to, CountedBlocks& counted)
{
    const auto start = std::chrono::steady_clock::now();
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (size_t position = from; position + static_cast<size_t> (blockSize) <= to; position += static_cast<size_t> (blockSize))
    {
        buffer.copyFrom (0, 0, input.left.data() + position, blockSize);
        buffer.copyFrom (1, 0, input.right.data() + position, blockSize);
        const auto before = processor.getRealtimeStats();
        const auto calls = audioThreadSyncCalls.load();
        const long switches = voluntarySwitches();
        const long faults = pageFaults();
        countThisThread = true;
        processor.processBlock (buffer, midi);
        countThisThread = false;
        counted.faults += pageFaults() - faults;
        counted.switches += voluntarySwitches() - switches;
        const uint64_t blockCalls = audioThreadSyncCalls.load() - calls;
        const auto after = processor.getRealtimeStats();

        ++counted.blocks;
        counted.syncCalls += blockCalls;
        counted.blocksWithSyncCalls += blockCalls > 0 ? 1 : 0;
        counted.newOutputBlocks += after.newOutputBlocks != before.newOutputBlocks ? 1 : 0;
        counted.lateBlocks += after.lateSamples != before.lateSamples ? 1 : 0;
        counted.reportingBlocks += after.underrunBursts != before.underrunBursts ? 1 : 0;
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                   std::chrono::duration<double> (static_cast<double> (position + static_cast<size_t> (blockSize) - from) / rate / 20.0)));
    }
}
} // namespace

TEST (AudioThreadLocks, CountingSeesLocksWaitsAndSleeps)
{
    std::mutex mutex;
    std::condition_variable condition;
    const auto calls = audioThreadSyncCalls.load();
    const long switches = voluntarySwitches();
    countThisThread = true;
    {
        std::unique_lock lock (mutex);
        condition.wait_for (lock, std::chrono::milliseconds (1));
    }
    condition.notify_one();
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
    countThisThread = false;
    EXPECT_GE (audioThreadSyncCalls.load() - calls, 3u);
    EXPECT_GE (voluntarySwitches() - switches, 1);
}

// Offline rendering waits for the engine, so there the same call does lock: the
// counting sees the engine's own locks.
TEST (AudioThreadLocks, OfflineBlocksDoLock)
{
    AudioPluginAudioProcessor processor (copyingSource());
    processor.setNonRealtime (true);
    processor.prepareToPlay (44100.0, 512);
    const auto input = makeNoise (static_cast<size_t> (processor.getLatencySamples()) + 44100, 3);
    CountedBlocks counted;
    countBlocks (processor, 44100.0, input, 512, 0, input.size(), counted);
    EXPECT_GT (counted.blocksWithSyncCalls, 0u);
}

// Real time: no block locks, waits, sleeps or blocks, whether it primes, finds new
// engine output, plays silence for late output or ends an underrun burst.
TEST (AudioThreadLocks, RealtimeBlocksNeverLockOrBlock)
{
    struct Case { double rate; int blockSize; };
    for (const auto& c : { Case { 44100.0, 512 }, Case { 48000.0, 64 } })
    {
        AudioPluginAudioProcessor processor (copyingSource());
        processor.setNonRealtime (false);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto input = makeNoise (static_cast<size_t> (processor.getLatencySamples()) + static_cast<size_t> (3 * c.rate), 4);
        CountedBlocks counted;
        countBlocks (processor, c.rate, input, c.blockSize, 0, input.size(), counted);
        EXPECT_GT (counted.newOutputBlocks, 0u) << c.rate << " Hz";
        EXPECT_EQ (counted.syncCalls, 0u) << c.rate << " Hz: in " << counted.blocksWithSyncCalls << " of " << counted.blocks << " blocks";
        EXPECT_EQ (counted.switches, 0) << c.rate << " Hz";
        EXPECT_EQ (counted.faults, 0) << c.rate << " Hz";
    }

    auto gated = std::make_shared<GatedInference>();
    AudioPluginAudioProcessor processor (sourceWith ([gated] { return gated; }));
    processor.setNonRealtime (false);
    processor.prepareToPlay (44100.0, 512);
    const auto stalledUntil = static_cast<size_t> (processor.getLatencySamples()) + 40 * 512;
    const auto input = makeNoise (stalledUntil + 44100, 8);
    CountedBlocks counted;
    countBlocks (processor, 44100.0, input, 512, 0, stalledUntil, counted);
    gated->openGate();
    ASSERT_TRUE (waitForEngineToCatchUp (processor, 10 * 512)) << "the worker never caught up";
    countBlocks (processor, 44100.0, input, 512, stalledUntil, input.size(), counted);
    EXPECT_GT (counted.lateBlocks, 0u);
    EXPECT_GT (counted.reportingBlocks, 0u);
    EXPECT_EQ (counted.syncCalls, 0u) << "in " << counted.blocksWithSyncCalls << " of " << counted.blocks << " blocks";
    EXPECT_EQ (counted.switches, 0);
    EXPECT_EQ (counted.faults, 0);
}

namespace
{
struct Segment
{
    uintptr_t start = 0, end = 0;   // page-aligned
    bool writable = false;
};

struct ModuleSearch
{
    uintptr_t address = 0;
    std::vector<Segment> segments;
};

int findModule (dl_phdr_info* module, size_t, void* data)
{
    auto& search = *static_cast<ModuleSearch*> (data);
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    std::vector<Segment> segments;
    bool holdsAddress = false;
    for (int i = 0; i < module->dlpi_phnum; ++i)
    {
        const auto& segment = module->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const uintptr_t start = module->dlpi_addr + segment.p_vaddr;
        holdsAddress |= search.address >= start && search.address - start < segment.p_memsz;
        segments.push_back ({ start & ~(pageSize - 1), (start + segment.p_memsz + pageSize - 1) & ~(pageSize - 1),
                              (segment.p_flags & PF_W) != 0 });
    }
    if (holdsAddress)
        search.segments = segments;
    return holdsAddress ? 1 : 0;
}

// Pages of [start, end) that the process's page tables do not map (pagemap bit 63).
size_t unmappedPages (int pagemap, uintptr_t start, uintptr_t end)
{
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    std::vector<uint64_t> entries ((end - start) / pageSize);
    const auto bytes = static_cast<ssize_t> (entries.size() * sizeof (uint64_t));
    if (pread (pagemap, entries.data(), static_cast<size_t> (bytes), static_cast<off_t> (start / pageSize * sizeof (uint64_t))) != bytes)
        return entries.size();
    size_t unmapped = 0;
    for (const auto entry : entries)
        unmapped += (entry >> 63) == 0 ? 1 : 0;
    return unmapped;
}
} // namespace

// A rare path's first run on the audio thread (the first late block, say) must not
// fault on a code page no block has needed before: preparation maps the module's
// pages. The code and constants are unmapped first (they come back from the file),
// so that what an earlier test ran does not count.
TEST (AudioThreadLocks, PreparationMapsEveryPageOfThePluginCode)
{
    ModuleSearch search;
    search.address = reinterpret_cast<uintptr_t> (&findModule);
    ASSERT_EQ (dl_iterate_phdr (findModule, &search), 1);
    const int pagemap = open ("/proc/self/pagemap", O_RDONLY);
    ASSERT_GE (pagemap, 0);

    size_t before = 0;
    for (const auto& segment : search.segments)
        if (! segment.writable)
        {
            madvise (reinterpret_cast<void*> (segment.start), segment.end - segment.start, MADV_DONTNEED);
            before += unmappedPages (pagemap, segment.start, segment.end);
        }

    AudioPluginAudioProcessor processor (copyingSource());
    processor.setNonRealtime (false);
    processor.prepareToPlay (48000.0, 64);

    for (const auto& segment : search.segments)
        EXPECT_EQ (unmappedPages (pagemap, segment.start, segment.end), 0u) << std::hex << segment.start << "-" << segment.end;
    close (pagemap);
    EXPECT_GT (before, 1000u) << "the code was not unmapped: the test shows nothing";
}

// A host's session: bypass on and off, a stop (reset, called on the audio thread), stem
// switches every few blocks, and a model that fails mid-stream. Nothing locks, waits,
// sleeps, blocks or faults, the reset included.
TEST (AudioThreadLocks, SessionEventsNeverLockOrBlock)
{
    struct Case { double rate; int blockSize; int failingRun; };
    for (const auto& c : { Case { 44100.0, 32, 0 }, Case { 48000.0, 4096, 3 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.blockSize) + "-sample blocks");
        auto model = std::make_shared<FailingLaterInference> (c.failingRun > 0 ? c.failingRun : INT32_MAX, 0.25f);
        AudioPluginAudioProcessor processor (sourceWith ([model] { return model; }));
        processor.setNonRealtime (false);
        processor.prepareToPlay (c.rate, c.blockSize);
        const auto input = makeNoise (static_cast<size_t> (processor.getLatencySamples()) + static_cast<size_t> (7 * c.rate), 12);
        uint64_t syncCalls = 0;
        long switches = 0, faults = 0;
        const auto session = playSession (processor, c.rate, c.blockSize, input, [&] (const std::function<void()>& calls)
        {
            const auto calledBefore = audioThreadSyncCalls.load();
            const long switchesBefore = voluntarySwitches();
            const long faultsBefore = pageFaults();
            countThisThread = true;
            calls();
            countThisThread = false;
            faults += pageFaults() - faultsBefore;
            switches += voluntarySwitches() - switchesBefore;
            syncCalls += audioThreadSyncCalls.load() - calledBefore;
        });
        EXPECT_EQ (session.resets, 1u);
        if (c.failingRun > 0)
            EXPECT_GE (model->calls.load(), c.failingRun) << "the model never failed";
        EXPECT_EQ (syncCalls, 0u);
        EXPECT_EQ (switches, 0);
        EXPECT_EQ (faults, 0);
    }
}

namespace
{
// The flags line of the mapping that holds address, from /proc/self/smaps.
std::string mappingFlags (const void* address)
{
    const auto a = reinterpret_cast<uintptr_t> (address);
    std::ifstream smaps ("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline (smaps, line))
    {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream header (line);
        if (header >> std::hex >> start >> dash >> end && dash == '-' && line.find (':') > line.find (' '))
            inside = a >= start && a < end;
        else if (inside && line.rfind ("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}
} // namespace

// Everything the audio thread touches (the processor, its buffers, the engine's rings and
// log queue) is mapped at preparation and barred from background huge-page collapsing,
// whatever the rate: at 8 kHz every ring is smaller than a huge page.
TEST (AudioThreadLocks, PreparationKeepsWhatTheAudioThreadTouchesResident)
{
    if (! std::ifstream ("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel has no transparent huge pages to bar";
    const int pagemap = open ("/proc/self/pagemap", O_RDONLY);
    ASSERT_GE (pagemap, 0);
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    for (const double rate : { 8000.0, 44100.0 })
    {
        auto processor = std::make_unique<AudioPluginAudioProcessor> (copyingSource());
        processor->prepareToPlay (rate, 512);
        const auto spans = processor->realtimeMemory();
        EXPECT_GE (spans.size(), 8u) << "processor, its buffers and delay, the engine, its rings and log queue";
        for (const auto& span : spans)
        {
            const auto start = reinterpret_cast<uintptr_t> (span.data) & ~(pageSize - 1);
            const auto end = (reinterpret_cast<uintptr_t> (span.data) + span.bytes + pageSize - 1) & ~(pageSize - 1);
            EXPECT_EQ (unmappedPages (pagemap, start, end), 0u) << rate << " Hz, " << span.bytes << " bytes";
            for (uintptr_t page = start; page < end; page += 64 * pageSize)
                EXPECT_NE (mappingFlags (reinterpret_cast<const void*> (page)).find (" nh"), std::string::npos)
                    << rate << " Hz, " << span.bytes << " bytes: " << mappingFlags (reinterpret_cast<const void*> (page));
        }
    }
    close (pagemap);
}
