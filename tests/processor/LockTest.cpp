// Counts, on the thread that runs processBlock, every lock and condition-variable call
// and every sleep (SyncCallCounter.h), the thread's voluntary context switches (the
// kernel counts one whenever the thread blocks, whatever it blocked in) and its page
// faults. Not built under sanitizers, which intercept these themselves.

#include "ProcessorDriver.h"
#include "SyncCallCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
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

namespace
{
constexpr uint64_t presentBit = uint64_t { 1 } << 63;
constexpr uint64_t exclusiveBit = uint64_t { 1 } << 56;

// A child process that shares every private page of this one until it is let go, as a
// fork by the host leaves them: each page is then write-protected and shared, so that
// this process's next write to it faults (copy on write). While the child lives, a page
// counts as exclusively mapped (page map bit 56) only once this process has written it,
// or mapped it for writing, since. Made with a raw clone, so that no fork handler of
// the C library writes anything in this process; the child only waits and exits.
class SharedPages
{
public:
    SharedPages()
    {
        if (pipe (release) != 0)
            return;
        child = static_cast<pid_t> (syscall (SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
        if (child == 0)
        {
            char byte;
            syscall (SYS_read, release[0], &byte, 1);
            syscall (SYS_exit_group, 0);
        }
    }

    ~SharedPages()
    {
        if (child > 0)
        {
            (void) ! write (release[1], "x", 1);
            int status = 0;
            waitpid (child, &status, 0);
        }
        close (release[0]);
        close (release[1]);
    }

    bool made() const noexcept { return child > 0; }

private:
    int release[2] = { -1, -1 };
    pid_t child = -1;
};

// Page map entries of [start, end), read into entries (sized beforehand).
bool readPageMap (int pagemap, uintptr_t start, uintptr_t end, std::vector<uint64_t>& entries)
{
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    const auto bytes = static_cast<ssize_t> ((end - start) / pageSize * sizeof (uint64_t));
    return static_cast<size_t> (bytes) <= entries.size() * sizeof (uint64_t)
        && pread (pagemap, entries.data(), static_cast<size_t> (bytes), static_cast<off_t> (start / pageSize * sizeof (uint64_t))) == bytes;
}

// Whether this kernel reports exclusively mapped pages: a written page is one, until a
// child shares it, and again once written.
bool exclusiveMarksWork (int pagemap)
{
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    auto* page = static_cast<volatile char*> (mmap (nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::vector<uint64_t> entry (1);
    const auto address = reinterpret_cast<uintptr_t> (page);
    page[0] = 1;
    bool works = readPageMap (pagemap, address, address + pageSize, entry) && (entry[0] & exclusiveBit) != 0;
    {
        SharedPages shared;
        works = works && shared.made() && readPageMap (pagemap, address, address + pageSize, entry) && (entry[0] & exclusiveBit) == 0;
        page[0] = 2;
        works = works && readPageMap (pagemap, address, address + pageSize, entry) && (entry[0] & exclusiveBit) != 0;
    }
    munmap (const_cast<char*> (page), pageSize);
    return works;
}

struct Range
{
    uintptr_t start = 0, end = 0;
    bool contains (uintptr_t a) const noexcept { return a >= start && a < end; }
};

// The private writable anonymous mappings (the heap among them): where the processor's
// and the engine's objects and buffers live.
std::vector<Range> anonymousWritableMappings()
{
    std::vector<Range> ranges;
    std::ifstream maps ("/proc/self/maps");
    std::string line;
    while (std::getline (maps, line))
    {
        std::istringstream fields (line);
        std::string span, perms, offset, device, inode, name;
        fields >> span >> perms >> offset >> device >> inode;
        std::getline (fields >> std::ws, name);
        if (perms.size() < 4 || perms[1] != 'w' || perms[3] != 'p' || inode != "0" || (! name.empty() && name != "[heap]"))
            continue;
        const auto dash = span.find ('-');
        ranges.push_back ({ std::stoull (span.substr (0, dash), nullptr, 16), std::stoull (span.substr (dash + 1), nullptr, 16) });
    }
    return ranges;
}

Range pagesOf (const void* data, size_t bytes)
{
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t> (data) & ~(pageSize - 1);
    return { start, (reinterpret_cast<uintptr_t> (data) + bytes + pageSize - 1) & ~(pageSize - 1) };
}

// Copies like CopyingInference; once parked, its next run waits until let go, and the
// engine's worker stands still in it.
class ParkingInference : public IInference
{
public:
    bool run (const float* input, float* output, const std::array<int64_t, 4>& dims) override
    {
        {
            std::unique_lock lock (mutex);
            if (parking)
            {
                parked = true;
                condition.notify_all();
                condition.wait (lock, [this] { return ! parking; });
            }
        }
        std::copy_n (input, static_cast<size_t> (dims[0] * dims[1] * dims[2] * dims[3]), output);
        return true;
    }

    void park()
    {
        std::lock_guard lock (mutex);
        parking = true;
    }

    bool isParked()
    {
        std::lock_guard lock (mutex);
        return parked;
    }

    void letGo()
    {
        {
            std::lock_guard lock (mutex);
            parking = false;
        }
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool parking = false, parked = false;
};
} // namespace

// Everything the audio thread writes is mapped for writing at preparation, and barred
// from background huge-page collapsing, whatever the rate (at 8 kHz every ring is
// smaller than a huge page).
// - The processor is placed where a host's heap may put it, its first page holding
//   nothing the preparation writes, and prepared while a child process shares every
//   page (as after a fork by the host: the next write to each page faults). Afterwards
//   every page of every span in realtimeMemory() must be this process's own, mapped
//   for writing.
// - Then the audio thread plays blocks (stem switches, bypass fades, late output, input
//   left out) while the engine's worker stands still, every page shared again: every
//   page it wrote, outside its own stack and the host's buffer, must be in
//   realtimeMemory(), or a buffer is missing from that list.
TEST (AudioThreadLocks, PreparationKeepsWhatTheAudioThreadTouchesResident)
{
    if (! std::ifstream ("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel has no transparent huge pages to bar";
    const int pagemap = open ("/proc/self/pagemap", O_RDONLY);
    ASSERT_GE (pagemap, 0);
    if (! exclusiveMarksWork (pagemap))
    {
        close (pagemap);
        GTEST_SKIP() << "this kernel does not report exclusively mapped pages";
    }
    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));

    for (const double rate : { 8000.0, 44100.0 })
    {
        SCOPED_TRACE (std::to_string (rate) + " Hz");
        // The object's first bytes (its virtual table pointer) alone on a page.
        const size_t objectBytes = sizeof (AudioPluginAudioProcessor);
        const size_t offset = pageSize - alignof (AudioPluginAudioProcessor);
        ASSERT_EQ (offset % alignof (AudioPluginAudioProcessor), 0u);
        const size_t storageBytes = (offset + objectBytes + pageSize - 1) / pageSize * pageSize;
        std::unique_ptr<char, decltype (&std::free)> storage (static_cast<char*> (std::aligned_alloc (pageSize, storageBytes)), &std::free);
        auto parking = std::make_shared<ParkingInference>();
        auto* processor = new (storage.get() + offset) AudioPluginAudioProcessor (sourceWith ([parking] { return parking; }));
        const std::unique_ptr<AudioPluginAudioProcessor, void (*) (AudioPluginAudioProcessor*)> destroy (
            processor, [] (AudioPluginAudioProcessor* p) { p->~AudioPluginAudioProcessor(); });

        std::vector<uint64_t> entries (1 << 20);
        std::vector<AudioPluginAudioProcessor::MemorySpan> spans;
        std::vector<size_t> notWritable;
        {
            SharedPages shared;
            ASSERT_TRUE (shared.made());
            processor->setNonRealtime (true);
            processor->prepareToPlay (rate, 512);
            spans = processor->realtimeMemory();
            for (const auto& span : spans)
            {
                const auto pages = pagesOf (span.data, span.bytes);
                notWritable.push_back (0);
                if (! readPageMap (pagemap, pages.start, pages.end, entries))
                    notWritable.back() = SIZE_MAX;
                else
                    for (size_t i = 0; i < (pages.end - pages.start) / pageSize; ++i)
                        notWritable.back() += (entries[i] & presentBit) == 0 || (entries[i] & exclusiveBit) == 0 ? 1 : 0;
            }
        }
        EXPECT_GE (spans.size(), 8u) << "processor, its buffers and delay, the engine, its rings and log queue";
        for (size_t k = 0; k < spans.size(); ++k)
        {
            const auto& span = spans[k];
            const auto pages = pagesOf (span.data, span.bytes);
            EXPECT_EQ (notWritable[k], 0u) << span.bytes << " bytes at " << span.data << ": pages not mapped for writing";
            for (uintptr_t page = pages.start; page < pages.end; page += 64 * pageSize)
                EXPECT_NE (mappingFlags (reinterpret_cast<const void*> (page)).find (" nh"), std::string::npos)
                    << span.bytes << " bytes: " << mappingFlags (reinterpret_cast<const void*> (page));
        }

        // Offline, so that the stems are current, then in real time until the worker
        // has taken the next input and stands still in its model run.
        const auto latency = static_cast<size_t> (processor->getLatencySamples());
        constexpr int countedBlocks = 700;   // more than the engine holds queued
        const auto input = makeNoise (latency + static_cast<size_t> (2 * rate) + (400 + countedBlocks + 1) * 512, 5);
        juce::AudioBuffer<float> hostBuffer (2, 512);
        juce::MidiBuffer midi;
        size_t position = 0;
        const auto playBlock = [&] (juce::AudioBuffer<float>& buffer, bool bypassed)
        {
            buffer.copyFrom (0, 0, input.left.data() + position, 512);
            buffer.copyFrom (1, 0, input.right.data() + position, 512);
            if (bypassed)
                processor->processBlockBypassed (buffer, midi);
            else
                processor->processBlock (buffer, midi);
            position += 512;
        };
        while (position < latency + static_cast<size_t> (2 * rate))
            playBlock (hostBuffer, false);
        parking->park();
        processor->setNonRealtime (false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (1);
        while (! parking->isParked() && std::chrono::steady_clock::now() < deadline && position + (countedBlocks + 1) * 512 <= input.size())
        {
            playBlock (hostBuffer, false);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        ASSERT_TRUE (parking->isParked());

        // The audio thread: its buffer and stack made before the pages are shared; it
        // starts when a byte arrives through one pipe, says it is done through another,
        // and ends (freeing what ending frees) only after the marks are read. Pipes, so
        // that the handshakes write no memory of this process.
        int go[2], done[2];
        ASSERT_EQ (pipe (go), 0);
        ASSERT_EQ (pipe (done), 0);
        std::atomic<uintptr_t> stackAt { 0 };
        Range hostData;
        std::thread audioThread ([&]
        {
            bool bypassed = false;
            juce::AudioBuffer<float> buffer (2, 512);
            buffer.clear();
            hostData = pagesOf (buffer.getReadPointer (0), static_cast<size_t> (buffer.getReadPointer (1) + 512 - buffer.getReadPointer (0)) * sizeof (float));
            char byte = 0;
            stackAt = reinterpret_cast<uintptr_t> (&byte);
            if (read (go[0], &byte, 1) != 1)
                return;
            for (int block = 0; block < countedBlocks; ++block)
            {
                if (block % 7 == 0)
                    processor->setVocalsSelected (! processor->getVocalsSelected());
                if (block % 11 == 0)
                    bypassed = ! bypassed;
                playBlock (buffer, bypassed);
            }
            (void) ! write (done[1], "d", 1);
            (void) ! read (go[0], &byte, 1);
        });
        while (stackAt.load() == 0)
            std::this_thread::yield();

        // Everything the check needs is made now: nothing but the audio thread may write
        // between the protection and the reading of the marks.
        auto mappings = anonymousWritableMappings();
        // This thread's own thread-local block (its blocking calls write there).
        const auto ownThreadBlock = reinterpret_cast<uintptr_t> (&errno);
        Range audioStack, ownThreadLocals;
        for (const auto& m : mappings)
        {
            if (m.contains (stackAt.load()))
                audioStack = m;
            if (m.contains (ownThreadBlock))
                ownThreadLocals = m;
        }
        std::vector<Range> allowed;
        for (const auto& span : spans)
            allowed.push_back (pagesOf (span.data, span.bytes));
        allowed.push_back (audioStack);
        allowed.push_back (ownThreadLocals);
        allowed.push_back (hostData);
        allowed.push_back (pagesOf (entries.data(), entries.size() * sizeof (uint64_t)));
        std::vector<uintptr_t> strays (1024, 0);
        allowed.push_back (pagesOf (strays.data(), strays.size() * sizeof (uintptr_t)));
        size_t strayCount = 0;
        const auto statsBefore = processor->getRealtimeStats();

        {
            SharedPages shared;
            ASSERT_TRUE (shared.made());
            ASSERT_EQ (write (go[1], "g", 1), 1);
            char byte = 0;
            ASSERT_EQ (read (done[0], &byte, 1), 1);
            for (const auto& m : mappings)
            {
                if (! readPageMap (pagemap, m.start, m.end, entries))
                    continue;
                for (uintptr_t page = m.start; page < m.end; page += pageSize)
                {
                    const uint64_t entry = entries[(page - m.start) / pageSize];
                    if ((entry & presentBit) == 0 || (entry & exclusiveBit) == 0)
                        continue;
                    if (std::none_of (allowed.begin(), allowed.end(), [page] (const Range& r) { return r.contains (page); }) && strayCount < strays.size())
                        strays[strayCount++] = page;
                }
            }
        }
        ASSERT_EQ (write (go[1], "e", 1), 1);
        audioThread.join();
        parking->letGo();
        for (const int fd : { go[0], go[1], done[0], done[1] })
            close (fd);

        const auto statsAfter = processor->getRealtimeStats();
        EXPECT_GT (statsAfter.lateSamples, statsBefore.lateSamples) << "the audio thread met the standing worker";
        std::ostringstream listing;
        for (size_t i = 0; i < std::min<size_t> (strayCount, 10); ++i)
        {
            listing << " " << std::hex << strays[i];
            std::ifstream maps ("/proc/self/maps");
            for (std::string line; std::getline (maps, line);)
            {
                const auto dash = line.find ('-');
                const auto from = std::stoull (line.substr (0, dash), nullptr, 16), to = std::stoull (line.substr (dash + 1), nullptr, 16);
                if (strays[i] >= from && strays[i] < to)
                    listing << " (in " << line << ")";
            }
        }
        EXPECT_EQ (strayCount, 0u) << "pages the audio thread wrote outside realtimeMemory():" << listing.str();
    }
    close (pagemap);
}
