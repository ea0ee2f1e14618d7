#pragma once
// Floors and clamps of the microwave models. Unlike fminf/fmaxf, which return the other
// operand when one is NaN, these let NaN through: a model without an answer for its inputs
// must yield NaN, never the bound of a clamp.
#include "common/dorv_hd.h"

namespace dorv::microwave {

template <typename T>
DORV_HD inline bool is_nan(T x) { return x != x; }

template <typename T>
DORV_HD inline bool is_finite(T x) { return x - x == x - x; }  // false for NaN and +-inf

template <typename T>
DORV_HD inline T floor_at(T x, T lo) { return x < lo ? lo : x; }

template <typename T>
DORV_HD inline T cap_at(T x, T hi) { return x > hi ? hi : x; }

template <typename T>
DORV_HD inline T clamp_to(T x, T lo, T hi) { return x < lo ? lo : (x > hi ? hi : x); }

} // namespace dorv::microwave
