/*
 * Checks a ring buffer of float channels from two sides: the order of its samples and the way its
 * memory is mapped. The first test moves numbered columns through write, read, peek and discard
 * until the storage wraps. The second builds a large ring and reads the process's own mappings
 * from /proc/self/smaps, so it depends on Linux.
 */
#include "SampleRing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::vector<float> ramp (float first, int n)
{
    std::vector<float> values (static_cast<size_t> (n));
    for (int i = 0; i < n; ++i)
        values[static_cast<size_t> (i)] = first + static_cast<float> (i);
    return values;
}

// The right channel runs 1000 above the left, so a swapped channel is as visible as a wrong
// column.
void writeColumns (SampleRing& ring, float first, int n)
{
    auto left = ramp (first, n), right = ramp (first + 1000.0f, n);
    const float* channels[] = { left.data(), right.data() };
    ring.write (channels, static_cast<uint64_t> (n));
}

struct Mapping
{
    unsigned long start = 0, end = 0;
    long rssKb = 0;
    // The parser adds a space at the end, so a search for a flag with a space on both sides also
    // finds the last one.
    std::string flags;
};

std::vector<Mapping> mappings()
{
    std::vector<Mapping> result;
    std::ifstream smaps ("/proc/self/smaps");
    std::string line;
    while (std::getline (smaps, line))
    {
        unsigned long start = 0, end = 0;
        // An address range opens a new entry, and the Rss and VmFlags lines that follow fill in
        // the latest entry.
        if (std::sscanf (line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find ('-') < line.find (' '))
            result.push_back ({ start, end, 0, {} });
        else if (! result.empty() && line.rfind ("Rss:", 0) == 0)
            std::istringstream (line.substr (4)) >> result.back().rssKb;
        else if (! result.empty() && line.rfind ("VmFlags:", 0) == 0)
            result.back().flags = line.substr (8) + " ";
    }
    return result;
}
}

TEST (SampleRing, ColumnsComeOutInOrderAcrossTheWrap)
{
    SampleRing ring (2, 5);
    writeColumns (ring, 0.0f, 3);
    std::vector<float> left (5), right (5);
    float* out[] = { left.data(), right.data() };
    ring.read (out, 2);
    EXPECT_EQ (left[1], 1.0f);
    EXPECT_EQ (right[0], 1000.0f);

    writeColumns (ring, 3.0f, 4); // wraps: columns 2..6 now held
    EXPECT_EQ (ring.available(), 5u);
    EXPECT_EQ (ring.freeRoom(), 0u);

    std::vector<float> peeked (5);
    // Reads channel 1 without consuming anything, which is why available() must still be 5
    // afterwards.
    ring.peek (1, peeked.data(), 5);
    EXPECT_EQ (peeked, (std::vector<float> { 1002, 1003, 1004, 1005, 1006 }));
    EXPECT_EQ (ring.available(), 5u);

    // Drops column 2, the oldest one held, so the next read starts at 3.
    ring.discard (1);
    ring.read (out, 4);
    EXPECT_EQ (std::vector<float> (left.begin(), left.begin() + 4), (std::vector<float> { 3, 4, 5, 6 }));
    EXPECT_EQ (std::vector<float> (right.begin(), right.begin() + 4), (std::vector<float> { 1003, 1004, 1005, 1006 }));
    EXPECT_EQ (ring.available(), 0u);
    EXPECT_EQ (ring.freeRoom(), 5u);
}

// A large ring is wholly resident once built, and the kernel may not collapse its pages
// later: a collapse while the audio thread reads it would fault and wait on that thread.
TEST (SampleRing, LargeStorageIsResidentAndKeptFromBackgroundCollapse)
{
    // Four channels of 2^20 floats at 4 bytes each come to 16 MiB.
    constexpr unsigned long ringBytes = 4ul * (1ul << 20) * sizeof (float);
    SampleRing ring (4, 1u << 20);

    bool found = false;
    for (const auto& m : mappings())
    {
        // In VmFlags, hg marks memory advised for huge pages and nh memory advised against them.
        // No mapping of the process may carry hg, not just the ring's.
        EXPECT_EQ (m.flags.find (" hg "), std::string::npos) << "mapping open to background collapse at " << std::hex << m.start;
        if (m.end - m.start == ringBytes && m.flags.find (" nh ") != std::string::npos)
        {
            found = true;
            EXPECT_EQ (static_cast<unsigned long> (m.rssKb) * 1024ul, ringBytes);
        }
    }
    // Without this the test would pass when no mapping has the ring's size and the nh flag.
    EXPECT_TRUE (found);
}
