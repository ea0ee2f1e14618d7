#pragma once
// The inputs every microwave run and evaluator refuses before any work: a frequency with no
// wavelength, an air temperature that is no temperature, non-finite Mueller tables, and bad
// vegetation rows. Refusals are texts (empty: none), which each caller throws with its own lead.
// In a vegetation row, a negative optical depth makes a layer amplify what crosses it and an
// albedo above 1 scatters more than arrives; a NaN could come out finite from a shader's max(),
// so it is refused rather than carried. (The rows' temperatures are not checked: a NaN one stays
// NaN in the result.)
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number_text.h"

namespace dorv::microwave {

// 0 Hz, a negative or a non-finite frequency gives the models no wavelength: soils come out NaN
// and trunks plausible but meaningless.
inline std::string frequency_refusal(float frequency) {
    if (std::isfinite(frequency) && frequency > 0.0f)
        return {};
    return "frequency must be a positive finite number of Hz, got " + number_text(frequency);
}

inline std::string air_temperature_refusal(float kelvin) {
    if (std::isfinite(kelvin) && kelvin >= 0.0f)
        return {};
    return "air_temperature must be a finite number of kelvin, at least 0, got " + number_text(kelvin);
}

// A non-finite Mueller entry would come out of a passive run as a finite, wrong temperature
// (a shader's max() drops the NaN) and out of a radar run as NaN.
inline std::string mueller_table_refusal(const std::vector<float>& values, const char* table) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            return std::string(table) + "[" + std::to_string(i) + "] (matrix " + std::to_string(i / 16) +
                   ", element " + std::to_string(i % 16) + ") is " + number_text(values[i]) +
                   "; a Mueller table must be finite";
    return {};
}

inline void check_frequency(float frequency) {
    if (const std::string refusal = frequency_refusal(frequency); !refusal.empty())
        throw std::invalid_argument(refusal);
}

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
