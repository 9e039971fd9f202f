#pragma once

#include <xtensor/xtensor.hpp>

// 2 rows (left, right) x samples, row-major.
using Signal = xt::xtensor<float, 2>;

// Both stems, stem first: index 0 vocal, index 1 instrumental; each 2 x samples.
using StemPair = xt::xtensor<float, 3>;

// Same shape as Signal, in double precision (FFT rows, post-processed hops).
using SignalD = xt::xtensor<double, 2>;

// Which stem(s) a retrieveData call hands back.
enum OutputStem : int
{
    vocalStem = 0,
    instrumentalStem = 1,
    bothStems = 2
};
