/*
 * Drives a two-channel sample queue with columns whose values give away their index, so a lost,
 * repeated or misplaced column shows up as a wrong number. Data goes from numbered() into
 * append(), comes back through take() or takeAll(), and is compared by expectColumnsFrom(). The
 * table covers single takes with and without an overlap. The separate tests cover empty input, a
 * queue used across several calls, and more input than there is room for.
 */
#include "SampleFifo.h"

#include <gtest/gtest.h>

namespace
{
// Column i holds i on the left and -(i + 0.5) on the right, so every column is recognisable.
Signal numbered (uint64_t first, uint64_t count)
{
    Signal s (Signal::shape_type { 2, count });
    for (uint64_t i = 0; i < count; ++i)
    {
        s (0, i) = static_cast<float> (first + i);
        s (1, i) = -static_cast<float> (first + i) - 0.5f;
    }
    return s;
}

// An empty signal passes without a single comparison, so callers check the shape or the fill
// separately. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectColumnsFrom (const Signal& s, uint64_t firstValue, const std::string& what)
{
    for (uint64_t i = 0; i < s.shape (1); ++i)
    {
        ASSERT_EQ (s (0, i), static_cast<float> (firstValue + i)) << what << ", column " << i;
        ASSERT_EQ (s (1, i), -static_cast<float> (firstValue + i) - 0.5f) << what << ", column " << i;
    }
}

struct TakeCase
{
    const char* name;
    // Columns 0 to fill - 1 are queued before the take. An n of 0 asks for everything, and keep is
    // how many of the returned columns also stay in the queue.
    uint64_t fill, n, keep;
    // After a successful take the fill is fill - returned + keep, as in 10000 - 8192 + 4096 =
    // 5904. Asking for more than the fill returns nothing and leaves the queue as it was.
    uint64_t expectedReturned, expectedFill;
};

class SampleFifoTake : public testing::TestWithParam<TakeCase> {};
}

TEST_P (SampleFifoTake, ReturnsOldestColumnsAndKeepsTheTail)
{
    const auto& t = GetParam();
    SampleFifo fifo (2, 20000);
    fifo.append (numbered (0, t.fill));

    const Signal taken = fifo.take (t.n, t.keep);

    ASSERT_EQ (taken.shape (0), 2u);
    EXPECT_EQ (taken.shape (1), t.expectedReturned);
    EXPECT_EQ (fifo.fill(), t.expectedFill);
    expectColumnsFrom (taken, 0, "returned");

    // What stays starts with the last keep returned columns (or everything, if nothing was taken).
    const uint64_t firstLeft = t.expectedReturned == 0 ? 0 : t.expectedReturned - t.keep;
    // With 8192 returned and 4096 kept, the queue must go on at column 4096, the first one of the
    // overlap.
    expectColumnsFrom (fifo.takeAll(), firstLeft, "left in queue");
}

INSTANTIATE_TEST_SUITE_P (Table, SampleFifoTake, testing::Values (
    TakeCase { "allOfEmpty",            0,     0,    0,    0,    0 },
    TakeCase { "allOfFive",             5,     0,    0,    5,    0 },
    TakeCase { "overlappingTake",       10000, 8192, 4096, 8192, 5904 },
    TakeCase { "exactlyFillWithKeep",   10,    10,   3,    10,   3 },
    TakeCase { "moreThanFill",          10,    11,   0,    0,    10 },
    TakeCase { "moreThanFillWithKeep",  10,    11,   4,    0,    10 },
    TakeCase { "partialNoKeep",         10,    4,    0,    4,    6 },
    TakeCase { "fillOfCapacity",        20000, 1,    0,    1,    19999 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (SampleFifo, TakeAllOfEmptyQueueIsTwoByZero)
{
    SampleFifo fifo (2, 16);
    const Signal all = fifo.takeAll();
    EXPECT_EQ (all.shape (0), 2u);
    EXPECT_EQ (all.shape (1), 0u);
}

TEST (SampleFifo, AppendOfEmptyBlockChangesNothing)
{
    SampleFifo fifo (2, 16);
    fifo.append (numbered (0, 3));
    fifo.append (Signal (Signal::shape_type { 2, 0 }));
    EXPECT_EQ (fifo.fill(), 3u);
    expectColumnsFrom (fifo.takeAll(), 0, "after empty append");
}

TEST (SampleFifo, AppendsBehindValidColumnsAcrossTakes)
{
    SampleFifo fifo (2, 100);
    EXPECT_EQ (fifo.capacity(), 100u);

    fifo.append (numbered (0, 60));
    const Signal first = fifo.take (50, 10);   // leaves columns 40 ... 59
    expectColumnsFrom (first, 0, "first take");

    const Signal more = numbered (60, 30);
    // The rows of a Signal lie one after the other, so the right channel starts 30 floats in,
    // which is the column count of this block.
    const float* rows[2] = { more.data(), more.data() + 30 };
    fifo.append (rows, 30);

    // The take left 60 - 50 + 10 = 20 columns, and the 30 new ones make 50 of 100.
    EXPECT_EQ (fifo.fill(), 50u);
    EXPECT_EQ (fifo.freeRoom(), 50u);
    expectColumnsFrom (fifo.takeAll(), 40, "after pointer append");
}

TEST (SampleFifo, AppendBeyondTheRoomKeepsOnlyWhatFits)
{
    SampleFifo fifo (2, 8);
    fifo.append (numbered (0, 5));
    // Only three columns fit behind the first five, so 5, 6 and 7 go in and 8, 9 and 10 are
    // dropped.
    fifo.append (numbered (5, 6));
    EXPECT_EQ (fifo.fill(), 8u);
    expectColumnsFrom (fifo.takeAll(), 0, "after overfull append");
}
