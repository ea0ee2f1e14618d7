// Optical turbid media (leaves described statistically inside a bounding mesh), the thermal
// state of turbid-boundary instances and their fluorescence source fields.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "common/checked_size.h"
#include "common/turbid_media.h"
#include "optix/scene_manager.h"

namespace dorv {
namespace {

using turbid::leaf_inclination_density;

// Mean projection of a leaf of inclination theta_l onto the plane normal to a view of zenith
// theta_v, averaged over leaf azimuth.
double leaf_projection_kernel(double cos_v, double sin_v, double theta_l) {
    // a and b are the vertical and horizontal parts of the cosine between the leaf normal and the
    // view. When a >= b, the leaf never turns edge-on as its azimuth varies, so the mean is a
    // itself. Example: a nadir view (sin_v = 0) returns cos(theta_l).
    const double a = cos_v * std::cos(theta_l);
    const double b = sin_v * std::sin(theta_l);
    if (a >= b)
        return a;
    // Here b > a >= 0, so the division is defined; min and max keep asin and sqrt inside their
    // domains against rounding.
    return 2.0 / std::numbers::pi * (a * std::asin(std::min(a / b, 1.0)) + std::sqrt(std::max(b * b - a * a, 0.0)));
}

// Tabulates the projection function for the six leaf angle types at view zeniths of 0 to 90
// degrees in 1-degree columns. Each entry integrates density times kernel over leaf inclination by
// the midpoint rule: 4096 steps of pi/8192 span exactly [0, pi/2].
LeafProjectionTable compute_leaf_g_function_table() {
    constexpr int kSteps = 4096;
    const double step = std::numbers::pi / 8192.0;
    LeafProjectionTable table{};
    for (int type = 0; type < 6; ++type) {
        for (int column = 0; column <= 90; ++column) {
            const double theta_v = column * std::numbers::pi / 180.0;
            // Column 0 uses exact 1 and 0, so a nadir view takes the a >= b branch without
            // rounding residue in sin.
            const double cos_v = column == 0 ? 1.0 : std::cos(theta_v);
            const double sin_v = column == 0 ? 0.0 : std::sin(theta_v);
            double sum = 0.0;
            for (int k = 0; k < kSteps; ++k) {
                const double theta_l = (k + 0.5) * step;
                sum += leaf_inclination_density(type, theta_l) * leaf_projection_kernel(cos_v, sin_v, theta_l);
            }
            table[static_cast<std::size_t>(type)][static_cast<std::size_t>(column)] = static_cast<float>(step * sum);
        }
    }
    return table;
}

} // namespace

const LeafProjectionTable& leaf_g_function_table() {
    // Built once per process; concurrent first callers wait for the one that computes it.
    static const LeafProjectionTable table = compute_leaf_g_function_table();
    return table;
}

// Validates and stores one medium per entry of equally long arrays, copying into each medium the
// projection row for its leaf angle type. The optional map gives each material a medium index, or
// -1 for none, and must then have one entry per material. Setting turbid_media_changed makes
// change_refusal demand a build.
void SceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                            const std::vector<int>& leaf_angle_types,
                                            const std::vector<int>& orientations,
                                            const std::vector<float>& leaf_characteristic_lengths,
                                            const std::vector<int>& material_medium_map) {
    const auto change = begin_change("set_optical_turbid_media");
    const std::size_t n = leaf_area_density.size();
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n)
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    if (!material_medium_map.empty() && material_medium_map.size() != materials().size())
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    turbid_media_changed = true;
    turbid_media.resize(n);
    const LeafProjectionTable& g_table = leaf_g_function_table();
    for (std::size_t i = 0; i < n; ++i) {
        // Written as a negated comparison, so NaN is rejected as well as negative values.
        if (!(leaf_area_density[i] >= 0.0f))
            throw std::invalid_argument("Optical turbid-medium leaf area density must be >= 0.");
        if (!(leaf_characteristic_lengths[i] >= 0.0f))
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be >= 0.");
        if (leaf_angle_types[i] < 0 || leaf_angle_types[i] > 5)
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        OpticalTurbidMediumData& medium = turbid_media[i];
        medium.leaf_area_density = leaf_area_density[i];
        medium.leaf_characteristic_length = leaf_characteristic_lengths[i];
        medium.leaf_angle_type = leaf_angle_types[i];
        medium.orientation = orientations[i];
        // -1 means no material refers to this medium; the map loop below fills it in.
        medium.material_id = -1;
        const auto& row = g_table[static_cast<std::size_t>(leaf_angle_types[i])];
        std::copy(row.begin(), row.end(), medium.g_function);
    }
    // When several materials name one medium, the last one wins in that medium's material_id.
    // Example: map {-1, 0, 0} gives medium 0 material_id 2, while the full map is still kept in
    // material_medium_ids.
    for (std::size_t j = 0; j < material_medium_map.size(); ++j) {
        const int m = material_medium_map[j];
        if (m < -1 || m >= static_cast<std::int64_t>(n))
            throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        if (m != -1)
            turbid_media[static_cast<std::size_t>(m)].material_id = static_cast<int>(j);
    }
    material_medium_ids = material_medium_map;
}

// Both device buffers are reset first, so an empty host table leaves none. Clearing the changed
// flag lets change_refusal pass again for media.
void SceneManager::upload_optical_turbid_media() {
    d_turbid_media.reset();
    d_material_medium_map.reset();
    if (!turbid_media.empty())
        d_turbid_media.assign(turbid_media, "optical turbid medium alloc", "optical turbid medium upload");
    if (!material_medium_ids.empty())
        d_material_medium_map.assign(material_medium_ids, "material medium map alloc", "material medium map upload");
    turbid_media_changed = false;
}

void SceneManager::clear_optical_turbid_media() {
    const auto change = begin_change("clear_optical_turbid_media");
    drop_optical_turbid_media();
}

// Does the work of clear_optical_turbid_media without opening a change.
void SceneManager::drop_optical_turbid_media() {
    d_turbid_media.reset();
    d_material_medium_map.reset();
    turbid_media.clear();
    material_medium_ids.clear();
    turbid_media_changed = false;
}

// Four arrays with one value per instance. Every check runs before the old state is dropped, so a
// rejected call keeps the previous state. The stored count is what check_device_current compares
// with the instance count.
void SceneManager::set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                                     const std::vector<float>& temperature_shaded,
                                                     const std::vector<float>& sunlit_fraction,
                                                     const std::vector<float>& emissivity) {
    const auto change = begin_change("set_instance_turbid_thermal_state");
    const std::size_t count = instances().size();
    if (temperature_sunlit.size() != count || temperature_shaded.size() != count || sunlit_fraction.size() != count ||
        emissivity.size() != count)
        throw std::runtime_error("set_instance_turbid_thermal_state: every array length must equal num_instances()");
    // Leaves emit eps * B(T) with these as they stand: a NaN or negative value has no meaning
    // there and would show as a plausible dark leaf or as negative radiance, an infinite one as
    // inf pixels.
    const auto all_within = [](const std::vector<float>& values, float lo, float hi) {
        // The ranges are inclusive; NaN fails both comparisons, and an upper bound of the largest
        // float rejects +inf.
        return std::all_of(values.begin(), values.end(), [&](float v) { return v >= lo && v <= hi; });
    };
    constexpr float kLargest = std::numeric_limits<float>::max();
    if (!all_within(temperature_sunlit, 0.0f, kLargest) || !all_within(temperature_shaded, 0.0f, kLargest))
        throw std::runtime_error("set_instance_turbid_thermal_state: temperatures must be finite and >= 0 K");
    if (!all_within(sunlit_fraction, 0.0f, 1.0f))
        throw std::runtime_error("set_instance_turbid_thermal_state: sunlit_fraction values must lie in [0, 1]");
    if (!all_within(emissivity, 0.0f, 1.0f))
        throw std::runtime_error("set_instance_turbid_thermal_state: emissivity values must lie in [0, 1]");
    drop_instance_turbid_thermal_state();
    // With no instances, the state is left dropped and its count stays 0.
    if (count == 0)
        return;
    d_instance_turbid_sunlit_temperature.assign(temperature_sunlit, "instance turbid sunlit temperature upload",
                                                "instance turbid sunlit temperature upload");
    d_instance_turbid_shaded_temperature.assign(temperature_shaded, "instance turbid shaded temperature upload",
                                                "instance turbid shaded temperature upload");
    d_instance_turbid_sunlit_fraction.assign(sunlit_fraction, "instance turbid sunlit fraction upload",
                                             "instance turbid sunlit fraction upload");
    d_instance_turbid_emissivity.assign(emissivity, "instance turbid emissivity upload",
                                        "instance turbid emissivity upload");
    turbid_thermal_instances = count;
}

void SceneManager::clear_instance_turbid_thermal_state() {
    const auto change = begin_change("clear_instance_turbid_thermal_state");
    drop_instance_turbid_thermal_state();
}

void SceneManager::drop_instance_turbid_thermal_state() {
    d_instance_turbid_sunlit_temperature.reset();
    d_instance_turbid_shaded_temperature.reset();
    d_instance_turbid_sunlit_fraction.reset();
    d_instance_turbid_emissivity.reset();
    turbid_thermal_instances = 0;
}

// Stores per-instance fluorescence source fields on a grid: a spatial field, an orientation field,
// two joint fields, a box and grid dimensions for each instance. The old fields are dropped before
// validation, so a rejected call leaves none.
void SceneManager::set_instance_sif_source_fields(const std::vector<float>& spatial,
                                                  const std::vector<float>& orientation,
                                                  const std::vector<float>& joint,
                                                  const std::vector<float>& direct_joint,
                                                  const std::vector<float>& bounds_min,
                                                  const std::vector<float>& bounds_max,
                                                  const std::vector<int>& grid_dims, int bands,
                                                  int spatial_cell_stride, int orientation_theta_bins,
                                                  int orientation_phi_bins) {
    const auto change = begin_change("set_instance_sif_source_fields");
    drop_instance_sif_source_fields();
    if (bands <= 0 || spatial_cell_stride <= 0 || orientation_theta_bins <= 0 || orientation_phi_bins <= 0)
        throw std::runtime_error("set_instance_sif_source_fields: dimensions must be positive");
    const std::int64_t count = static_cast<std::int64_t>(instances().size());
    // The joint fields hold bands * instances * stride * theta bins * phi bins values. Example: 2
    // bands, 3 instances, stride 8, 4 by 8 bins give 1536, with a spatial field of 48 and an
    // orientation field of 192.
    const std::int64_t joint_count =
        checked_product({bands, count, spatial_cell_stride, orientation_theta_bins, orientation_phi_bins});
    const auto holds = [](const auto& values, std::int64_t expected) {
        // A negative expected length never matches.
        return expected >= 0 && static_cast<std::int64_t>(values.size()) == expected;
    };
    if (!holds(spatial, checked_product({bands, count, spatial_cell_stride})) ||
        !holds(orientation, checked_product({bands, count, orientation_theta_bins, orientation_phi_bins})) ||
        !holds(joint, joint_count) || !holds(direct_joint, joint_count) || !holds(bounds_min, 3 * count) ||
        !holds(bounds_max, 3 * count) || !holds(grid_dims, 3 * count))
        throw std::runtime_error("set_instance_sif_source_fields: array length mismatch");
    // Each instance's grid must have positive dimensions whose cell count fits within the stride:
    // with stride 64, 4x4x4 passes and 5x4x4 (80 cells) fails.
    for (std::size_t i = 0; i < instances().size(); ++i) {
        const std::int64_t nx = grid_dims[3 * i], ny = grid_dims[3 * i + 1], nz = grid_dims[3 * i + 2];
        const std::int64_t cells = checked_product({nx, ny, nz});
        if (nx <= 0 || ny <= 0 || nz <= 0 || cells < 0 || cells > spatial_cell_stride)
            throw std::runtime_error("set_instance_sif_source_fields: invalid instance grid");
    }
    // A box with a NaN or infinite corner, or turned inside out, would put every leaf in one
    // cell without a word; a flat box (min == max along an axis) is one cell thick there.
    for (std::size_t k = 0; k < bounds_min.size(); ++k)
        if (!std::isfinite(bounds_min[k]) || !std::isfinite(bounds_max[k]) || !(bounds_min[k] <= bounds_max[k]))
            throw std::runtime_error("set_instance_sif_source_fields: bounds_min and bounds_max must be finite, with "
                                     "bounds_min <= bounds_max (instance " + std::to_string(k / 3) + ")");
    // The source fields were dropped above, so only the two spectra arrays can conflict here.
    if (d_primitive_sif_spectra)
        refuse_sif_band_mismatch("set_instance_sif_source_fields", bands, primitive_sif_bands);
    if (d_instance_sif_spectra)
        refuse_sif_band_mismatch("set_instance_sif_source_fields", bands, instance_sif_bands);
    d_sif_spatial_spectra.assign(spatial, "instance SIF spatial field upload", "instance SIF spatial field upload");
    d_sif_orientation_spectra.assign(orientation, "instance SIF orientation field upload",
                                     "instance SIF orientation field upload");
    d_sif_joint_spectra.assign(joint, "instance SIF joint field upload", "instance SIF joint field upload");
    d_sif_direct_joint_spectra.assign(direct_joint, "instance SIF direct joint field upload",
                                      "instance SIF direct joint field upload");
    d_sif_bounds_min.assign(bounds_min, "instance SIF bounds min upload", "instance SIF bounds min upload");
    d_sif_bounds_max.assign(bounds_max, "instance SIF bounds max upload", "instance SIF bounds max upload");
    d_sif_grid_dims.assign(grid_dims, "instance SIF grid dimensions upload", "instance SIF grid dimensions upload");
    // The dimensions and counts are recorded for the programs and for check_device_current.
    sif_spatial_cell_stride = spatial_cell_stride;
    sif_orientation_theta_bins = orientation_theta_bins;
    sif_orientation_phi_bins = orientation_phi_bins;
    sif_field_bands = bands;
    sif_field_instances = instances().size();
    // The programs read the fields with n_sif_bands; any other fluorescence array present has
    // the same band count (checked above).
    n_sif_bands = bands;
}

void SceneManager::clear_instance_sif_source_fields() {
    const auto change = begin_change("clear_instance_sif_source_fields");
    drop_instance_sif_source_fields();
}

// Does the work of clear_instance_sif_source_fields without opening a change, and zeroes every
// recorded dimension and count.
void SceneManager::drop_instance_sif_source_fields() {
    d_sif_spatial_spectra.reset();
    d_sif_orientation_spectra.reset();
    d_sif_joint_spectra.reset();
    d_sif_direct_joint_spectra.reset();
    d_sif_bounds_min.reset();
    d_sif_bounds_max.reset();
    d_sif_grid_dims.reset();
    sif_spatial_cell_stride = 0;
    sif_orientation_theta_bins = 0;
    sif_orientation_phi_bins = 0;
    sif_field_bands = 0;
    sif_field_instances = 0;
}

} // namespace dorv
