#pragma once
// The view directions of a forward run (`brf_directions`, `num_brf_dirs`), as the CPU and OptiX
// bindings take them: an (N, 3) array or a flat one of 3 * N values, counted by the array itself
// when `num_brf_dirs` is 0.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/validation.h"
#include "module/conversions.h"

namespace dorv::module {

struct ViewDirections {
    std::vector<float> values; // a copy in index order: a progress callback may write into the caller's array
    int count = 0;
};

inline std::string shape_text(const pybind11::array& array) {
    std::string text = "(";
    for (pybind11::ssize_t k = 0; k < array.ndim(); ++k)
        text += (k > 0 ? ", " : "") + std::to_string(array.shape(k));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A count given (above 0) takes the first 3 * count values, as before; the run reports an array
// too short for it, and a negative count. An empty array without a count asks for no directions.
inline ViewDirections view_directions_of(const pybind11::array_t<float, pybind11::array::forcecast>& array,
                                         int num_brf_dirs) {
    const bool rows = array.ndim() == 2 && array.shape(1) == 3;
    if (!rows && array.ndim() != 1)
        throw pybind11::value_error("brf_directions must be an (N, 3) array or a flat array of 3 * N values, "
                                    "got shape " + shape_text(array));
    const pybind11::ssize_t size = array.size();
    ViewDirections directions;
    directions.count = num_brf_dirs;
    if (num_brf_dirs == 0) {
        if (size % 3 != 0)
            throw pybind11::value_error("brf_directions holds " + std::to_string(size) +
                                        " values, which are no whole number of (x, y, z) directions");
        if (size / 3 > INT_MAX)
            throw pybind11::value_error("brf_directions holds " + std::to_string(size / 3) +
                                        " directions, more than a 32-bit count allows");
        directions.count = static_cast<int>(size / 3);
    }
    if (directions.count <= 0)
        return directions;
    const pybind11::ssize_t taken = std::min<pybind11::ssize_t>(size, 3 * static_cast<pybind11::ssize_t>(directions.count));
    require_memory_for_copy(static_cast<std::uint64_t>(taken), 1, sizeof(float), "brf_directions");
    directions.values.resize(static_cast<std::size_t>(taken));
    if (rows) {
        const auto view = array.unchecked<2>();
        for (pybind11::ssize_t i = 0; i < taken; ++i)
            directions.values[static_cast<std::size_t>(i)] = view(i / 3, i % 3);
    } else {
        const auto view = array.unchecked<1>();
        for (pybind11::ssize_t i = 0; i < taken; ++i)
            directions.values[static_cast<std::size_t>(i)] = view(i);
    }
    // The tallies take unit vectors: a longer one would scale its intensity, and a zero or
    // non-finite one would tally nothing without a word.
    if (taken == 3 * static_cast<pybind11::ssize_t>(directions.count))
        directions.values = backend::unit_direction_rows(directions.values.data(),
                                                         static_cast<std::size_t>(directions.count), "brf_directions");
    return directions;
}

} // namespace dorv::module
