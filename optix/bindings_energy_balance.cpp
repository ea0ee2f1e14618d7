// Simulator.run_energy_balance, run_energy_balance_multiband and run_turbid_leaf_rrt: the
// records carry pointers into the caller's (converted) arrays for the duration of the call.
#include "optix/bindings_energy_balance.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/conversions.h"
#include "module/tile_warning.h"
#include "module/int_arrays.h"
#include "module/interruptible.h"
#include "optix/int32_count.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// Turns the bound SceneManager pointer into a reference; None reaches here as nullptr, and the
// exception refuses it before any warning that reads the scene or any run uses it.
SceneManager& bound_scene(SceneManager* scene) {
    if (scene == nullptr)
        throw std::runtime_error(""); // None passes the conversion of a bound object
    return *scene;
}

// Shapes a flat result vector as rows by columns through to_numpy; the callers pass row-major data
// of rows * columns values, such as n_bands rows of n_primitives.
py::array_t<float> vector_array(const std::vector<float>& values, py::ssize_t rows, py::ssize_t columns) {
    return to_numpy(values, {rows, columns});
}

// Single-band energy balance: copies the scalar arguments into EnergyBalanceParams, optionally
// points it at sw_albedos, runs the kernel interruptibly and returns top and bot as
// one-dimensional arrays.
py::tuple run_energy_balance(Simulator& sim, SceneManager* scene_arg, int band_type, int n_samples,
                             float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                             float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos) {
    // The sun warning comes before the scene is resolved, so it is still given when scene is None
    // and the call then fails.
    warn_if_sun_below_horizon({sun_dir_x, sun_dir_y, sun_dir_z}, "run_energy_balance");
    SceneManager& scene = bound_scene(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "run_energy_balance");
    Simulator::EnergyBalanceParams params;
    params.band_type = band_type;
    params.n_samples = n_samples;
    params.sun_irradiance = sun_irradiance;
    params.sky_diffuse_radiance = sky_diffuse_radiance;
    params.sky_lw_radiance = sky_lw_radiance;
    params.sun_dir_x = sun_dir_x;
    params.sun_dir_y = sun_dir_y;
    params.sun_dir_z = sun_dir_z;
    params.two_sided = two_sided;
    // Declared outside the if so that its buffer lives until the kernel returns: params.sw_albedos
    // keeps a raw pointer into it.
    CFloatArray albedos;
    if (!sw_albedos.is_none()) {
        albedos = CFloatArray(sw_albedos);
        // Only the rank is checked; the length is handed on as num_sw_albedos without being
        // compared with the primitive count here.
        if (albedos.ndim() != 1)
            throw std::runtime_error("sw_albedos must be 1D");
        params.sw_albedos = albedos.data();
        params.num_sw_albedos = int32_count(static_cast<std::int64_t>(albedos.size()), "sw_albedos length");
    }
    std::vector<float> top, bot;
    // The lambda fills top and bot by reference; they are only read after run_interruptible
    // returns.
    run_interruptible([&] { sim.run_energy_balance(scene, params, top, bot); });
    // Each result keeps its own length, so bot comes back with length 0 when the kernel leaves it
    // empty (two_sided=False per the docstring).
    return py::make_tuple(to_numpy(top, {static_cast<py::ssize_t>(top.size())}),
                          to_numpy(bot, {static_cast<py::ssize_t>(bot.size())}));
}

// Empty: no values (null). Otherwise exactly n_bands values in one dimension.
const float* band_values(const CFloatArray& values, int n_bands, const char* message) {
    // An empty array, such as the shared empty default, means the band is absent; otherwise
    // n_bands = 3 needs shape (3,), and (3, 1) or (4,) raise message.
    if (values.size() == 0)
        return nullptr;
    if (values.ndim() != 1 || values.shape(0) != n_bands)
        throw std::runtime_error(message);
    return values.data();
}

// The shape is checked before the table is converted (and perhaps copied).
CFloatArray directional_table(const py::object& value, int n_bands) {
    // Numeric arrays keep their dtype and layout here, so a wrong shape is refused before any
    // copy; n_bands = 2 requires (2, 16, 32), 1024 values.
    const py::array table = unconverted_float_array(value);
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32)
        throw py::value_error("sky_directional_table must have shape [n_bands, 16, 32]");
    // Converted to C-ordered float32 only after the shape passed, with a memory check first
    // whenever a copy is needed.
    return UnconvertedArray<float>{table}.converted("sky_directional_table");
}

// Multiband energy balance: checks the per-band sun and sky arrays, the optional directional table
// and shortwave optics, points params at their buffers, runs the kernel and shapes the flat
// outputs as [n_bands, n_primitives].
py::tuple run_energy_balance_multiband(Simulator& sim, SceneManager* scene_arg, int n_bands, int n_samples,
                                       int max_depth, const CFloatArray& sun_irradiance,
                                       const CFloatArray& sky_diffuse_radiance, const py::object& sky_directional_table,
                                       float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                       const py::object& sw_albedos, const py::object& sw_reflectance,
                                       const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    warn_if_sun_below_horizon({sun_dir_x, sun_dir_y, sun_dir_z}, "run_energy_balance_multiband");
    SceneManager& scene = bound_scene(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "run_energy_balance_multiband");
    Simulator::EnergyBalanceMultibandParams params;
    params.n_bands = n_bands;
    params.n_samples = n_samples;
    params.max_depth = max_depth;
    params.sun_dir_x = sun_dir_x;
    params.sun_dir_y = sun_dir_y;
    params.sun_dir_z = sun_dir_z;
    params.two_sided = two_sided;
    params.sun_irradiance = band_values(sun_irradiance, n_bands, "sun_irradiance must be 1D with length n_bands");
    params.sky_diffuse_radiance =
        band_values(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance must be 1D with length n_bands");
    // These arrays live to the end of the function because params holds raw pointers into them for
    // the whole kernel call; converting inside the ifs would leave dangling pointers.
    CFloatArray table, albedos, reflectance, back_reflectance, transmittance;
    if (!sky_directional_table.is_none()) {
        table = directional_table(sky_directional_table, n_bands);
        params.sky_directional_table = table.data();
        // The count is the table's total element count, n_bands * 16 * 32, so three bands give
        // 1536, not the number of bands.
        params.num_sky_directional = int32_count(static_cast<std::int64_t>(table.size()), "sky_directional_table size");
    }
    if (!sw_albedos.is_none()) {
        albedos = CFloatArray(sw_albedos);
        if (albedos.ndim() != 1)
            throw std::runtime_error("sw_albedos must be 1D (flattened [n_bands * n_prims])");
        params.sw_albedos = albedos.data();
        params.num_sw_albedos = int32_count(static_cast<std::int64_t>(albedos.size()), "sw_albedos length");
    }
    // The three split optics arrays come all together or not at all: giving only some of them
    // raises this message, whether or not sw_reflectance is among them.
    const char* const incomplete = "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance";
    if (!sw_reflectance.is_none()) {
        if (sw_back_reflectance.is_none() || sw_transmittance.is_none())
            throw std::runtime_error(incomplete);
        reflectance = CFloatArray(sw_reflectance);
        back_reflectance = CFloatArray(sw_back_reflectance);
        transmittance = CFloatArray(sw_transmittance);
        // Computed in 64 bits so the product cannot overflow before int32_count sees it; 4 bands
        // and 1000 primitives need 4000 values in each of the three arrays.
        const std::int64_t k = std::int64_t{n_bands} * scene.n_primitives();
        for (const CFloatArray* a : {&reflectance, &back_reflectance, &transmittance})
            if (a->ndim() != 1 || a->size() != k)
                throw std::runtime_error("split Mesh optics must be flattened arrays with n_bands * n_primitives values");
        params.sw_reflectance = reflectance.data();
        params.sw_back_reflectance = back_reflectance.data();
        params.sw_transmittance = transmittance.data();
        params.num_sw_optics = int32_count(k, "n_bands * n_primitives");
    } else if (!sw_back_reflectance.is_none() || !sw_transmittance.is_none()) {
        throw std::runtime_error(incomplete);
    }

    std::vector<float> top, bot, sunlit_fraction;
    run_interruptible([&] { sim.run_energy_balance_multiband(scene, params, top, bot, sunlit_fraction); });
    const py::ssize_t p = scene.n_primitives();
    // An empty bot comes back as shape (0, 0), since its zero length cannot fill [n_bands, p].
    py::array_t<float> bottom = bot.empty() ? vector_array(bot, 0, 0) : vector_array(bot, n_bands, p);
    // top is shaped [n_bands, p] without an empty case, while sunlit_fraction keeps whatever
    // length the kernel gave it.
    return py::make_tuple(vector_array(top, n_bands, p), bottom,
                          to_numpy(sunlit_fraction, {static_cast<py::ssize_t>(sunlit_fraction.size())}));
}

// True when the array is one-dimensional with exactly length entries; one overload per array type
// the checks below compare.
bool vector_of(const CIntArray& a, py::ssize_t length) { return a.ndim() == 1 && a.shape(0) == length; }
bool vector_of(const CFloatArray& a, py::ssize_t length) { return a.ndim() == 1 && a.shape(0) == length; }

// Python entry point for the leaf run: gives the sun and tile warnings, resolves the bound scene,
// and leaves every shape check and the run itself to run_turbid_leaf_rrt_body.
py::tuple run_turbid_leaf_rrt(Simulator& sim, SceneManager* scene, const CFloatArray& positions,
                              const CFloatArray& normals, const CInt32Array<"medium_ids">& medium_ids,
                              const CInt32Array<"instance_ids">& instance_ids,
                              const CInt32Array<"active_medium_offsets">& active_medium_offsets,
                              const CInt32Array<"active_medium_ids">& active_medium_ids,
                              const CInt32Array<"active_instance_ids">& active_instance_ids, int n_bands, int rays_per_sample, int max_depth,
                              const CFloatArray& sun_irradiance, const CFloatArray& sky_diffuse_radiance,
                              const py::object& sky_directional_table, const CFloatArray& medium_reflectance,
                              const CFloatArray& medium_back_reflectance, const CFloatArray& medium_transmittance,
                              bool thermal_mode, const CFloatArray& instance_lw_radiance,
                              const CFloatArray& instance_emissivity, float sun_dir_x, float sun_dir_y,
                              float sun_dir_z) {
    warn_if_sun_below_horizon({sun_dir_x, sun_dir_y, sun_dir_z}, "run_turbid_leaf_rrt");
    SceneManager& bound = bound_scene(scene);
    warn_if_scene_outside_tile(bound, bound.scene_bounds(), "run_turbid_leaf_rrt");
    // The body sits outside the anonymous namespace and takes a SceneManager reference, so other
    // code can run it without these warnings or the None check.
    return run_turbid_leaf_rrt_body(sim, bound, positions, normals, medium_ids, instance_ids,
                                    active_medium_offsets, active_medium_ids, active_instance_ids, n_bands,
                                    rays_per_sample, max_depth, sun_irradiance, sky_diffuse_radiance,
                                    sky_directional_table, medium_reflectance, medium_back_reflectance,
                                    medium_transmittance, thermal_mode, instance_lw_radiance, instance_emissivity,
                                    sun_dir_x, sun_dir_y, sun_dir_z);
}

} // namespace

// Checks every array against n (the rows of positions), n_bands and the scene's media and
// instances, fills TurbidLeafRRTParams with pointers into those arrays, runs the kernel and
// returns five results, four of them shaped [n_bands, n].
py::tuple run_turbid_leaf_rrt_body(Simulator& simulator, SceneManager& scene, const CFloatArray& positions,
                                   const CFloatArray& normals, const CIntArray& medium_ids,
                                   const CIntArray& instance_ids, const CIntArray& active_medium_offsets,
                                   const CIntArray& active_medium_ids, const CIntArray& active_instance_ids,
                                   int n_bands, int rays_per_sample, int max_depth, const CFloatArray& sun_irradiance,
                                   const CFloatArray& sky_diffuse_radiance, const py::object& sky_directional_table,
                                   const CFloatArray& medium_reflectance, const CFloatArray& medium_back_reflectance,
                                   const CFloatArray& medium_transmittance, bool thermal_mode,
                                   const CFloatArray& instance_lw_radiance, const CFloatArray& instance_emissivity,
                                   float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    if (positions.ndim() != 2 || positions.shape(1) != 3)
        throw std::runtime_error("positions must have shape [n_leaf_samples, 3]");
    // n, the number of leaf samples, comes from positions alone; every per-sample array below is
    // held to it.
    const py::ssize_t n = positions.shape(0);
    if (normals.ndim() != 2 || normals.shape(0) != n || normals.shape(1) != 3)
        throw std::runtime_error("normals must have the same [n_leaf_samples, 3] shape");
    if (!vector_of(medium_ids, n))
        throw std::runtime_error("medium_ids must have shape [n_leaf_samples]");
    if (!vector_of(instance_ids, n))
        throw std::runtime_error("instance_ids must have shape [n_leaf_samples]");
    // n + 1 offsets for n samples, so 3 samples need 4 entries; only the shape is checked, not the
    // values.
    if (!vector_of(active_medium_offsets, n + 1))
        throw std::runtime_error("active_medium_offsets must have shape [n_leaf_samples + 1]");
    // The two active arrays need only agree in length with each other; nothing here ties that
    // length to the offsets' values.
    if (active_medium_ids.ndim() != 1 || !vector_of(active_instance_ids, active_medium_ids.shape(0)))
        throw std::runtime_error("active medium and instance arrays must be matching 1D arrays");
    // Checked before the band arrays, so a zero or negative count gets this message rather than a
    // shape error.
    if (n_bands <= 0)
        throw std::runtime_error("n_bands must be positive");
    if (!vector_of(sun_irradiance, n_bands))
        throw std::runtime_error("sun_irradiance must have shape [n_bands]");
    if (!vector_of(sky_diffuse_radiance, n_bands))
        throw std::runtime_error("sky_diffuse_radiance must have shape [n_bands]");
    CFloatArray table;
    // Declared at function scope so its buffer outlives the kernel call; it stays
    // default-constructed when the table is None.
    if (!sky_directional_table.is_none())
        table = directional_table(sky_directional_table, n_bands);
    // The number of media is read from medium_reflectance's rows, and the other two optics tables
    // must match it exactly.
    if (medium_reflectance.ndim() != 2 || medium_reflectance.shape(1) != n_bands)
        throw std::runtime_error("medium_reflectance must have shape [n_media, n_bands]");
    const py::ssize_t media = medium_reflectance.shape(0);
    const auto same_shape = [&](const CFloatArray& a) {
        return a.ndim() == 2 && a.shape(0) == media && a.shape(1) == n_bands;
    };
    if (!same_shape(medium_back_reflectance))
        throw std::runtime_error("medium_back_reflectance must match medium_reflectance");
    if (!same_shape(medium_transmittance))
        throw std::runtime_error("medium_transmittance must match medium_reflectance");
    // Two media with 5 bands thus need three (2, 5) tables and a scene holding exactly two optical
    // turbid media.
    if (media != scene.num_optical_turbid_media())
        throw std::runtime_error("medium optics row count must match scene media");
    const py::ssize_t instances = scene.num_instances();
    // Instance arrays are only checked in thermal mode; otherwise they may stay empty and their
    // pointers are never set in params.
    if (thermal_mode && (!vector_of(instance_lw_radiance, instances) || !vector_of(instance_emissivity, instances)))
        throw std::runtime_error("thermal instance arrays must match num_instances");

    Simulator::TurbidLeafRRTParams params;
    params.positions = positions.data();
    params.normals = normals.data();
    params.medium_ids = medium_ids.data();
    params.instance_ids = instance_ids.data();
    params.active_medium_offsets = active_medium_offsets.data();
    params.active_medium_ids = active_medium_ids.data();
    params.active_instance_ids = active_instance_ids.data();
    // The active count and the sample count are narrowed to 32 bits, each with its own label for
    // int32_count.
    params.num_active = int32_count(static_cast<std::int64_t>(active_medium_ids.shape(0)), "active entry count");
    params.n_samples = int32_count(static_cast<std::int64_t>(n), "n_leaf_samples");
    params.n_bands = n_bands;
    params.rays_per_sample = rays_per_sample;
    params.max_depth = max_depth;
    params.sun_dir_x = sun_dir_x;
    params.sun_dir_y = sun_dir_y;
    params.sun_dir_z = sun_dir_z;
    params.sun_irradiance = sun_irradiance.data();
    params.sky_diffuse_radiance = sky_diffuse_radiance.data();
    // Tested on the Python object again, because table holds no data when the argument was None.
    if (!sky_directional_table.is_none()) {
        params.sky_directional_table = table.data();
        params.num_sky_directional = int32_count(static_cast<std::int64_t>(table.size()), "sky_directional_table size");
    }
    params.medium_reflectance = medium_reflectance.data();
    params.medium_back_reflectance = medium_back_reflectance.data();
    params.medium_transmittance = medium_transmittance.data();
    params.thermal_mode = thermal_mode;
    if (thermal_mode) {
        params.instance_lw_radiance = instance_lw_radiance.data();
        params.instance_emissivity = instance_emissivity.data();
    }

    std::vector<float> top, bot, direct_top, direct_bot, sunlit_probability;
    run_interruptible(
        [&] { simulator.run_turbid_leaf_rrt(scene, params, top, bot, direct_top, direct_bot, sunlit_probability); });
    // Every per-band output is shaped [n_bands, n]; sunlit_probability holds one value per sample.
    return py::make_tuple(vector_array(top, n_bands, n), vector_array(bot, n_bands, n),
                          vector_array(direct_top, n_bands, n), vector_array(direct_bot, n_bands, n),
                          to_numpy(sunlit_probability, {n}));
}

// Registers the three runs on the Simulator class; the keyword defaults come from
// default-constructed parameter structs, so Python sees the same defaults the structs start with.
void def_energy_balance_runs(py::class_<Simulator, std::unique_ptr<Simulator>>& cls) {
    // One empty array serves every call that omits an array argument; no binding writes into it.
    const py::array_t<float> empty(0);
    // eb, mb and tvl only supply defaults; pybind11 converts each default into a Python object
    // when def runs, so the structs need not outlive registration.
    const Simulator::EnergyBalanceParams eb;
    const Simulator::EnergyBalanceMultibandParams mb;
    const Simulator::TurbidLeafRRTParams tvl;
    cls.def("run_energy_balance", &run_energy_balance,
            "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot "
            "is empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.",
            py::arg("scene"), py::arg("band_type") = eb.band_type, py::arg("n_samples") = eb.n_samples,
            py::arg("sun_irradiance") = eb.sun_irradiance, py::arg("sky_diffuse_radiance") = eb.sky_diffuse_radiance,
            py::arg("sky_lw_radiance") = eb.sky_lw_radiance, py::arg("sun_dir_x") = eb.sun_dir_x,
            py::arg("sun_dir_y") = eb.sun_dir_y, py::arg("sun_dir_z") = eb.sun_dir_z,
            py::arg("two_sided") = eb.two_sided, py::arg("sw_albedos") = py::none());
    // n_bands has no default here; the band arrays default to the empty array, which band_values
    // turns into null pointers instead of an error.
    cls.def("run_energy_balance_multiband", &run_energy_balance_multiband,
            "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). "
            "Spectral arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty "
            "when two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; "
            "sw_albedos is retained for legacy callers.",
            py::arg("scene"), py::arg("n_bands"), py::arg("n_samples") = mb.n_samples,
            py::arg("max_depth") = mb.max_depth, py::arg("sun_irradiance") = empty,
            py::arg("sky_diffuse_radiance") = empty, py::arg("sky_directional_table") = py::none(),
            py::arg("sun_dir_x") = mb.sun_dir_x, py::arg("sun_dir_y") = mb.sun_dir_y,
            py::arg("sun_dir_z") = mb.sun_dir_z, py::arg("two_sided") = mb.two_sided,
            py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // Unlike the multiband run, the empty defaults for sun_irradiance, sky_diffuse_radiance and
    // the three medium tables fail the body's shape checks for any positive n_bands, so callers
    // must pass them; the thermal instance arrays may stay empty unless thermal_mode is true.
    cls.def("run_turbid_leaf_rrt", &run_turbid_leaf_rrt,
            "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
            "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.",
            py::arg("scene"), py::arg("positions"), py::arg("normals"), py::arg("medium_ids"),
            py::arg("instance_ids"), py::arg("active_medium_offsets"), py::arg("active_medium_ids"),
            py::arg("active_instance_ids"), py::arg("n_bands"), py::arg("rays_per_sample") = tvl.rays_per_sample,
            py::arg("max_depth") = tvl.max_depth, py::arg("sun_irradiance") = empty,
            py::arg("sky_diffuse_radiance") = empty, py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance") = empty, py::arg("medium_back_reflectance") = empty,
            py::arg("medium_transmittance") = empty, py::arg("thermal_mode") = tvl.thermal_mode,
            py::arg("instance_lw_radiance") = empty, py::arg("instance_emissivity") = empty,
            py::arg("sun_dir_x") = tvl.sun_dir_x, py::arg("sun_dir_y") = tvl.sun_dir_y,
            py::arg("sun_dir_z") = tvl.sun_dir_z);
}

} // namespace dorv::module
