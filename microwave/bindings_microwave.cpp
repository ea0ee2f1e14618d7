// _evaluate_microwave_soil, _evaluate_microwave_soil_reflectivity,
// _evaluate_microwave_trunk_ground and _evaluate_microwave_trunk: stateless model
// evaluators over numpy arrays, one result row per cosine or per direction row.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "microwave/evaluators.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "module/registration.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Rejects any array that is not one-dimensional or holds fewer than `minimum` values, so longer
// vectors pass and only their leading values are read; pybind11 raises the thrown value_error as a
// Python ValueError.
void require_vector(const FloatArray& values, py::ssize_t minimum, const char* message) {
    if (values.ndim() != 1 || values.shape(0) < minimum)
        throw py::value_error(message);
}

void require_soil_parameters(const FloatArray& parameters) {
    require_vector(parameters, microwave::kSoilParameterCount, "soil parameters must be a 1D array with 12 values");
}

void require_trunk_parameters(const FloatArray& parameters) {
    require_vector(parameters, microwave::kTrunkParameterCount, "trunk parameters must be a 1D array with 7 values");
}

// Only the rank is checked here, so an empty array passes and yields a (0, k) result; values
// outside [-1, 1] are refused later by the evaluator's cosine check.
void require_cosines(const FloatArray& cosines) {
    if (cosines.ndim() != 1)
        throw py::value_error("cosines must be a 1D array");
}

// The result is allocated without being filled, so it relies on the evaluator writing every one of
// the count × columns cells. Because FloatArray forcecasts to C-contiguous float32, each data()
// pointer passed on is a dense row-major buffer.
FloatArray new_rows(py::ssize_t count, py::ssize_t columns) { return FloatArray({count, columns}); }

FloatArray evaluate_microwave_soil(float frequency, const FloatArray& parameters, const FloatArray& cosines,
                                   bool active) {
    require_soil_parameters(parameters);
    require_cosines(cosines);
    // Four columns matching evaluate_soil's row layout, which differs between the passive and
    // active modes.
    FloatArray rows = new_rows(cosines.shape(0), 4);
    microwave::evaluate_soil(frequency, parameters.data(), cosines.data(), cosines.shape(0), active,
                             rows.mutable_data());
    return rows;
}

FloatArray evaluate_microwave_soil_reflectivity(float frequency, const FloatArray& parameters,
                                                const FloatArray& cosines, bool allow_hallikainen) {
    require_soil_parameters(parameters);
    require_cosines(cosines);
    FloatArray rows = new_rows(cosines.shape(0), 2);
    microwave::evaluate_soil_reflectivity(frequency, parameters.data(), cosines.data(), cosines.shape(0),
                                          allow_hallikainen, rows.mutable_data());
    return rows;
}

FloatArray evaluate_microwave_trunk_ground(float frequency, const FloatArray& soil_parameters,
                                           const FloatArray& trunk_parameters, const FloatArray& directions_to_trunk,
                                           const FloatArray& directions_to_ground,
                                           const FloatArray& ground_normals) {
    require_soil_parameters(soil_parameters);
    require_trunk_parameters(trunk_parameters);
    // The trunk array's row count becomes N for all three arrays. The -1 stands in when that array
    // is not 2-D, and the rank test in the loop then throws. For example, shapes (5, 3), (5, 3)
    // and (4, 3) fail on the third array, while N = 0 is accepted.
    const py::ssize_t count = directions_to_trunk.ndim() == 2 ? directions_to_trunk.shape(0) : -1;
    for (const FloatArray* rows : {&directions_to_trunk, &directions_to_ground, &ground_normals}) {
        if (rows->ndim() != 2 || rows->shape(1) != 3 || rows->shape(0) != count)
            throw py::value_error("direction and normal arrays must all have shape (N, 3)");
    }
    // Two columns per direction triple, holding the HH and VV bounce values.
    FloatArray rows = new_rows(count, 2);
    microwave::evaluate_trunk_ground(frequency, soil_parameters.data(), trunk_parameters.data(),
                                     directions_to_trunk.data(), directions_to_ground.data(), ground_normals.data(),
                                     count, rows.mutable_data());
    return rows;
}

FloatArray evaluate_microwave_trunk(float frequency, const FloatArray& parameters, const FloatArray& cosines) {
    require_trunk_parameters(parameters);
    require_cosines(cosines);
    FloatArray rows = new_rows(cosines.shape(0), 4);
    microwave::evaluate_trunk(frequency, parameters.data(), cosines.data(), cosines.shape(0), rows.mutable_data());
    return rows;
}

} // namespace

// Exposes the four wrappers under underscore-prefixed names with keyword arguments. Both the
// active flag and the Hallikainen flag default to false. pybind11 translates the
// std::invalid_argument thrown by the evaluators into ValueError, so shape errors and range errors
// reach Python as the same exception type.
void register_microwave_evaluators(py::module_& m) {
    m.def("_evaluate_microwave_soil", &evaluate_microwave_soil, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"), py::arg("active") = false);
    m.def("_evaluate_microwave_soil_reflectivity", &evaluate_microwave_soil_reflectivity, py::arg("frequency"),
          py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false);
    m.def("_evaluate_microwave_trunk_ground", &evaluate_microwave_trunk_ground, py::arg("frequency"),
          py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
          py::arg("directions_to_ground"), py::arg("ground_normals"));
    m.def("_evaluate_microwave_trunk", &evaluate_microwave_trunk, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"));
}

} // namespace dorv::module
