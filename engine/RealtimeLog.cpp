/*
 * Passes log entries from one writer to one drainer through a fixed ring. pushed and drained are
 * running totals, and a total modulo the capacity gives the slot. Each side publishes its own
 * total with a release store and reads the other's with acquire, so an entry is complete before it
 * is read and copied before its slot is reused.
 */
#include "RealtimeLog.h"

#include <algorithm>

RealtimeLog::RealtimeLog (size_t capacity)
    : entries (std::max<size_t> (capacity, 1))
{
}

bool RealtimeLog::wants (plog::Severity severity) noexcept
{
    const auto* logger = plog::get<PLOG_DEFAULT_INSTANCE_ID>();
    return logger != nullptr && logger->checkSeverity (severity);
}

void RealtimeLog::push (const Entry& entry) noexcept
{
    const uint64_t head = pushed.load (std::memory_order_relaxed);
    // With capacity 4, pushed 10 and drained 6 mean full.
    if (head - drained.load (std::memory_order_acquire) >= entries.size())
    {
        droppedCount.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    entries[head % entries.size()] = entry;
    pushed.store (head + 1, std::memory_order_release);
}

size_t RealtimeLog::drain()
{
    auto* logger = plog::get<PLOG_DEFAULT_INSTANCE_ID>();
    // Reading the total once bounds the loop: records pushed meanwhile wait for the next call.
    const uint64_t head = pushed.load (std::memory_order_acquire);
    uint64_t tail = drained.load (std::memory_order_relaxed);
    const size_t count = static_cast<size_t> (head - tail);

    for (; tail != head; ++tail)
    {
        // Copying first frees the slot before the slow formatting and writing begin.
        const Entry entry = entries[tail % entries.size()];
        drained.store (tail + 1, std::memory_order_release);
        // The level may have changed since the push; such a record is dropped here but still
        // counts in the return value.
        if (logger == nullptr || ! logger->checkSeverity (entry.severity))
            continue;

        plog::Record record (entry.severity, entry.function, static_cast<size_t> (entry.line), "", nullptr, PLOG_DEFAULT_INSTANCE_ID);
        if (entry.text0 != nullptr)
            record << entry.text0;
        if (entry.values > 0)
            record << entry.value0;
        if (entry.text1 != nullptr)
            record << entry.text1;
        if (entry.values > 1)
            record << entry.value1;
        if (entry.text2 != nullptr)
            record << entry.text2;
        *logger += record;
    }

    // The dropped total only grows, so 7 now and 3 reported means 4 new losses. They stay pending
    // while the logger does not take warnings.
    const uint64_t lost = droppedCount.load (std::memory_order_relaxed);
    if (lost != droppedReported && logger != nullptr && logger->checkSeverity (plog::warning))
    {
        *logger += plog::Record (plog::warning, "RealtimeLog::drain", __LINE__, "", nullptr, PLOG_DEFAULT_INSTANCE_ID).ref()
                   << "Log queue of the audio thread was full: " << lost - droppedReported << " records left out";
        droppedReported = lost;
    }
    return count;
}
