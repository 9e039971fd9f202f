/*
 * Keeps each channel as one row of a fixed array with the queued columns packed at its start, so
 * removing columns shifts the rest down instead of moving a read position. One fill count serves
 * all channels and changes only after every row is copied. Both appends end in the pointer version
 * and take ends in takeInto, while takeAll copies directly.
 */
#include "SampleFifo.h"

#include <algorithm>
#include <cstring>
#include <vector>

SampleFifo::SampleFifo (uint64_t numChannels, uint64_t capacityColumns)
    : data (Signal::shape_type { numChannels, capacityColumns })
{
}

void SampleFifo::append (const Signal& block)
{
    const auto n = block.shape (1);
    // Rows of the block lie n samples apart, its own width, not the queue's capacity.
    std::vector<const float*> rows (channels());
    for (uint64_t c = 0; c < channels(); ++c)
        rows[c] = block.data() + c * n;
    append (rows.data(), n);
}

void SampleFifo::append (const float* const* channelData, uint64_t n)
{
    // Callers wait for room first; should one not, the excess is dropped rather than
    // written past the end.
    n = std::min (n, freeRoom());
    if (n == 0)
        return;

    for (uint64_t c = 0; c < channels(); ++c)
        std::memcpy (data.data() + c * capacity() + filled, channelData[c], n * sizeof (float));
    filled += n;
}

uint64_t SampleFifo::takeInto (uint64_t n, uint64_t keep, float* const* channelData)
{
    if (n == 0)
        n = filled;
    if (filled == 0 || filled < n)
        return 0;

    // keep > n would move data the caller never saw; treat it as keeping everything taken.
    keep = std::min (keep, n);
    // With 10 columns queued, n = 6 and keep = 2, columns 0 to 5 are copied out and 4 removed, so
    // old column 4 becomes column 0 and 6 remain.
    const auto removed = n - keep;

    for (uint64_t c = 0; c < channels(); ++c)
    {
        float* row = data.data() + c * capacity();
        std::memcpy (channelData[c], row, n * sizeof (float));
        // Source and destination overlap when more columns stay than go, hence memmove.
        if (removed > 0)
            std::memmove (row, row + removed, (filled - removed) * sizeof (float));
    }

    filled -= removed;
    return n;
}

Signal SampleFifo::take (uint64_t n, uint64_t keep)
{
    // Resolved before takeInto because the result must be allocated at its final width.
    const auto count = n == 0 ? filled : n;
    if (filled == 0 || filled < count)
        return Signal (Signal::shape_type { channels(), 0 });

    Signal result (Signal::shape_type { channels(), count });
    std::vector<float*> rows (channels());
    for (uint64_t c = 0; c < channels(); ++c)
        rows[c] = result.data() + c * count;

    takeInto (count, keep, rows.data());
    return result;
}

Signal SampleFifo::takeAll()
{
    Signal result (Signal::shape_type { channels(), filled });
    if (filled == 0)
        return result;

    for (uint64_t c = 0; c < channels(); ++c)
        std::memcpy (result.data() + c * filled, data.data() + c * capacity(), filled * sizeof (float));
    filled = 0;
    return result;
}
