// The two microwave methods of Simulator: the caller's soil, vegetation and trunk tables, their
// look-up tables and the material map packed into one MicrowaveParams; the film back as a
// (height, width, n_channels) float32 array. No physics here.
#include "optix/bindings_microwave.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "module/conversions.h"
#include "module/tile_warning.h"
#include "microwave/vegetation_checks.h"
#include "module/int_arrays.h"
#include "module/interruptible.h"
#include "optix/int32_count.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using CIntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// Passive mode also makes take_lut demand a 5-D Mueller table, and each mode words the trunk
// column error differently.
enum class Mode { Passive, Active };

// pack calls this before reading shape(1), which a 1-D array does not have; a flat 10-value soil
// table has ndim 1 and is refused here.
void require_rank(const py::array& array, py::ssize_t rank) {
    if (array.ndim() != rank)
        throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(array.ndim()) +
                                "; expected " + std::to_string(rank));
}

// The first `count` values of an array in row-major order; an array holding fewer is refused
// rather than read past its end, and with `exact` one holding more as well.
std::vector<float> first_values(const CFloatArray& array, std::uint64_t count, const char* what,
                                const std::string& needs, bool exact = false) {
    // Both sides are unsigned 64-bit, so a count such as 16 x entries is compared without
    // wrapping.
    const auto held = static_cast<std::uint64_t>(array.size());
    // For example, a (3, 4, 5) Mueller table needs 960 values: 950 is refused as short, and with
    // exact set 970 is refused too. Without exact, 970 passes.
    if (held < count || (exact && held != count))
        throw py::value_error(std::string(what) + " holds " + std::to_string(array.size()) + " values; " + needs +
                              " need " + std::to_string(count));
    // Values beyond count are dropped. The c_style cast makes this flat read follow row-major
    // order.
    return std::vector<float>(array.data(), array.data() + count);
}

// A table's rows need the columns the packing reads.
void require_columns(const CFloatArray& table, py::ssize_t columns, const char* name, const char* what) {
    // This is only a lower bound: extra columns pass, and the soil and vegetation packers read
    // optional columns only when shape(1) reaches them. Callers check the rank first, so shape(1)
    // exists.
    if (table.shape(1) < columns)
        throw py::value_error(std::string(name) + " has " + std::to_string(table.shape(1)) + " columns; at least " +
                              std::to_string(columns) + " are needed (" + what + ")");
}

// Item i of a look-up-table list, packed into the material (None or a missing item: no table).
void take_lut(mw::MwMaterialParams& m, const py::list& luts, py::ssize_t row, bool trunk, Mode mode) {
    // Rows are matched to list items by index alone. A list shorter than its parameter table
    // leaves the later rows without a table.
    if (row >= static_cast<py::ssize_t>(luts.size()))
        return;
    const py::object item = luts[static_cast<std::size_t>(row)];
    if (item.is_none())
        return;
    // The parts are read by position: Mueller table, cosine table, azimuth table and, for trunks
    // only, an optional specular table. forcecast casts each one to C-ordered float32.
    const py::tuple parts(item);
    const CFloatArray mueller(parts[0]);
    const CFloatArray cosines(parts[1]);
    const CFloatArray azimuths(parts[2]);
    // Only the passive path checks the rank. In active mode shape(0..2) are still read as the
    // three axes, and the exact size check below is what limits the table to 16 values per entry.
    if (mode == Mode::Passive && mueller.ndim() != 5)
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    const int n_cti = int32_count(static_cast<std::int64_t>(mueller.shape(0)), "mueller_lut n_cti");
    const int n_cts = int32_count(static_cast<std::int64_t>(mueller.shape(1)), "mueller_lut n_cts");
    const int n_dphi = int32_count(static_cast<std::int64_t>(mueller.shape(2)), "mueller_lut n_dphi");
    m.lut_dims = {n_cti, n_cts, n_dphi};
    // The axis products are formed in 64 bits, so large tables cannot overflow before the size
    // checks.
    const std::uint64_t pairs = static_cast<std::uint64_t>(n_cti) * static_cast<std::uint64_t>(n_cts);
    const std::uint64_t entries = pairs * static_cast<std::uint64_t>(n_dphi);
    const std::string dims =
        "(" + std::to_string(n_cti) + ", " + std::to_string(n_cts) + ", " + std::to_string(n_dphi) + ")";
    // Any other trailing shape than 4 x 4 (say 5 x 5) would be read out of step with its matrices.
    m.mueller_lut = first_values(mueller, 16 * entries, "mueller_lut", dims + " entries of 4 x 4", true);
    // The two tables only need at least their counts. For (3, 4, 5), the cosine table needs 12
    // values and the azimuth table 60; longer tables are cut to these lengths.
    m.cdf_cts = first_values(cosines, pairs, "the cosine table", "n_cti x n_cts");
    m.cdf_dphi = first_values(azimuths, entries, "the azimuth table", "n_cti x n_cts x n_dphi = " + dims);
    // Vegetation ignores any fourth part. A trunk tuple of three parts, or one with None as its
    // fourth part, leaves the specular fields as constructed.
    if (!trunk || parts.size() <= 3 || parts[3].is_none())
        return;
    const CFloatArray specular(parts[3]);
    // n_cos may be any length, but each entry must be 4 x 4. The whole array is copied, 16 x n_cos
    // values.
    if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4)
        throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
    m.n_specular = int32_count(static_cast<std::int64_t>(specular.shape(0)), "trunk specular_mueller n_cos");
    m.specular_mueller.assign(specular.data(), specular.data() + specular.size());
}

// Scalars are copied first. Materials are then appended in a fixed order: all soil rows, then
// vegetation, then trunks. Material index k is soil row k for k below n_soil, then vegetation row
// k minus n_soil, and so on. An empty table adds nothing and skips its checks.
Simulator::MicrowaveParams pack(float frequency, int n_channels, int spp, int max_depth, float air_temperature,
                                bool include_atmosphere, float atm_tau, const CFloatArray& soil,
                                const CFloatArray& vegetation, const CFloatArray& trunks, const CIntArray& map,
                                const py::list& veg_luts, const py::list& trunk_luts, Mode mode) {
    Simulator::MicrowaveParams params;
    params.frequency = frequency;
    params.n_channels = n_channels;
    params.spp = spp;
    params.max_depth = max_depth;
    params.air_temperature = air_temperature;
    params.atm_tau = atm_tau;
    params.include_atmosphere = include_atmosphere;

    // The size-0 default skips this branch, so an omitted table never meets the rank check.
    if (soil.size() > 0) {
        require_rank(soil, 2);
        require_columns(soil, 10, "mw_soil_params", "sand, clay, moisture, h, n_V, n_H, Q, T_surface, T_deep, model id");
        const py::ssize_t columns = soil.shape(1);
        for (py::ssize_t r = 0; r < soil.shape(0); ++r) {
            mw::MwMaterialParams m;
            m.kind = mw::kMwSoil;
            const float* row = soil.data(r, 0);
            // Columns 0 to 9 are required. Slots 10 and 11 take columns 10 and 11 when present,
            // otherwise mw::kDefaultRmsHeight and mw::kDefaultSoilParam11. A 10-column table gets
            // both defaults; an 11-column table gets only the second.
            for (int c = 0; c < 10; ++c)
                m.params[static_cast<std::size_t>(c)] = row[c];
            m.params[10] = columns >= 11 ? row[10] : mw::kDefaultRmsHeight;
            m.params[11] = columns >= 12 ? row[11] : mw::kDefaultSoilParam11;
            params.materials.push_back(std::move(m));
        }
    }
    if (vegetation.size() > 0) {
        require_rank(vegetation, 2);
        require_columns(vegetation, 6, "mw_veg_params", "the first six vegetation parameters");
        const py::ssize_t columns = vegetation.shape(1);
        for (py::ssize_t r = 0; r < vegetation.shape(0); ++r) {
            mw::MwMaterialParams m;
            m.kind = mw::kMwVegetation;
            const float* row = vegetation.data(r, 0);
            // Each row goes through check_vegetation_row, with its row index, before any of its
            // values are packed.
            microwave::check_vegetation_row(row, r, "mw_veg_params");
            for (int c = 0; c < 6; ++c)
                m.params[static_cast<std::size_t>(c)] = row[c];
            // Missing slots 6 and 7 fall back to column 0 of the same row, not to a constant. A
            // 6-column row [a, b, c, d, e, f] packs as [a, b, c, d, e, f, a, a].
            m.params[6] = columns >= 7 ? row[6] : row[0];
            m.params[7] = columns >= 8 ? row[7] : row[0];
            // Vegetation row r pairs with veg_luts item r. trunk=false means no specular table is
            // read.
            take_lut(m, veg_luts, r, false, mode);
            params.materials.push_back(std::move(m));
        }
    }
    if (trunks.size() > 0) {
        require_rank(trunks, 2);
        // Trunk rows have no defaulted slots: the first 7 columns are required, and any further
        // columns are ignored by the copy below.
        if (trunks.shape(1) < 7)
            throw std::runtime_error(mode == Mode::Passive ? "mw_trunk_params must have 7 columns (radius, length, "
                                                             "moisture, temperature, ax_x, ax_y, ax_z)"
                                                           : "mw_trunk_params must have 7 columns (active path)");
        for (py::ssize_t r = 0; r < trunks.shape(0); ++r) {
            mw::MwMaterialParams m;
            m.kind = mw::kMwTrunk;
            const float* row = trunks.data(r, 0);
            for (int c = 0; c < 7; ++c)
                m.params[static_cast<std::size_t>(c)] = row[c];
            // Trunk row r pairs with trunk_luts item r, the only path that reads a specular table.
            take_lut(m, trunk_luts, r, true, mode);
            params.materials.push_back(std::move(m));
        }
    }
    if (map.size() > 0) {
        require_rank(map, 1);
        // The map is copied as given into material_map; an empty map leaves it empty.
        params.material_map.assign(map.data(), map.data() + map.size());
    }
    return params;
}

// The flat film is shaped as (sensor height, sensor width, n_channels) from the scene's sensor. A
// 64 x 48 sensor with 2 channels reads 6144 values.
py::array_t<float> film_array(std::vector<float> film, const SceneManager& scene, int n_channels) {
    const SceneData sd = scene.get_scene_data();
    return adopt_as_numpy(std::move(film), {sd.sensor.height, sd.sensor.width, n_channels});
}

// Both microwave runs share this check, so each refuses None the same way before any warning or
// packing.
SceneManager& bound_scene(SceneManager* scene) {
    // None passes the conversion of a bound object; refused as the other runs refuse it.
    if (scene == nullptr)
        throw std::runtime_error("");
    return *scene;
}

// The last parameter keeps the _mw_veg_lut_dims keyword accepted, but its value is never read;
// take_lut takes the dimensions from each Mueller table's shape.
py::array_t<float> simulate_microwave(Simulator& sim, SceneManager* scene_arg, float frequency, int n_channels,
                                      int spp, int max_depth, float air_temperature, bool include_atmosphere,
                                      float atm_tau, const CFloatArray& soil, const CFloatArray& vegetation,
                                      const CFloatArray& trunks, const CInt32Array<"material_map">& map,
                                      const py::list& veg_luts,
                                      const py::list& trunk_luts, const py::object& /*lut_dims, ignored*/) {
    SceneManager& scene = bound_scene(scene_arg);
    // The tile warning comes before packing, so a call that pack later refuses has still warned.
    // Unlike the LiDAR run, it does not depend on is_built.
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "simulate_microwave");
    const Simulator::MicrowaveParams params =
        pack(frequency, n_channels, spp, max_depth, air_temperature, include_atmosphere, atm_tau, soil, vegetation,
             trunks, map, veg_luts, trunk_luts, Mode::Passive);
    std::vector<float> film;
    // film is assigned inside the lambda, so it holds the run's output only once
    // sim.simulate_microwave has returned.
    run_interruptible([&] { film = sim.simulate_microwave(scene, params); });
    return film_array(std::move(film), scene, n_channels);
}

py::array_t<float> simulate_active_microwave(Simulator& sim, SceneManager* scene_arg, float frequency,
                                             int n_channels, int spp, int max_depth, float air_temperature,
                                             float atm_tau, const CFloatArray& soil, const CFloatArray& vegetation,
                                             const CFloatArray& trunks, const CInt32Array<"material_map">& map,
                                             const py::list& veg_luts, const py::list& trunk_luts) {
    SceneManager& scene = bound_scene(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "simulate_active_microwave");
    // include_atmosphere is always true here, since the active method has no such keyword; atm_tau
    // is still the caller's value.
    const Simulator::MicrowaveParams params = pack(frequency, n_channels, spp, max_depth, air_temperature, true,
                                                   atm_tau, soil, vegetation, trunks, map, veg_luts, trunk_luts,
                                                   Mode::Active);
    std::vector<float> film;
    run_interruptible([&] { film = sim.simulate_active_microwave(scene, params); });
    return film_array(std::move(film), scene, n_channels);
}

// The passive method's docstring, shown by help() in Python.
constexpr const char* kPassiveDoc =
    "Run passive microwave simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).\n"
    "frequency in Hz (1.4e9 is L band).\n"
    "n_channels: 1=total, 2=H+V, 4=full Stokes.\n"
    "atm_tau: nadir atmospheric optical depth (0 = no atmosphere).\n"
    "mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields: the soil parameter vector of the "
    "evaluators (sand, clay, moisture, h, n_V, n_H, Q, T_surface K, T_deep K, model id, [s m]); "
    "docs/microwave.md gives its slots, ranges and model ids.\n"
    "mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, "
    "axis_xyz).\n"
    "mw_trunk_mueller_luts: list of trunk LUT tuples (or None per entry): the tables of mw_veg_mueller_luts, then "
    "optionally a specular table float32[n_cos, 4, 4]. The specular table replaces the trunk's Fresnel "
    "reflectivities; the Mueller table spreads the trunk's reflection over directions (docs/microwave.md).\n"
    "material_map: int32[n_optical_mats] mapping optical \xe2\x86\x92 MW material index (-1 = none).";

// The active method's docstring. The channel counts it lists are passed through to the run
// unchecked.
constexpr const char* kActiveDoc =
    "Run active monostatic-SAR sigma0 simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels].\n"
    "n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).\n"
    "Values are linear sigma0 (backscatter coefficient, unitless); convert to dB with 10*log10.\n"
    "T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.";

} // namespace

void def_simulate_microwave(py::class_<Simulator, std::unique_ptr<Simulator>>& cls) {
    // One set of defaults for every call; the bindings never write into them.
    const py::array_t<float> no_table(0);
    const py::array_t<std::int32_t> no_map(0);
    const py::list no_veg_luts;
    const py::list no_trunk_luts;
    // Passive defaults: 1.4e9 Hz, 2 channels, 64 samples per pixel, depth 8 and atm_tau 0.01.
    // _mw_veg_lut_dims defaults to None.
    cls.def("simulate_microwave", &simulate_microwave, kPassiveDoc, py::arg("scene"), py::arg("frequency") = 1.4e9f,
            py::arg("n_channels") = 2, py::arg("spp") = 64, py::arg("max_depth") = 8,
            py::arg("air_temperature") = 293.0f, py::arg("include_atmosphere") = true, py::arg("atm_tau") = 0.01f,
            py::arg("mw_soil_params") = no_table, py::arg("mw_veg_params") = no_table,
            py::arg("mw_trunk_params") = no_table, py::arg("material_map") = no_map,
            py::arg("mw_veg_mueller_luts") = no_veg_luts, py::arg("mw_trunk_mueller_luts") = no_trunk_luts,
            py::arg("_mw_veg_lut_dims") = py::none());
    // Active defaults differ: 4.35e8 Hz, 4 channels, max_depth 1 and atm_tau 0.005. There is no
    // include_atmosphere or lut-dims keyword.
    cls.def("simulate_active_microwave", &simulate_active_microwave, kActiveDoc, py::arg("scene"),
            py::arg("frequency") = 4.35e8f, py::arg("n_channels") = 4, py::arg("spp") = 64, py::arg("max_depth") = 1,
            py::arg("air_temperature") = 293.0f, py::arg("atm_tau") = 0.005f, py::arg("mw_soil_params") = no_table,
            py::arg("mw_veg_params") = no_table, py::arg("mw_trunk_params") = no_table,
            py::arg("material_map") = no_map, py::arg("mw_veg_mueller_luts") = no_veg_luts,
            py::arg("mw_trunk_mueller_luts") = no_trunk_luts);
}

} // namespace dorv::module
