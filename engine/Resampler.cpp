#include "Resampler.h"

#include <plog/Log.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

Resampler::Resampler (uint64_t channels, double inputRate, double outputRate)
    : ratio (outputRate / inputRate),
      passthrough (inputRate == outputRate)
{
    if (passthrough)
        return;

    // A failed creation stays a null handle; soxr_process then reports "null pointer".
    for (uint64_t c = 0; c < channels; ++c)
        converters.push_back (soxr_create (inputRate, outputRate, 1, nullptr, nullptr, nullptr, nullptr));
}

Resampler::~Resampler()
{
    for (auto* converter : converters)
        if (converter != nullptr)
            soxr_delete (converter);
}

double Resampler::getDelay() const noexcept
{
    return passthrough || converters.empty() || converters[0] == nullptr ? 0.0 : soxr_delay (converters[0]);
}

void Resampler::reset()
{
    for (auto* converter : converters)
        if (converter != nullptr)
            soxr_clear (converter);
}

Signal Resampler::resample (const Signal& input)
{
    if (passthrough)
        return input;

    const auto n = input.shape (1);
    const auto rows = converters.size();

    PLOG_DEBUG << "Resampling started for " << n << " with ratio " << ratio;

    // A null input pointer means end of stream to libsoxr, so an empty block is never passed on.
    if (n == 0)
        return Signal (Signal::shape_type { rows, 0 });

    // Room for everything the converters can give, so that nothing stays behind in them:
    // output they held back would add to the delay with every call, without bound.
    const auto room = static_cast<size_t> (std::ceil (static_cast<double> (n) * ratio)) + 64;
    std::vector<std::vector<float>> produced (rows);
    for (size_t c = 0; c < rows && c < input.shape (0); ++c)
    {
        auto& out = produced[c];
        const float* in = input.data() + c * n;
        size_t inputLength = n;
        for (;;)
        {
            const size_t before = out.size();
            out.resize (before + room);
            size_t done = 0;
            if (auto error = soxr_process (converters[c], in, inputLength, nullptr, out.data() + before, room, &done))
            {
                PLOG_ERROR << "Resampling error occurred: " << error;
            }
            out.resize (before + done);
            // Full: more may be waiting; ask again without new input (a null pointer would end the stream).
            if (done < room)
                break;
            inputLength = 0;
        }
    }

    size_t length = produced.empty() ? 0 : produced[0].size();
    for (const auto& row : produced)
        length = std::min (length, row.size());

    Signal output (Signal::shape_type { rows, length });
    for (size_t c = 0; c < rows; ++c)
        std::copy_n (produced[c].data(), length, output.data() + c * length);

    PLOG_DEBUG << "Resampling finished with output " << output.shape (1);
    return output;
}
