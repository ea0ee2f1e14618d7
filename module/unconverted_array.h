#pragma once
// An array argument whose conversion waits for its shape check. A plain array_t argument is
// converted (copied, when the caller's dtype or strides differ) before the binding runs, so a
// wrong-shape broadcast view of a few bytes could cost gigabytes before it was refused. This
// one keeps a caller's numpy array as it is until converted(); other objects (lists) convert at
// once, as before. The Python signature shows the same array_t.
//
//     py::dict trace_closest(..., const UnconvertedArray<float>& origins, ...)
//     if (!has_rows_of(origins.raw, 3)) throw ...;   // no copy yet (module/conversions.h)
//     const CFloatArray rows = origins.converted("origins");
#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/memory_limit.h"

namespace dorv::module {

// Booleans and integers and floats: the dtypes a conversion to a number type can only copy.
inline bool numeric_dtype(const pybind11::array& array) {
    const char kind = array.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// A float argument as numpy sees it: numbers keep their dtype and layout, to be converted once
// their shape is checked; anything else (text, objects) converts to float32 now, raising
// numpy's own error.
inline pybind11::array unconverted_float_array(const pybind11::handle& value) {
    auto array = pybind11::array::ensure(value);
    if (!array)
        throw pybind11::error_already_set();
    if (numeric_dtype(array))
        return array;
    // The constructor raises numpy's error; ensure() would clear it.
    return pybind11::array_t<float, pybind11::array::forcecast>(pybind11::reinterpret_borrow<pybind11::object>(value));
}

// MemoryError "cannot allocate ... for a copy of <name> (...)" before a copy of a caller's
// array that the machine could not hold: a broadcast view can be far larger than its buffer.
// The count says what it counts: "(<n> elements)" for one dimension, "(<r> rows of <c>, <n>
// elements)" for a table of rows, so the same array reads the same whichever copy refuses it.
inline void require_memory_for_copy(std::uint64_t rows, std::uint64_t columns, std::size_t value_bytes,
                                    const char* name) {
    const std::uint64_t elements = bytes_of(rows, columns);
    std::string count = std::to_string(elements) + " elements";
    if (columns != 1)
        count = std::to_string(rows) + " rows of " + std::to_string(columns) + ", " + count;
    require_memory_for(bytes_of(elements, value_bytes), std::string("a copy of ") + name + " (" + count + ")");
}

// The same for a copy of an array argument as it is: a two-dimensional one counts its rows.
inline void require_memory_for_copy(const pybind11::array& array, std::size_t value_bytes, const char* name) {
    if (array.ndim() == 2)
        require_memory_for_copy(static_cast<std::uint64_t>(array.shape(0)), static_cast<std::uint64_t>(array.shape(1)),
                                value_bytes, name);
    else
        require_memory_for_copy(static_cast<std::uint64_t>(array.size()), 1, value_bytes, name);
}

template <typename T, int Flags = pybind11::array::c_style | pybind11::array::forcecast>
struct UnconvertedArray {
    using Converted = pybind11::array_t<T, Flags>;
    pybind11::array raw; // the caller's array, not yet converted

    // The array as Converted; MemoryError naming `name` first when the machine could not hold
    // the copy, and numpy's own error when the values cannot convert.
    Converted converted(const char* name) const {
        if (Converted::check_(raw))
            return pybind11::reinterpret_borrow<Converted>(raw);
        require_memory_for_copy(raw, sizeof(T), name);
        return Converted(raw); // raises numpy's error where ensure() would clear it
    }
};

} // namespace dorv::module

namespace pybind11::detail {

template <typename T, int Flags>
struct type_caster<dorv::module::UnconvertedArray<T, Flags>> {
    using Value = dorv::module::UnconvertedArray<T, Flags>;
    using Plain = array_t<T, Flags>;
    PYBIND11_TYPE_CASTER(Value, handle_type_name<Plain>::name);

    bool load(handle source, bool convert) {
        // Numeric numpy arrays wait; anything else converts now, as a plain array_t would, so
        // that what cannot convert is refused as an argument of the wrong type.
        if (isinstance<array>(source) && dorv::module::numeric_dtype(reinterpret_borrow<array>(source))) {
            if (!convert && !Plain::check_(source))
                return false;
            value.raw = reinterpret_borrow<array>(source);
            return true;
        }
        make_caster<Plain> plain;
        if (!plain.load(source, convert))
            return false;
        value.raw = cast_op<Plain&&>(std::move(plain));
        return true;
    }

    static handle cast(const Value& source, return_value_policy, handle) { return source.raw.inc_ref(); }
};

} // namespace pybind11::detail
