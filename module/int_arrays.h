#pragma once
// Integer array arguments that refuse what they cannot hold. numpy's unsafe cast would turn an
// int64 2**32 into 0, a uint32 -1 into 4294967295 and NaN into some integer: a plausible id or
// index that then passes every range check. These arguments convert as before, but a value
// outside the target's range, or a non-finite one, raises ValueError naming the argument, and
// a numpy array of anything but numbers (complex, object, text) raises TypeError.
//
//     int add_mesh(..., const Int32Array<"indices">& indices, ...)
//
// The name is a template argument because a caster never learns the parameter's name. The
// Python signature shows the same numpy.int32 / numpy.uint32 array as a plain array_t.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/conversions.h"

namespace dorv::module {

// A parameter name usable as a template argument.
template <std::size_t N>
struct ArgumentName {
    char text[N]{};
    constexpr ArgumentName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// An array_t<T, Flags> whose values were checked to fit T when they came from another dtype.
template <typename T, int Flags, ArgumentName Name>
class CheckedIntArray : public pybind11::array_t<T, Flags> {
public:
    using Base = pybind11::array_t<T, Flags>;
    CheckedIntArray() = default;
    explicit CheckedIntArray(Base&& array) : Base(std::move(array)) {}
};

template <ArgumentName Name>
using Int32Array = CheckedIntArray<std::int32_t, pybind11::array::forcecast, Name>;
template <ArgumentName Name>
using CInt32Array = CheckedIntArray<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast, Name>;
template <ArgumentName Name>
using CUInt32Array = CheckedIntArray<std::uint32_t, pybind11::array::c_style | pybind11::array::forcecast, Name>;

namespace int_arrays {

struct TargetRange {
    long long low;
    long long high;
    const char* type_name;
};

template <typename T>
constexpr TargetRange range_of() {
    static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>);
    return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
            std::is_same_v<T, std::int32_t> ? "int32" : "uint32"};
}

// Entries outside the range (true), in the layout of `values`. Only a side that the minimum or
// maximum already showed to fail is compared, so the bound it compares with always fits the
// source dtype and the comparison is exact under any numpy casting rules.
inline pybind11::object outside_mask(const pybind11::module_& np, const pybind11::array& values,
                                     const TargetRange& range, bool too_low, bool too_high) {
    namespace py = pybind11;
    if (values.dtype().kind() == 'f') {
        // A fraction is truncated, so v fits when trunc(v) lies in [low, high + 1). Compared in at
        // least double precision, which holds both bounds (float16 does not).
        const py::object wide = np.attr("result_type")(values.dtype(), np.attr("float64"));
        const py::object whole = np.attr("trunc")(values, py::arg("dtype") = wide);
        const py::object inside = np.attr("isfinite")(values) &
                                  whole.attr("__ge__")(py::int_(range.low)) &
                                  whole.attr("__lt__")(py::int_(range.high + 1));
        return np.attr("logical_not")(inside);
    }
    py::object mask = np.attr("zeros")(values.attr("shape"), py::str("bool"));
    if (too_low)
        mask = mask | values.attr("__lt__")(py::int_(range.low));
    if (too_high)
        mask = mask | values.attr("__gt__")(py::int_(range.high));
    return mask;
}

// ValueError "<name>: entry <i> is <v>, outside the <type> range [<low>, <high>]"; <i> is the
// flat index for one dimension, an index tuple for more.
[[noreturn]] inline void refuse_entry(const pybind11::module_& np, const pybind11::array& values,
                                      const pybind11::object& flat, const TargetRange& range, const char* name) {
    namespace py = pybind11;
    const py::object position = np.attr("unravel_index")(flat, values.attr("shape"));
    const py::object value = values.attr("__getitem__")(position);
    const py::object number = py::hasattr(value, "item") ? value.attr("item")() : value;
    std::string index = std::to_string(flat.cast<long long>());
    if (values.ndim() >= 2) {
        index.clear();
        for (const py::handle axis_index : py::tuple(position))
            index += (index.empty() ? "(" : ", ") + std::to_string(axis_index.cast<long long>());
        index += ")";
    }
    throw py::value_error(std::string(name) + ": entry " + index + " is " + py::str(number).cast<std::string>() +
                          ", outside the " + range.type_name + " range [" + std::to_string(range.low) + ", " +
                          std::to_string(range.high) + "]");
}

// The first entry in row-major order that does not fit.
[[noreturn]] inline void refuse_first_outside(const pybind11::module_& np, const pybind11::array& values,
                                              const TargetRange& range, bool too_low, bool too_high,
                                              const char* name) {
    const pybind11::object mask = outside_mask(np, values, range, too_low, too_high);
    refuse_entry(np, values, np.attr("argmax")(mask), range, name);
}

// numpy keeps a Python int wider than 64 bits as an object; such an entry is out of range, not
// a wrong type. Returns when no entry is such an int.
inline void refuse_first_wide_int(const pybind11::array& values, const TargetRange& range, const char* name) {
    namespace py = pybind11;
    const py::module_ np = py::module_::import("numpy");
    const py::list items = values.attr("ravel")().attr("tolist")();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::object item = items[i];
        if (PyLong_Check(item.ptr()) && (item < py::int_(range.low) || item > py::int_(range.high)))
            refuse_entry(np, values, py::int_(i), range, name);
    }
}

// Raises ValueError when a value of `values` (bool, integer or floating) does not fit the range.
inline void require_in_range(const pybind11::array& values, const TargetRange& range, const char* name) {
    namespace py = pybind11;
    if (values.size() == 0 || values.dtype().kind() == 'b')
        return;
    // min and max need no memory of their own, and NaN propagates through both.
    const py::object lowest = values.attr("min")().attr("item")();
    const py::object highest = values.attr("max")().attr("item")();
    bool too_low = false;
    bool too_high = false;
    if (values.dtype().kind() == 'f') {
        too_low = !(lowest > py::int_(range.low - 1));
        too_high = !(highest < py::int_(range.high + 1));
    } else {
        too_low = lowest < py::int_(range.low);
        too_high = highest > py::int_(range.high);
    }
    if (too_low || too_high)
        refuse_first_outside(py::module_::import("numpy"), values, range, too_low, too_high, name);
}

// A null array, unlike array_t's default constructor, which makes an empty one.
template <typename Array>
Array no_array() {
    return pybind11::reinterpret_steal<Array>(pybind11::handle());
}

inline bool is_real_number_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// The argument as array_t<T, Flags>, or a null array where it is not numbers at all (then
// pybind11 raises its TypeError, as for any argument it cannot convert). An array of the target
// dtype and layout passes untouched; any other has its values checked, then is converted.
template <typename T, int Flags>
pybind11::array_t<T, Flags> checked_array(pybind11::handle source, const char* name) {
    namespace py = pybind11;
    using Target = py::array_t<T, Flags>;
    if (Target::check_(source))
        return Target::ensure(source);
    py::array values;
    if (py::isinstance<py::array>(source)) {
        // A subclass's own reductions (a masked array's skip masked entries) would not see every
        // value the cast reads, so the plain array underneath is checked and converted.
        values = py::module_::import("numpy").attr("asarray")(source);
        // An object array of Python numbers is read as the numbers it holds, then checked.
        if (values.dtype().kind() == 'O') {
            try {
                values = py::module_::import("numpy").attr("asarray")(values.attr("tolist")());
            } catch (const py::error_already_set&) {
            }
        }
        if (values.dtype().kind() == 'O')
            refuse_first_wide_int(values, range_of<T>(), name);
        if (!is_real_number_kind(values.dtype().kind()))
            throw py::type_error(std::string(name) + ": expected an array of integers, got dtype " +
                                 py::str(py::reinterpret_borrow<py::array>(source).dtype()).cast<std::string>());
    } else {
        try {
            values = py::module_::import("numpy").attr("asarray")(source);
        } catch (const py::error_already_set&) {
            return no_array<Target>();
        }
        if (values.dtype().kind() == 'O')
            refuse_first_wide_int(values, range_of<T>(), name);
        if (!is_real_number_kind(values.dtype().kind()))
            return no_array<Target>();
    }
    // A broadcast view far larger than memory is refused before its values are scanned; values
    // are checked before the cast, which would warn about NaN.
    require_memory_for_copy(values, sizeof(T), name);
    const py::dtype target = py::dtype::of<T>();
    const bool always_fits = values.dtype().kind() == target.kind() && values.itemsize() <= target.itemsize();
    if (!always_fits)
        require_in_range(values, range_of<T>(), name);
    return Target::ensure(values);
}

} // namespace int_arrays
} // namespace dorv::module

namespace pybind11::detail {

template <typename T, int Flags, dorv::module::ArgumentName Name>
struct pyobject_caster<dorv::module::CheckedIntArray<T, Flags, Name>> {
    using type = dorv::module::CheckedIntArray<T, Flags, Name>;
    using plain = array_t<T, Flags>;

    bool load(handle source, bool convert) {
        if (!convert && !plain::check_(source))
            return false;
        plain converted = dorv::module::int_arrays::checked_array<T, Flags>(source, Name.text);
        if (!converted)
            return false;
        value = type(std::move(converted));
        return true;
    }

    static handle cast(const handle& source, return_value_policy /*policy*/, handle /*parent*/) {
        return source.inc_ref();
    }

    PYBIND11_TYPE_CASTER(type, handle_type_name<plain>::name);
};

} // namespace pybind11::detail
