// Python class EmbreeSceneManager: converts arguments, calls one operation of the CPU scene
// manager, converts the result back. Registered right after HAS_EMBREE.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/number_text.h"
#include "common/validation.h"
#include "cpu/scene_manager.h"
#include "module/construction_guard.h"
#include "module/conversions.h"
#include "module/int_arrays.h"
#include "module/interruptible.h"
#include "module/registration.h"
#include "module/scene_methods.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using embree::EmbreeSceneManager;
using FloatArray = py::array_t<float, py::array::forcecast>;
using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using StridedFloatArgument = UnconvertedArray<float, py::array::forcecast>;
using Bounds = std::tuple<std::tuple<float, float, float>, std::tuple<float, float, float>>;

int add_mesh(EmbreeSceneManager& scene, const StridedFloatArgument& vertices, const StridedFloatArgument& normals,
             const Int32Array<"indices">& indices, int material_id) {
    // Shapes are checked on the raw arrays before any conversion is asked for, so a wrong shape
    // raises this one message whatever the dtype. The docstring's (0, 3) for normals is a zero-row
    // case of the same check.
    if (!has_rows_of(vertices.raw, 3) || !has_rows_of(normals.raw, 3) || !has_rows_of(indices, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    // Converted vertices and normals become float3 rows and indices become int3 rows. The scene
    // manager then validates the mesh and returns its id.
    return scene.add_mesh(rows_of_three<float3>(vertices.converted("vertices"), "vertices"),
                          rows_of_three<float3>(normals.converted("normals"), "normals"),
                          rows_of_three<int3>(indices, "indices"), material_id);
}

void upload_spectral_params(EmbreeSceneManager& scene, const FloatArray& values) {
    // The whole flattened array replaces the previous parameters. Materials, the sun and the skies
    // address rows of it by offset.
    scene.upload_spectral_params(values_of(values, "the spectral parameters"));
}

Bounds aabb(const EmbreeSceneManager& scene) {
    // Minimum corner first, then maximum, as the docstring of aabb promises.
    const SceneBox& b = scene.bounds();
    return {{b.x_min, b.y_min, b.z_min}, {b.x_max, b.y_max, b.z_max}};
}

// Bytes per ray of the nine result columns.
constexpr std::size_t kHitColumnBytes = sizeof(float) + 4 * sizeof(int) + 2 * sizeof(bool) + 2 * sizeof(float3);

// The nine result columns of trace_closest, filled by the tracing workers (each row by one
// worker) while the interpreter lock is released, then handed to numpy without a copy.
class HitColumns {
public:
    // Every column holds n elements, with one float3 per ray for each normal column. The columns
    // are left for the workers to fill, and store writes each row once.
    explicit HitColumns(std::size_t n)
        : n_(n), t_(n), instance_id_(n), primitive_id_(n), global_primitive_id_(n), hit_(n), is_back_face_(n),
          normal_(n), geometric_normal_(n), material_id_(n) {}

    // Rows [first, first + count), one column at a time.
    void store(std::size_t first, const backend::HitRecord* hits, std::size_t count) const {
        // field is a pointer to a member of HitRecord, so one lambda copies any of the nine fields
        // into its own column. store is const yet writes through each buffer's data pointer.
        // Workers need no lock because each writes only its own rows [first, first + count).
        auto column = [&](const auto& out, auto field) {
            for (std::size_t k = 0; k < count; ++k) out.data()[first + k] = hits[k].*field;
        };
        column(t_, &backend::HitRecord::t);
        column(instance_id_, &backend::HitRecord::instance_id);
        column(primitive_id_, &backend::HitRecord::primitive_id);
        column(global_primitive_id_, &backend::HitRecord::global_primitive_id);
        column(hit_, &backend::HitRecord::hit);
        column(is_back_face_, &backend::HitRecord::is_back_face);
        column(normal_, &backend::HitRecord::normal);
        column(geometric_normal_, &backend::HitRecord::geometric_normal);
        column(material_id_, &backend::HitRecord::material_id);
    }

    // Callable only on an rvalue (std::move(columns).to_dict()). Each buffer is moved into a numpy
    // array, so the object owns none of them afterwards and must not be used again.
    py::dict to_dict() && {
        const auto n = static_cast<py::ssize_t>(n_);
        py::dict result;
        result["t"] = std::move(t_).adopt({n});
        result["instance_id"] = std::move(instance_id_).adopt({n});
        result["primitive_id"] = std::move(primitive_id_).adopt({n});
        result["global_primitive_id"] = std::move(global_primitive_id_).adopt({n});
        result["hit"] = std::move(hit_).adopt({n});
        result["is_back_face"] = std::move(is_back_face_).adopt({n});
        // The float3 buffer is exposed as n x 3 floats. This relies on float3 being 12 packed
        // bytes, which vector_types.h asserts.
        result["normal"] = std::move(normal_).adopt<float>({n, 3});
        result["geometric_normal"] = std::move(geometric_normal_).adopt<float>({n, 3});
        result["material_id"] = std::move(material_id_).adopt({n});
        return result;
    }

private:
    // Kept apart from the buffers so that to_dict can shape every array even after the buffers
    // have been moved out.
    std::size_t n_;
    AdoptableBuffer<float> t_;
    AdoptableBuffer<int> instance_id_, primitive_id_, global_primitive_id_;
    AdoptableBuffer<bool> hit_, is_back_face_;
    AdoptableBuffer<float3> normal_, geometric_normal_;
    AdoptableBuffer<int> material_id_;
};

py::dict trace_closest(const EmbreeSceneManager& scene, const UnconvertedArray<float>& origin_argument,
                       const UnconvertedArray<float>& direction_argument, float t_min, float t_max) {
    // Both arrays must be (N, 3) with the same N, and this is checked before either is converted.
    if (!has_rows_of(origin_argument.raw, 3) || !has_rows_of(direction_argument.raw, 3) ||
        origin_argument.raw.shape(0) != direction_argument.raw.shape(0))
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    // The row count is read from origins, which the shape check has already matched with
    // directions.
    const CFloatArray origins = origin_argument.converted("origins");
    const CFloatArray directions = direction_argument.converted("directions");
    const py::ssize_t n = origins.shape(0);
    // The interval is checked before memory is reserved or any ray traced.
    backend::check_query_interval(t_min, t_max);
    // Read in place, no copy: each worker loads a row once, checks that copy and traces it, so a
    // caller's thread writing into the arrays meanwhile can change which rays are traced but
    // never make Embree trace an unchecked one. The arrays stay alive as the call's arguments.
    const auto* origin_in = reinterpret_cast<const float3*>(origins.data());
    // Viewing rows as float3 relies on the c_style conversion and on float3 being three packed
    // floats. Row i therefore starts at float 3 * i.
    const auto* direction_in = reinterpret_cast<const float3*>(directions.data());
    // Checked before HitColumns allocates its nine columns. For example, with 4-byte int and
    // 1-byte bool each ray needs 4 + 16 + 2 + 24 = 46 bytes, so 1,000,000 rays need about 46 MB.
    require_memory_for(bytes_of(static_cast<std::uint64_t>(n), kHitColumnBytes),
                       "the results of " + std::to_string(n) + " rays (trace_closest)");
    HitColumns columns(static_cast<std::size_t>(n));
    // Adapts the column store to the callback that trace_rows hands each finished block of rows.
    auto store = [&](std::size_t first, const backend::HitRecord* hits, std::size_t count) {
        columns.store(first, hits, count);
    };
    // Holds the index of the first refused origin row and of the first refused direction row. A
    // negative index means none was refused.
    EmbreeSceneManager::UntraceableRows refused;
    {
        // Taken while the interpreter lock is still held: from here on, a call on another
        // thread that would change or free this scene raises instead of running.
        const auto query = scene.begin_query("trace_closest");
        // The scope closes before the refused rows are examined. The query is therefore released
        // before any error below is raised or the result is returned.
        run_interruptible([&] {
            // Workers call store for the rows they trace and return which rows they refused.
            refused = scene.trace_rows(query, static_cast<std::size_t>(n), origin_in, direction_in, t_min, t_max, store);
        });
    }
    // The workers check each row as they trace it and report the first they refuse; the
    // shared check names it with the text every backend reports.
    if (refused.origin >= 0)
        backend::check_query_rows(origin_in, static_cast<std::size_t>(refused.origin) + 1, "origins");
    // Passing the refused index + 1 makes the shared check scan rows 0 through the refused one. If
    // that row is still bad, the error names it with the common text.
    if (refused.direction >= 0)
        backend::check_query_rows(direction_in, static_cast<std::size_t>(refused.direction) + 1, "directions");
    // Only a row rewritten by another thread since the workers read it gets here.
    if (refused.any())
        throw py::value_error("trace_closest: " + std::string(refused.origin >= 0 ? "origins" : "directions") +
                              " row " + std::to_string(refused.origin >= 0 ? refused.origin : refused.direction) +
                              " was not finite or within the ray coordinate limit when traced");
    // Reached only when no row was refused, so every row of every column has been written.
    return std::move(columns).to_dict();
}

} // namespace

void register_embree_scene_manager(py::module_& m) {
    using S = EmbreeSceneManager;
    // Every method below is attached to cls. refuse_incomplete_objects is called last, once all of
    // them exist.
    auto cls = py::class_<S>(m, "EmbreeSceneManager",
                             "A scene for the CPU runs (simulate_cpu, simulate_forward_cpu, simulate_flux_cpu, "
                             "simulate_lidar_cpu), traced with Embree: meshes placed as instances, materials, "
                             "spectral parameters, sun, skies, camera and periodic tile. Lengths in m, z up.")
        .def(py::init<>())
        .def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
             py::arg("material_id") = 0,
             "Add a triangle mesh: vertices (N, 3) float32 (m), normals (N, 3) one per vertex or (0, 3) for "
             "none (the triangles' own normals are then used), indices (M, 3) int32, material_id the material "
             "of every triangle. Placed by add_instance*. Returns the mesh id.");
    // The shared scene methods are bound by name, with the same signatures and docstrings as the
    // other scene managers.
    scene_calls::def_scene_methods<S>(cls, {"add_instance", "add_instance_xform", "add_instances_xform",
                                            "update_instance_transform"});
    // Bound under two names, refit_ias and refit_instances, that call the same method.
    cls.def("refit_ias", &S::refit_ias,
            "Apply moved instance transforms to the built scene without rebuilding it; instances or meshes added "
            "since build() need build().")
        .def("refit_instances", &S::refit_ias, "Same as refit_ias.");
    scene_calls::def_scene_methods<S>(cls, {"set_num_bands", "add_material"});
    // Bound through the local wrapper, which converts the array before the scene sees it.
    cls.def("upload_spectral_params", &upload_spectral_params, py::arg("parameters"),
            "Replace the spectral parameter array (float32, flattened): the rows that materials, the sun and "
            "the skies address by offset.");
    // Sun, skies, sensor, thermal mode and tile are set through the shared bindings, which use the
    // checks in validation.h.
    scene_calls::def_scene_methods<S>(cls, {"set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
                                            "set_directional_sky", "set_hw_sky", "set_thermal_mode",
                                            "set_repetitive"});
    // trace_closest and every run need the scene built, so build must come after meshes and
    // instances are added.
    cls.def("build", &S::build, "Build the acceleration structures; every run and trace_closest needs a built scene.");
    scene_calls::def_scene_methods<S>(cls, {"is_built"});
    // has_gpu_meshes and has_meshes both call has_meshes. guarded takes the name each call reports
    // as.
    cls.def("has_gpu_meshes", scene_calls::guarded<S>("has_gpu_meshes", &S::has_meshes), "Same as has_meshes.")
        .def("has_meshes", scene_calls::guarded<S>("has_meshes", &S::has_meshes), "Whether any mesh was added.")
        .def("clear_for_reuse", &S::clear_for_reuse,
             "Drop materials, spectral parameters, sun and skies, keeping meshes and instances; "
             "build_reuse_gas() makes the scene usable again.")
        .def("build_reuse_gas", &S::build_reuse_gas,
             "Mark the scene built again after clear_for_reuse without rebuilding its structures (a full build "
             "if it has none, or after a geometry change since build()).")
        .def("build_reuse_geometry", &S::build_reuse_gas, "Same as build_reuse_gas.")
        .def("total_triangles", scene_calls::guarded<S>("total_triangles", &S::total_triangles), "The triangles of all meshes, each mesh counted once.");
    // Heights come from the scene manager. These bindings take no arguments.
    scene_calls::def_scene_methods<S>(cls, {"num_instances", "max_height", "min_height"});
    // aabb reports the box from the last build or refit, so an instance moved since then is not
    // counted until refit_ias or build.
    cls.def("aabb", scene_calls::guarded<S>("aabb", &aabb), "The box of the placed meshes at the last build or refit: ((x, y, z) min, (x, y, z) max), m.");
    scene_calls::def_scene_methods<S>(cls, {"set_measurement_plane"});
    // n_primitives counts the triangles of placed instances, so a mesh placed twice counts twice.
    // total_triangles counts each mesh once.
    cls.def("n_primitives", scene_calls::guarded<S>("n_primitives", &S::n_primitives), "The triangles of all placed instances.")
        .def("is_populate_primitive_soa", &S::is_populate_primitive_soa,
             "Always True: the CPU scene always keeps its per-primitive tables.")
        .def("set_populate_primitive_soa", &S::set_populate_primitive_soa, py::arg("enabled"),
             "Accepted for compatibility with SceneManager; changes nothing on the CPU.");
    // The per-primitive tables are indexed by global primitive id, which
    // get_instance_primitive_offsets splits by instance.
    scene_calls::def_scene_methods<S>(cls, {"get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
                                            "primitive_geometry"});
    scene_calls::def_scene_methods<S>(cls, {"instance_triangle_counts"});
    // The list ends with n_primitives(), so instance i owns the ids from offsets[i] up to, but not
    // including, offsets[i + 1].
    cls.def("get_instance_primitive_offsets",
            scene_calls::guarded<S>("get_instance_primitive_offsets", &S::instance_primitive_offsets),
             "The first primitive id of each instance, then n_primitives() (a list of num_instances() + 1).");
    // Emissivities, temperatures and SIF spectra are set per primitive, so their lengths follow
    // n_primitives().
    scene_calls::def_scene_methods<S>(cls, {"set_primitive_emissivities", "get_primitive_emissivities",
                                            "set_primitive_temperatures", "clear_primitive_temperatures",
                                            "get_primitive_temperatures", "set_primitive_sif_spectra",
                                            "clear_primitive_sif_spectra", "set_sif_only_mode",
                                            "repetitive_config", "sensor_config"});
    // The defaults t_min = 1e-4 and t_max = 1e30 are in metres, like the returned t.
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f,
            "Trace one ray per row of origins and directions ((N, 3) each) and return the closest hits "
            "within [t_min, t_max] as a dict of columns: \"t\" (distance, m), \"hit\", \"instance_id\", "
            "\"primitive_id\", \"global_primitive_id\", \"material_id\", \"is_back_face\", \"normal\" "
            "and \"geometric_normal\" ((N, 3)).");
    // Called after every def, so it sees the complete class.
    refuse_incomplete_objects(cls);
}

} // namespace dorv::module
