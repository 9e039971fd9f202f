#pragma once

#include <plog/Log.h>

#include <atomic>
#include <cstdint>
#include <vector>

// Log records from a thread that must not format text, lock or allocate (the audio
// thread). The writer puts the record's parts into a queue allocated once; another
// thread formats them and writes them through the process-wide logger. Exactly one
// thread writes and one drains at a time.
class RealtimeLog
{
public:
    // Texts and the function name must outlive the queue (string literals). A record
    // reads text0 value0 text1 value1 text2, leaving out null texts and unused values.
    struct Entry
    {
        plog::Severity severity = plog::none;
        const char* function = "";
        int line = 0;
        const char* text0 = nullptr;
        uint64_t value0 = 0;
        const char* text1 = nullptr;
        uint64_t value1 = 0;
        const char* text2 = nullptr;
        int values = 0;
    };

    explicit RealtimeLog (size_t capacity);

    RealtimeLog (const RealtimeLog&) = delete;
    RealtimeLog& operator= (const RealtimeLog&) = delete;

    // Whether the logger would keep a record of this severity (no lock, no allocation).
    static bool wants (plog::Severity severity) noexcept;

    // Writer: queues the record; when the queue is full it is counted and left out.
    void push (const Entry& entry) noexcept;

    // Drainer: writes every queued record, oldest first; returns how many.
    size_t drain();

    // The queue's storage, for keeping it resident.
    const void* storage() const noexcept { return entries.data(); }
    size_t storageBytes() const noexcept { return entries.size() * sizeof (Entry); }

    // Records left out because the queue was full.
    uint64_t dropped() const noexcept { return droppedCount.load (std::memory_order_relaxed); }

private:
    std::vector<Entry> entries;
    alignas (64) std::atomic<uint64_t> pushed { 0 };
    alignas (64) std::atomic<uint64_t> drained { 0 };
    std::atomic<uint64_t> droppedCount { 0 };
    uint64_t droppedReported = 0;   // drainer only
};
