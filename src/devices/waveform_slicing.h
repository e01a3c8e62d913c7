#pragma once
// Waveform lists of at least two slices of this size are read in slices side by side (a 10^6-point
// Tektronix list of 4-5 MB gets a slice per core). Fuzz builds cut far smaller replies, so that the
// slicing is reached at hundreds of inputs a second.

#include <cstddef>

#ifdef TORVANE_FUZZ_BUILD
constexpr std::ptrdiff_t WAVEFORM_SLICE_MIN = 1 << 14;
#else
constexpr std::ptrdiff_t WAVEFORM_SLICE_MIN = 1 << 18;
#endif
