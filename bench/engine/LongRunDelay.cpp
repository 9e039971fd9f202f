// Runs the engine offline over many hours of audio and shows that its delay stays
// fixed: input in blocks of odd sizes, a stand-in model that copies, and about once an
// hour a report. The reports fall on whole periods of the engine's segments (a whole
// number of host samples per whole number of model runs), so the worker is at the same
// point of its cycle at each: the output then stands exactly as far behind the input
// every time, unless something in the engine holds back more and more. A click one
// second into every period shows the delay from input to output.
//
//   bench_long_run [hours (24)] [host rate (48000)] [minutes between reports (60)]

#include "InferenceDoubles.h"
#include "InferenceFlow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main (int argc, char** argv)
{
    const double hours = argc > 1 ? std::atof (argv[1]) : 24.0;
    const double rate = argc > 2 ? std::atof (argv[2]) : 48000.0;
    // Whole segments: 61,440 model samples each, a whole number of host samples per m of them.
    uint64_t m = 1;
    while (std::fmod (61440.0 * static_cast<double> (m) * rate / 44100.0, 1.0) != 0.0)
        ++m;
    const auto period = static_cast<uint64_t> (61440.0 * static_cast<double> (m) * rate / 44100.0);
    const double reportMinutes = argc > 3 ? std::atof (argv[3]) : 60.0;
    const uint64_t hourSamples = std::max<uint64_t> (1, static_cast<uint64_t> (reportMinutes * 60.0 * rate) / period) * period;
    const auto total = static_cast<uint64_t> (hours * 3600.0 * rate);
    const uint64_t blockSizes[] = { 997, 4096, 61, 1531, 32, 4093, 2048 };

    InferenceFlow flow (FlowConfig {}, rate, std::make_shared<CopyingInference>());
    std::printf ("%.1f hours at %.0f Hz, latency %llu samples\n", hours, rate, static_cast<unsigned long long> (flow.getLatency()));
    std::printf ("report every %.1f min (%llu samples)\n", static_cast<double> (hourSamples) / rate / 60.0,
                 static_cast<unsigned long long> (hourSamples));
    std::printf ("report | click delay | output behind input when drained\n");

    const auto started = std::chrono::steady_clock::now();
    uint64_t in = 0, out = 0, nextClick = static_cast<uint64_t> (rate), clickIn = 0;
    bool clickPending = false;
    StemPair stems;
    Signal block;

    const auto take = [&]
    {
        const uint64_t m = stems.shape (2);
        for (uint64_t i = 0; i < m && clickPending; ++i)
            if (std::abs (stems (0, 0, i)) > 0.5f)
            {
                std::printf ("%6llu | %11lld |", static_cast<unsigned long long> (clickIn / hourSamples),
                             static_cast<long long> (out + i) - static_cast<long long> (clickIn));
                clickPending = false;
            }
        out += m;
    };

    for (size_t call = 0; in < total; ++call)
    {
        // Blocks end on every report.
        const uint64_t n = std::min ({ blockSizes[call % std::size (blockSizes)], total - in, hourSamples - in % hourSamples });
        block.resize ({ 2, n });
        block.fill (0.0f);
        if (nextClick >= in && nextClick < in + n)
        {
            block (0, nextClick - in) = block (1, nextClick - in) = 1.0f;
            clickIn = nextClick;
            clickPending = true;
            nextClick += hourSamples;
        }
        flow.offlinePort().sendData (block);
        in += n;
        if (flow.offlinePort().retrieveData (1, std::chrono::nanoseconds::zero(), stems))
            take();

        // At the end of every hour: everything the worker can give for this input.
        if (in % hourSamples == 0 || in == total)
        {
            // A full output queue satisfies the wait; taking it lets the worker go on.
            for (bool more = true; more;)
            {
                more = flow.offlinePort().waitForData (UINT64_MAX);
                if (flow.offlinePort().retrieveData (1, std::chrono::nanoseconds::zero(), stems))
                    take();
            }
            std::printf (" %lld\n", static_cast<long long> (in) - static_cast<long long> (out));
            std::fflush (stdout);
        }
    }
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::printf ("%.0f s for %.1f hours of audio\n", seconds, hours);
    return 0;
}
