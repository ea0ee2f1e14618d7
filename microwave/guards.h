#pragma once
// NaN tests that device code compiles, for the double-precision parts of the models. The
// float bounds (clamp_to, at_least, at_most) are the NaN-preserving ones of common/vec_math.h.
#include "common/dorv_hd.h"

namespace dorv::microwave {

template <typename T>
DORV_HD inline bool is_nan(T x) { return x != x; }

template <typename T>
DORV_HD inline bool is_finite(T x) { return x - x == x - x; }  // false for NaN and +-inf

} // namespace dorv::microwave
