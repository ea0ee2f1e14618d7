#pragma once
// Native vectors to new numpy arrays (one copy, never a view) and back.
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/vector_types.h"

namespace dorv::module {

template <typename T>
pybind11::array_t<T> to_numpy(const T* values, std::initializer_list<pybind11::ssize_t> shape) {
    pybind11::array_t<T> result{std::vector<pybind11::ssize_t>(shape)};
    if (result.size() > 0)
        std::memcpy(result.mutable_data(), values, sizeof(T) * static_cast<std::size_t>(result.size()));
    return result;
}

template <typename T>
pybind11::array_t<T> to_numpy(const std::vector<T>& values, std::initializer_list<pybind11::ssize_t> shape) {
    return to_numpy(values.data(), shape);
}

inline pybind11::array_t<float> to_numpy(const std::vector<float3>& rows) {
    return to_numpy(reinterpret_cast<const float*>(rows.data()),
                    {static_cast<pybind11::ssize_t>(rows.size()), 3});
}

inline pybind11::array_t<int> to_numpy(const std::vector<int3>& rows) {
    return to_numpy(reinterpret_cast<const int*>(rows.data()),
                    {static_cast<pybind11::ssize_t>(rows.size()), 3});
}

} // namespace dorv::module
