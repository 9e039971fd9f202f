#include "Resampler.h"

#include <plog/Log.h>
#include <soxr.h>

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

Signal Resampler::resample (const Signal& input)
{
    if (passthrough)
        return input;

    const auto n = input.shape (1);
    const auto rows = converters.size();
    const auto m = static_cast<uint64_t> (std::floor (static_cast<double> (n) * ratio));

    PLOG_DEBUG << "Resampling started for " << n << " with ratio " << ratio;

    Signal output (Signal::shape_type { rows, m });

    // A null input pointer means end of stream to libsoxr, so an empty block is never passed on.
    if (n == 0)
        return output;

    size_t produced = 0;
    for (size_t c = 0; c < rows && c < input.shape (0); ++c)
    {
        if (auto error = soxr_process (converters[c], input.data() + c * n, n, nullptr,
                                       output.data() + c * m, m, &produced))
        {
            PLOG_ERROR << "Resampling error occurred: " << error;
        }
    }

    if (produced != m)
    {
        Signal cut (Signal::shape_type { rows, produced });
        for (size_t c = 0; c < rows; ++c)
            std::copy (output.data() + c * m, output.data() + c * m + produced, cut.data() + c * produced);
        output = std::move (cut);
    }

    PLOG_DEBUG << "Resampling finished with output " << output.shape (1);
    return output;
}
