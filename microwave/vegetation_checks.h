#pragma once
// The vegetation parameters every microwave run refuses before any device work. A negative
// optical depth makes a layer amplify what crosses it and an albedo above 1 scatters more than
// arrives; a NaN could come out finite from a shader's max(), so it is refused rather than
// carried. (Temperatures are not checked here: a NaN temperature stays NaN in the result.)
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/number_text.h"

namespace dorv::microwave {

// row points at the row's first values: tau, then omega.
inline void check_vegetation_row(const float* row, std::int64_t index, const char* argument) {
    const std::string where = std::string(argument) + " row " + std::to_string(index) + ": ";
    const float tau = row[0];
    const float omega = row[1];
    if (!std::isfinite(tau) || tau < 0.0f)
        throw std::invalid_argument(where + "the optical depth tau (column 0) must be finite and at least 0, got " +
                                    number_text(tau));
    if (!std::isfinite(omega) || omega < 0.0f || omega > 1.0f)
        throw std::invalid_argument(where + "the single-scattering albedo omega (column 1) must be finite and lie "
                                            "in [0, 1], got " + number_text(omega));
}

} // namespace dorv::microwave
