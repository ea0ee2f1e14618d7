/*
 * Runs the forward photon tracer on the device in two modes: a flux run that tallies downwelling
 * and upwelling maps, and a radiation-field run that tallies a layered grid plus per-leaf and
 * terrain absorption. Each mode checks its inputs, takes the scene tables from flux_run_scene and
 * checks every buffer against the device's storage range. It then fills ForwardFluxParams through
 * flux_params, lays out a binding array and hands it to run_flux_batches. That function creates
 * the band class's pipeline on first use, dispatches photon slices and reads an overflow record
 * after each one. The sums come back as 32.32 fixed point scaled by the tally exponent and are cut
 * to the requested bands.
 */
#include "vulkan/flux_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/bsdf.h"
#include "common/photon_arguments.h"
#include "common/photon_source.h"
#include "common/progress_pacer.h"
#include "common/rpv_albedo_table.h"
#include "common/spectral.h"
#include "common/validation.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/fixed_point.h"
#include "vulkan/scene_manager.h"
#include "vulkan/scene_records.h"
#include "vulkan/shader_check.h"

namespace dorv::vulkan {

// Splits the run into batches of kFluxBatchPhotons, each holding its photon count and first photon
// index. With a batch size B, 2B + 5 photons give {B, 0}, {B, B}, {5, 2B}.
std::vector<FluxBatch> plan_flux_batches(std::int64_t num_photons) {
    if (num_photons < 1 || num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan flux photon count must lie in [1, 4294967295], got " +
                                    std::to_string(num_photons));
    std::vector<FluxBatch> batches;
    // Ceiling division, so the reserve covers the final partial batch.
    batches.reserve(static_cast<std::size_t>((num_photons + kFluxBatchPhotons - 1) / kFluxBatchPhotons));
    for (std::int64_t done = 0; done < num_photons; done += kFluxBatchPhotons) {
        const std::int64_t batch = std::min(num_photons - done, kFluxBatchPhotons);
        // Both casts fit 32 bits because done < num_photons <= kMaxFluxPhotons, which the check
        // above enforces.
        batches.push_back({static_cast<std::uint32_t>(batch), static_cast<std::uint32_t>(done)});
    }
    return batches;
}

// Picks the first class whose capacity holds the band count, else the last class. Bands beyond the
// last capacity are then split into chunks by flux_band_chunks.
std::size_t flux_band_class(int bands) {
    std::size_t index = 0;
    while (index + 1 < kFluxBandClasses && bands > kFluxBandCapacities[index]) ++index;
    return index;
}

std::uint32_t flux_band_chunks(int bands) {
    const int capacity = kFluxBandCapacities[flux_band_class(bands)];
    // Ceiling division done in 64 bits, so bands + capacity - 1 cannot overflow int. Only the last
    // class can yield more than one chunk, since any smaller count picks a class that holds it
    // whole.
    return std::uint32_t((std::int64_t(bands) + capacity - 1) / capacity);
}

// Returns 0 for zero, negative, NaN or infinite power. Otherwise the unit is chosen so that 2^32
// units hold at least 65536 times the power. Example: 1000 = 0.9765625 * 2^10, so frexp gives 10
// and the result is -6; 2^32 units of 2^-6 are 2^26, which is 65536 * 1024.
int flux_tally_exponent(double incoming_power) {
    if (!(incoming_power > 0.0 && incoming_power < std::numeric_limits<double>::infinity())) return 0;
    int exponent = 0;
    std::frexp(incoming_power, &exponent); // incoming_power <= 2^exponent
    // The clamp keeps the exponent within [-100, 100] for extreme powers.
    return std::clamp(exponent - 16, -100, 100);
}

// Builds the overflow error from the shader's record, decoding the flat entry index with the band
// varying fastest.
std::string fixed_point_overflow_message(const ForwardFluxParams& params, std::uint32_t quantity,
                                         std::uint32_t entry) {
    static const char* const kNames[] = {"downwelling",         "upwelling",       "direct downwelling",
                                         "diffuse downwelling", "absorption grid", "per-leaf absorption",
                                         "terrain absorption"};
    // A band count below 1 is treated as 1, so the modulo and division below never divide by zero.
    const std::int64_t bands = std::max(params.num_bands, 1);
    // entry = rest * bands + band. Example: 3 bands and entry 7 give band 1 and rest 2.
    const std::int64_t band = entry % bands;
    std::int64_t rest = entry / bands;
    std::string where;
    if (quantity == kLeafSum) {
        where = "triangle " + std::to_string(rest);
    } else if (quantity == kTerrainSum) {
        where = "the terrain instance";
    } else {
        // For the maps and the grid, rest = (layer * ny + iy) * nx + ix. Example: nx 4, ny 2 and
        // rest 13 give ix 1, iy 1 and, for the grid, layer 1.
        const std::int64_t nx = std::max(params.nx, 1);
        const std::int64_t ny = std::max(params.ny, 1);
        where = "cell (ix " + std::to_string(rest % nx) + ", iy " + std::to_string(rest / nx % ny);
        if (quantity == kGridSum) where += ", layer " + std::to_string(rest / nx / ny);
        where += ")";
    }
    // A quantity index beyond the name table falls back to a generic name.
    const char* name = quantity < std::size(kNames) ? kNames[quantity] : "accumulated";
    return std::string("Vulkan ") + (params.mode == kFluxMode ? "flux" : "radiation field") + ": the " + name +
           " sum of " + where + ", band " + std::to_string(band) +
           ", reached the 32.32 fixed-point limit: 2^32 units of 2^" + std::to_string(params.tally_exponent) +
           ", over 65536 times the power the run's light can bring into the scene; no result is returned. Only "
           "light that grows bounce after bounce reaches it, on rows that reflect more than they receive (a "
           "reflectance above 1, an RPV row reflecting without bound)";
}

namespace {

// Host-coherent memory lets host uploads and downloads be seen without explicit flush or
// invalidate calls.
constexpr VkMemoryPropertyFlags kHostCoherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Bindings 0 to 16, then the vertex table (the faces' own normals come from the positions), then
// the overflow record of the fixed-point sums, the scene's triangle order, and the RPV albedo
// table's first rows and values.
constexpr std::uint32_t kFluxBindings = 22;
// Index in the binding array where run_flux_batches places the overflow record, followed by the
// triangle order at 19. Callers leave both slots null.
constexpr std::uint32_t kOverflowBinding = 18;
// Bindings from here to the end are copied from the caller's array again after the two inserted
// buffers.
constexpr std::uint32_t kAlbedoRowsBinding = 20;

// A storage buffer bound whole must lie within the device's range, or the shader's view of it
// would be undefined.
void require_storage_range(const std::string& table, std::uint64_t bytes, std::uint64_t limit) {
    if (bytes > limit)
        throw std::runtime_error("Vulkan flux: the " + table + " needs " + std::to_string(bytes) +
                                 " bytes, more than the device's storage-buffer range of " + std::to_string(limit) +
                                 " bytes");
}

// What both runs take from the scene, checked in this order, each failure naming the run: the
// extent the grid spans (photons::grid_extent: the tile, else the sensor's footprint) and the
// scene tables they upload.
struct FluxRunScene {
    float extent_x, extent_y;
    SceneTables tables;
};

// The run name appears in the table errors, and extent_run in the extent error, because the two
// runs spell their names differently there. The negated comparison also rejects NaN extents.
FluxRunScene flux_run_scene(const VulkanSceneManager& s, const std::string& run, const std::string& extent_run) {
    const photons::GridExtent extent = photons::grid_extent(
        {s.repetition_count(), s.scene_x_size(), s.scene_y_size()}, s.sensor().ortho_width, s.sensor().ortho_height);
    FluxRunScene scene{extent.width, extent.height, {}};
    if (!(scene.extent_x > 0.0f && scene.extent_y > 0.0f))
        throw std::runtime_error("Vulkan " + extent_run + " scene extent is unknown");
    for (const backend::MeshGeometry& mesh : s.meshes()) {
        // Each mesh is checked before it is appended, so a mesh without normals stops the run
        // before any material check.
        if (mesh.normals.empty())
            throw std::runtime_error("Vulkan " + run + " requires one normal per vertex");
        append_mesh_records(scene.tables, mesh.vertices, mesh.normals, mesh.triangles, mesh.material_id);
    }
    scene.tables.instances = pack_instance_records(s.instances());
    // Material types with no optical rows are refused before the material table is packed.
    for (const MaterialData& material : s.materials())
        if (optics::material_row_count(material.type) == 0)
            throw std::runtime_error("Vulkan " + run + " supports diffuse, RPV, and diffuse-transmitting materials");
    scene.tables.materials = pack_material_records(s.materials());
    return scene;
}

// Checks run in a fixed order, so the first table that exceeds the range is the one named in the
// error.
void require_table_ranges(const SceneTables& tables, std::uint64_t spectral_bytes, std::uint64_t range) {
    require_storage_range("normal table", byte_size(tables.normals), range);
    require_storage_range("triangle table", byte_size(tables.triangles), range);
    require_storage_range("mesh table", byte_size(tables.meshes), range);
    require_storage_range("instance table", byte_size(tables.instances), range);
    require_storage_range("material table", byte_size(tables.materials), range);
    require_storage_range("spectral parameter array", spectral_bytes, range);
    require_storage_range("vertex table", byte_size(tables.vertices), range);
}

// Entries of one accumulator, or 0 when more than the device's range or 64 bits could hold.
std::int64_t accumulator_entries(std::initializer_list<std::int64_t> factors, std::uint64_t range) {
    // Each factor is checked against range / 8 before multiplying, so entries * 8 never exceeds
    // the range and never overflows. Example: a range of 1024 allows 128 entries; factors {10, 10,
    // 2} pass 10 and then 100, but 100 > 128 / 2 returns 0. A factor below 1 also returns 0.
    std::int64_t entries = 1;
    for (const std::int64_t factor : factors) {
        if (factor < 1 || entries > std::int64_t(range / 8) / factor)
            return 0;
        entries *= factor;
    }
    return entries;
}

Buffer storage_buffer(const VulkanContext& context, std::uint64_t bytes, const void* data) {
    // Creates a storage buffer of exactly the given size and fills it with the given bytes at
    // creation.
    Buffer buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherent);
    buffer.upload(data, bytes);
    return buffer;
}

// The scene tables on the device, in binding order 1 to 6, then the vertex table (binding 17).
struct SceneBuffers {
    // Members are initialised in declaration order, which is the binding order 1 to 6 and then 17.
    Buffer normals, triangles, meshes, instances, materials, spectral, vertices;
    SceneBuffers(const VulkanContext& context, const SceneTables& tables, const std::vector<float>& params)
        : normals(storage_buffer(context, byte_size(tables.normals), tables.normals.data())),
          triangles(storage_buffer(context, byte_size(tables.triangles), tables.triangles.data())),
          meshes(storage_buffer(context, byte_size(tables.meshes), tables.meshes.data())),
          instances(storage_buffer(context, byte_size(tables.instances), tables.instances.data())),
          materials(storage_buffer(context, byte_size(tables.materials), tables.materials.data())),
          spectral(storage_buffer(context, byte_size(params), params.data())),
          vertices(storage_buffer(context, byte_size(tables.vertices), tables.vertices.data())) {}
};

// The largest of `value` and the magnitude of values[index] (none outside the array; a value that
// is not a number is passed over).
double brighter(double value, const std::vector<float>& values, std::int64_t index) {
    // An index outside the array leaves the running maximum unchanged.
    if (index < 0 || index >= std::int64_t(values.size())) return value;
    const double magnitude = std::fabs(double(values[std::size_t(index)]));
    // A NaN magnitude makes the comparison false, so the previous value is kept.
    return value < magnitude ? magnitude : value;
}

// The most power the run's light can bring into the scene in one band, read from params: the
// brightest sun value, or pi times the brightest sky radiance (the sky that lights the scene:
// the directional table by its brightest cell, else the Hosek-Wilkie sky by its zenith value,
// else the isotropic spectrum), over the area the photons enter through (the tile, or the scene
// box's top and side faces). An upper bound for the sun and the other skies; the Hosek-Wilkie sky
// may be a few times brighter near the sun than at its zenith, which the range's headroom holds.
double incoming_power(const ForwardFluxParams& params, const std::vector<float>& spectral) {
    double sun = 0.0;
    double sky = 0.0;
    // For each band the sun is always considered, and at most one sky source is chosen by
    // priority: directional table, then Hosek-Wilkie, then isotropic.
    for (int b = 0; b < params.num_bands; ++b) {
        sun = brighter(sun, spectral, spectral::band_index(params.sun_spectral_offset, b));
        // flux_params stores the table offset plus one, so a value of 0 or less means there is no
        // directional table to scan.
        if (params.directional_sky_offset_plus_one > 0) {
            for (int cell = 0; cell < spectral::kSkyTablePerBand; ++cell)
                sky = brighter(sky, spectral,
                               spectral::directional_sky_index(params.directional_sky_offset_plus_one - 1, b, 0, cell));
        } else if (params.hw_sky_offset >= 0) {
            sky = brighter(sky, spectral, spectral::hosek_wilkie_index(params.hw_sky_offset, b, 9));
        } else if (params.sky_offset >= 0) {
            sky = brighter(sky, spectral, spectral::band_index(params.sky_offset, b));
        }
    }
    // Periodic only when a repetition count and both tile sizes are positive; otherwise photons
    // enter through the box.
    const bool periodic = params.repetitive_count > 0.0f && params.repeat_extent_x > 0.0f &&
                          params.repeat_extent_y > 0.0f;
    const double ex = double(params.box_x_max) - double(params.box_x_min);
    const double ey = double(params.box_y_max) - double(params.box_y_min);
    const double ez = double(params.scene_top) - double(params.box_z_min);
    // Non-periodic area is the top face plus four side faces. Example: a 10 x 10 x 5 box gives 100
    // + 2 * (50 + 50) = 300.
    const double area = periodic ? double(params.grid_extent_x) * double(params.grid_extent_y)
                                 : ex * ey + 2.0 * (ey * ez + ex * ez);
    // Pi times a radiance is the irradiance from a uniform hemisphere of that radiance, which
    // makes it comparable with the sun's value.
    return std::max(sun, photons::kPiDouble * sky) * area;
}

backend::FluxResult first_bands(backend::FluxResult result, int bands) {
    // Each map is cut from the traced band count down to the requested one. Maps left empty
    // because decompose is off are passed through the same call.
    for (std::vector<float>* map : {&result.downwelling, &result.upwelling, &result.downwelling_direct,
                                    &result.downwelling_diffuse})
        *map = backend::first_bands(std::move(*map), result.bands, bands);
    // result.bands is updated only after the loop, because each call above still reads the traced
    // band count.
    result.bands = bands;
    return result;
}

backend::ForwardResult first_bands(backend::ForwardResult result, int bands) {
    for (std::vector<float>* values : {&result.grid, &result.leaf, &result.terrain})
        *values = backend::first_bands(std::move(*values), result.bands, bands);
    result.bands = bands;
    return result;
}

} // namespace

// On the first call this creates the shared set layout and pipeline layout. Each band class then
// gets its own pipeline, with the class capacity passed as specialization constant 0.
void VulkanSceneManager::create_flux_pipeline(std::size_t band_class) {
    const VkDevice device = context.device;
    if (flux_set_layout == VK_NULL_HANDLE) {
        DescriptorSetLayoutHandle set_layout = create_ray_query_set_layout(device, kFluxBindings, "flux");
        flux_pipeline_layout = create_pipeline_layout(device, set_layout, 0, "flux");
        // The pipeline layout is built from set_layout before that handle is moved into the
        // member.
        flux_set_layout = std::move(set_layout);
    }
    const std::int32_t capacity = kFluxBandCapacities[band_class];
    // Constant 0 reads 4 bytes at offset 0 of the capacity value.
    const VkSpecializationMapEntry capacity_entry{0, 0, sizeof(capacity)};
    const VkSpecializationInfo specialization{1, &capacity_entry, sizeof(capacity), &capacity};
    flux_pipelines[band_class] = create_compute_pipeline(
        device, flux_pipeline_layout,
        read_checked_spirv(sibling_shader_path(trace_shader_path, "forward_flux.spv"),
                           {{kFluxWorkgroupPhotons, 1, 1}, kFluxBindings, 0}),
        "flux", &specialization);
}

// The fields that a flux run and a radiation-field run fill alike, from the scene's emitter,
// skies, bounds and repetition; each run adds its mode and its own fields.
ForwardFluxParams VulkanSceneManager::flux_params(int nx, int ny, int num_bands, int max_depth, int rr_depth,
                                                  float extent_x, float extent_y, std::int64_t num_photons,
                                                  float prob_sun) const {
    // Caller must set mode and any fields specific to that mode after this returns.
    ForwardFluxParams params;
    params.num_bands = num_bands;
    params.nx = nx;
    params.ny = ny;
    params.max_depth = max_depth;
    params.rr_depth = rr_depth;
    // Left at 0 here; only the flux run sets its own bounce limit.
    params.max_bounces = 0;
    params.grid_extent_x = extent_x;
    params.grid_extent_y = extent_y;
    params.measurement_plane = measurement_plane_height();
    // Example: a 10 x 10 extent with 1000 photons gives 0.1 per photon before the rescaling below.
    params.area_per_photon = extent_x * extent_y / float(num_photons);
    params.sun_direction[0] = emitter().direction.x;
    params.sun_direction[1] = emitter().direction.y;
    params.sun_direction[2] = emitter().direction.z;
    params.hw_sky_sun_direction[0] = hw_sun_direction().x;
    params.hw_sky_sun_direction[1] = hw_sun_direction().y;
    params.hw_sky_sun_direction[2] = hw_sun_direction().z;
    // The tile is the one set_repetitive gave, never the sensor's footprint: without a size
    // the photons enter through the scene box, as on the CPU.
    params.repeat_extent_x = scene_x_size();
    params.repeat_extent_y = scene_y_size();
    params.scene_top = aabb_max.z;
    params.repetitive_count = float(repetition_count());
    params.sun_spectral_offset = emitter().spectral_offset;
    params.sky_offset = sky_offset();
    params.hw_sky_offset = hw_sky_offset();
    params.prob_sun = prob_sun;
    params.box_x_min = aabb_min.x;
    params.box_x_max = aabb_max.x;
    params.box_y_min = aabb_min.y;
    params.box_y_max = aabb_max.y;
    params.box_z_min = aabb_min.z;
    params.directional_sky_offset_plus_one = directional_sky_offset() + 1;
    // The sums count units relative to the run's light: the photons' powers come in them.
    params.tally_exponent = flux_tally_exponent(incoming_power(params, spectral_params()));
    // Scales by 2^-tally_exponent so that photon powers arrive in tally units, and decoding
    // multiplies by 2^tally_exponent to undo it. Example: exponent -6 multiplies the area by 64.
    params.area_per_photon = std::ldexp(params.area_per_photon, -params.tally_exponent);
    return params;
}

backend::FluxResult VulkanSceneManager::simulate_flux(int nx, int ny, std::int64_t num_photons, int num_bands,
                                                      float prob_sun, int max_bounces, int max_depth, int rr_depth,
                                                      bool decompose, const ProgressCallback& progress) {
    const auto query = begin_query("simulate_flux");
    // The device lock is held for the whole run and released only around progress callbacks in
    // run_flux_batches.
    DeviceWorkLock device_work = context.lock_device_work();
    require_built("simulating flux");
    if (nx < 1 || ny < 1)
        throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    require_at_least_one(num_photons, "num_photons");
    if (num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    require_at_least_one(max_depth, "max_depth");
    require_flux_limits(max_bounces, rr_depth);
    require_probability(prob_sun);
    check_simulation_entry(entry_scene(), num_bands);
    // The requested count is kept to trim the result at the end, while tracing uses every scene
    // band.
    const int requested_bands = num_bands;
    num_bands = this->num_bands(); // the device traces every band of the scene (see first_bands)
    if (materials().empty() || spectral_params().empty())
        throw std::runtime_error("Vulkan flux requires optical scene data");
    // The scene's extent and tables are checked and packed before any device limit is queried.
    const auto [extent_x, extent_y, tables] = flux_run_scene(*this, "flux", "flux");

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t range = properties.limits.maxStorageBufferRange;
    require_table_ranges(tables, byte_size(spectral_params()), range);
    // One 8-byte entry per cell and band in each map; a map too large for the range (or for 64
    // bits) is refused before anything is allocated.
    const std::int64_t entries = accumulator_entries({nx, ny, num_bands}, range);
    if (entries == 0)
        throw std::runtime_error("Vulkan flux: a flux map of " + std::to_string(nx) + " x " + std::to_string(ny) +
                                 " cells and " + std::to_string(num_bands) +
                                 " bands needs more than the device's storage-buffer range of " +
                                 std::to_string(range) + " bytes");
    // Cannot overflow, since entries is at most range / 8.
    const std::uint64_t map_bytes = std::uint64_t(entries) * 8;
    // Each chunk of bands is one workgroup row in y, so the chunk count must fit the device's y
    // limit.
    if (flux_band_chunks(num_bands) > properties.limits.maxComputeWorkGroupCount[1])
        throw std::runtime_error("Vulkan flux: " + std::to_string(num_bands) + " bands exceed the device's " +
                                 std::to_string(properties.limits.maxComputeWorkGroupCount[1]) +
                                 " workgroups in y, one per chunk of 128 bands");

    ForwardFluxParams params =
        flux_params(nx, ny, num_bands, max_depth, rr_depth, extent_x, extent_y, num_photons, prob_sun);
    // The bounce limit and the decompose switch are set only in flux mode, after the shared
    // fields.
    params.max_bounces = max_bounces;
    params.decompose = decompose ? 1u : 0u;
    params.mode = kFluxMode;

    // Two zero words per entry, so each accumulator starts at 0.
    const std::vector<std::uint32_t> zeros(std::size_t(2 * entries), 0u);
    // Single-element buffers that fill bindings flux mode does not use; the -1 row stands for no
    // RPV albedo row.
    const std::uint32_t placeholder_word = 0;
    const std::int32_t no_row = -1;
    SceneBuffers scene_buffers(context, tables, spectral_params());
    Buffer down = storage_buffer(context, map_bytes, zeros.data());
    Buffer up = storage_buffer(context, map_bytes, zeros.data());
    Buffer direct = storage_buffer(context, map_bytes, zeros.data());
    Buffer diffuse = storage_buffer(context, map_bytes, zeros.data());
    Buffer params_buffer = storage_buffer(context, sizeof(params), &params);
    Buffer placeholder = storage_buffer(context, sizeof(placeholder_word), &placeholder_word);
    Buffer no_albedo_rows = storage_buffer(context, sizeof(no_row), &no_row);
    // The array index is the binding number. Slot 0 is skipped because the acceleration structure
    // is bound separately. Slots 18 and 19 are null because run_flux_batches fills them, and the
    // radiation-field bindings 12 to 16 hold the placeholder.
    const Buffer* bound[kFluxBindings] = {nullptr,  &scene_buffers.normals, &scene_buffers.triangles,
                                          &scene_buffers.meshes, &scene_buffers.instances,
                                          &scene_buffers.materials, &scene_buffers.spectral,
                                          &down,    &up,           &direct,        &diffuse,   &params_buffer,
                                          &placeholder, &placeholder, &placeholder, &placeholder, &placeholder,
                                          &scene_buffers.vertices, nullptr, nullptr, &no_albedo_rows, &placeholder};
    run_flux_batches(params, params_buffer, bound, num_photons, progress, device_work, "flux");

    backend::FluxResult result;
    result.nx = nx;
    result.ny = ny;
    result.bands = num_bands;
    // Each map is decoded with the same exponent the photon powers were scaled by in flux_params.
    result.downwelling = download_fixed_point(down, std::size_t(entries), params.tally_exponent);
    result.upwelling = download_fixed_point(up, std::size_t(entries), params.tally_exponent);
    // Without decompose, the direct and diffuse maps are not read back and stay empty in the
    // result.
    if (decompose) {
        result.downwelling_direct = download_fixed_point(direct, std::size_t(entries), params.tally_exponent);
        result.downwelling_diffuse = download_fixed_point(diffuse, std::size_t(entries), params.tally_exponent);
    }
    return first_bands(std::move(result), requested_bands);
}

void VulkanSceneManager::run_flux_batches(ForwardFluxParams& params, Buffer& params_buffer, const Buffer* const* bound,
                                          std::int64_t num_photons, const ProgressCallback& progress,
                                          DeviceWorkLock& device_work, const char* mode) {
    // The pipeline for this band count is built on first use and reused by later runs.
    const std::size_t band_class = flux_band_class(params.num_bands);
    if (flux_pipelines[band_class] == VK_NULL_HANDLE)
        create_flux_pipeline(band_class);
    // The zero-initialised record means no overflow, and only a nonzero raised field stops the
    // run.
    const FluxOverflowRecord no_overflow{};
    Buffer overflow = storage_buffer(context, sizeof(no_overflow), &no_overflow);

    const VkDevice device = context.device;
    const OwnedDescriptorSet descriptors = allocate_descriptor_set(device, flux_set_layout, kFluxBindings - 1, mode);
    const VkDescriptorSet set = descriptors.set;
    // Builds the 21 buffer descriptors for bindings 1 to 21: caller slots 1 to 17, then the
    // overflow record at 18, the triangle order at 19, and caller slots 20 and 21.
    std::vector<const Buffer*> by_binding(bound + 1, bound + kOverflowBinding);
    by_binding.push_back(&overflow);
    by_binding.push_back(triangle_order_buffer.get());
    by_binding.insert(by_binding.end(), bound + kAlbedoRowsBinding, bound + kFluxBindings);
    // Every table and accumulator was checked against the device's range: each is bound whole.
    write_ray_query_set(device, set, tlas->handle, by_binding, std::numeric_limits<std::uint64_t>::max());

    ProgressPacer pacer(progress, num_photons);
    SubmissionPacer slices(kFirstFluxSlicePhotons, test_slice_work);
    const VkPipeline pipeline = flux_pipelines[band_class];
    const VkPipelineLayout pipeline_layout = flux_pipeline_layout;
    const std::uint32_t chunks = flux_band_chunks(params.num_bands);
    // Every batch uses the same descriptor set and accumulators, so the sums add up across batches
    // and slices.
    for (const FluxBatch& batch : plan_flux_batches(num_photons)) {
        // Submitted in slices of whole workgroups sized by time: a submission is where a run can
        // stop (Ctrl-C). A photon's path depends on its index alone, and the sums are fixed point.
        for (std::uint32_t first = 0; first < batch.photons; first += params.batch_photons) {
            params.batch_photons = std::uint32_t(slices.grouped_items(kFluxWorkgroupPhotons, batch.photons - first));
            // The shader receives the absolute photon index of the slice's start, so each photon
            // keeps the same index whatever the slicing.
            params.photon_offset = batch.offset + first;
            // The slice's count and offset reach the shader only through this upload, which comes
            // before the submission that reads them.
            params_buffer.upload(&params, sizeof(params));
            // Ceiling division. Example: with a workgroup of W photons, W + 1 photons need 2
            // groups.
            const std::uint32_t groups_x = (params.batch_photons + kFluxWorkgroupPhotons - 1) / kFluxWorkgroupPhotons;
            const auto record_slice = [&](VkCommandBuffer commands) {
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
                // x covers the photons of the slice and y covers the band chunks.
                vkCmdDispatch(commands, groups_x, chunks, 1);
                // The next batch adds to the same accumulators: its writes wait for these.
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                // The host-read access makes the overflow record and the final sums visible to the
                // downloads.
                barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
                vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                                     nullptr, 0, nullptr);
            };
            slices.submit(params.batch_photons, [&] { context.immediate_submit(record_slice); });
            // A sum that has passed its range holds a wrapped value: the run ends without a result.
            FluxOverflowRecord record{};
            // The record is checked after each slice, so an overflow ends the run before more
            // photons are traced.
            overflow.download(&record, sizeof(record));
            if (record.raised != 0)
                throw std::overflow_error(fixed_point_overflow_message(params, record.sum, record.entry));
            // Photons finished so far across all batches, which the pacer compares against the
            // total.
            const std::int64_t done = std::int64_t(params.photon_offset) + params.batch_photons;
            if (pacer.due(done)) {
                // Without the device: a callback may wait for a run on another thread.
                device_work.unlock();
                pacer.report(done);
                // The lock is taken again before the next slice touches the device.
                device_work = context.lock_device_work();
            }
        }
    }
}

backend::ForwardResult VulkanSceneManager::simulate_forward_radiation(int nx, int ny,
                                                                      const std::vector<float>& layer_heights,
                                                                      std::int64_t num_photons, int num_bands,
                                                                      bool per_leaf, float prob_sun, int max_depth,
                                                                      int rr_depth, int terrain_instance_id,
                                                                      const ProgressCallback& progress) {
    const auto query = begin_query("simulate_forward_radiation");
    DeviceWorkLock device_work = context.lock_device_work();
    require_built("simulating a radiation field");
    // At least two heights are needed to bound one layer.
    if (nx < 1 || ny < 1 || layer_heights.size() < 2)
        throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    require_increasing_heights(layer_heights);
    require_at_least_one(num_photons, "num_photons");
    if (num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    require_at_least_one(max_depth, "max_depth");
    require_not_negative(rr_depth, "rr_depth");
    require_probability(prob_sun);
    check_simulation_entry(entry_scene(), num_bands);
    const int requested_bands = num_bands;
    num_bands = this->num_bands(); // the device traces every band of the scene (see first_bands)
    // The terrain id is checked against the instance count; the download at the end reads the
    // terrain sum only for ids >= 0.
    backend::check_terrain_instance(terrain_instance_id, num_instances(), "Vulkan terrain instance id is invalid: ");
    const auto [extent_x, extent_y, tables] = flux_run_scene(*this, "radiation field", "radiation-field");

    // Each instance's first global triangle index is a running sum of triangle counts. Example:
    // instances with 4 and 6 triangles give offsets 0 and 4, and 10 primitives.
    std::vector<std::uint32_t> primitive_offsets;
    std::int64_t primitives = 0;
    for (const backend::SceneInstance& instance : instances()) {
        primitive_offsets.push_back(std::uint32_t(primitives));
        primitives += std::int64_t(meshes()[std::size_t(instance.mesh_id)].triangles.size());
    }
    // The total must fit the 32-bit num_primitives that the shader receives.
    if (primitives > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw std::overflow_error("Vulkan radiation field: " + std::to_string(primitives) +
                                  " triangles over all instances do not fit a 32-bit count");

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t range = properties.limits.maxStorageBufferRange;
    require_table_ranges(tables, byte_size(spectral_params()), range);
    require_storage_range("layer height table", byte_size(layer_heights), range);
    require_storage_range("instance offset table", byte_size(primitive_offsets), range);
    // At least 1, given the two-height check above.
    const std::int64_t layers = std::int64_t(layer_heights.size()) - 1;
    const std::int64_t grid_entries = accumulator_entries({nx, ny, layers, num_bands}, range);
    if (grid_entries == 0)
        throw std::runtime_error("Vulkan radiation field: a grid of " + std::to_string(nx) + " x " +
                                 std::to_string(ny) + " x " + std::to_string(layers) + " cells and " +
                                 std::to_string(num_bands) +
                                 " bands needs more than the device's storage-buffer range of " +
                                 std::to_string(range) + " bytes");
    // No leaf accumulator unless per-leaf output is asked for: the placeholder stands in.
    const std::int64_t leaf_entries = per_leaf ? accumulator_entries({std::max<std::int64_t>(primitives, 1), num_bands}, range) : 0;
    if (per_leaf && leaf_entries == 0)
        throw std::runtime_error("Vulkan radiation field: per-leaf values of " + std::to_string(primitives) +
                                 " triangles and " + std::to_string(num_bands) +
                                 " bands need more than the device's storage-buffer range of " +
                                 std::to_string(range) + " bytes");
    if (flux_band_chunks(num_bands) > properties.limits.maxComputeWorkGroupCount[1])
        throw std::runtime_error("Vulkan radiation field: " + std::to_string(num_bands) +
                                 " bands exceed the device's " +
                                 std::to_string(properties.limits.maxComputeWorkGroupCount[1]) +
                                 " workgroups in y, one per chunk of 128 bands");
    // What the RPV materials reflect by incidence, for their absorption (never empty: a
    // placeholder row stands in where no material has one), in every band the device traces:
    // roulette follows a photon's largest band weight, so the bands the caller reads depend on
    // the others.
    const photons::RpvAlbedoTable rpv_albedo = photons::RpvAlbedoTable::of_run(*this, num_bands);
    const std::vector<std::int32_t> no_rows(1, -1);
    const std::vector<float> no_albedo(1, 0.0f);
    const auto& first_rows = rpv_albedo.first_rows().empty() ? no_rows : rpv_albedo.first_rows();
    const auto& albedos = rpv_albedo.values().empty() ? no_albedo : rpv_albedo.values();
    require_storage_range("RPV albedo table", byte_size(albedos), range);

    ForwardFluxParams params =
        flux_params(nx, ny, num_bands, max_depth, rr_depth, extent_x, extent_y, num_photons, prob_sun);
    // Fields specific to the radiation field are set after the shared ones.
    params.mode = kRadiationMode;
    params.num_layers = std::int32_t(layers);
    params.terrain_instance_id = terrain_instance_id;
    params.per_leaf = per_leaf ? 1u : 0u;
    params.num_primitives = std::uint32_t(primitives);

    const std::uint32_t placeholder_word = 0;
    SceneBuffers scene_buffers(context, tables, spectral_params());
    Buffer albedo_rows = storage_buffer(context, byte_size(first_rows), first_rows.data());
    Buffer albedo_values = storage_buffer(context, byte_size(albedos), albedos.data());
    const std::vector<std::uint32_t> grid_zeros(std::size_t(2 * grid_entries), 0u);
    Buffer grid = storage_buffer(context, std::uint64_t(grid_entries) * 8, grid_zeros.data());
    Buffer leaf;
    if (per_leaf) {
        const std::vector<std::uint32_t> leaf_zeros(std::size_t(2 * leaf_entries), 0u);
        leaf = storage_buffer(context, std::uint64_t(leaf_entries) * 8, leaf_zeros.data());
    }
    // The terrain sum always gets one entry per band, even without a terrain instance, so binding
    // 14 holds a real buffer.
    const std::vector<std::uint32_t> terrain_zeros(std::size_t(2 * num_bands), 0u);
    Buffer terrain = storage_buffer(context, byte_size(terrain_zeros), terrain_zeros.data());
    Buffer heights = storage_buffer(context, byte_size(layer_heights), layer_heights.data());
    Buffer params_buffer = storage_buffer(context, sizeof(params), &params);
    Buffer placeholder = storage_buffer(context, sizeof(placeholder_word), &placeholder_word);
    // Without instances the offset table would be empty, so a one-word buffer is bound instead.
    Buffer offsets = primitive_offsets.empty()
                         ? storage_buffer(context, sizeof(placeholder_word), &placeholder_word)
                         : storage_buffer(context, byte_size(primitive_offsets), primitive_offsets.data());
    // Flux-map bindings 7 to 10 get placeholders. Binding 13 holds the leaf sums only when
    // per-leaf output is asked for.
    const Buffer* bound[kFluxBindings] = {nullptr, &scene_buffers.normals, &scene_buffers.triangles,
                                          &scene_buffers.meshes, &scene_buffers.instances,
                                          &scene_buffers.materials, &scene_buffers.spectral,
                                          &placeholder, &placeholder, &placeholder, &placeholder, &params_buffer,
                                          &grid, per_leaf ? &leaf : &placeholder, &terrain, &heights, &offsets,
                                          &scene_buffers.vertices, nullptr, nullptr, &albedo_rows, &albedo_values};
    run_flux_batches(params, params_buffer, bound, num_photons, progress, device_work, "radiation");

    backend::ForwardResult result;
    result.nx = nx;
    result.ny = ny;
    result.nz = std::int32_t(layers);
    result.bands = num_bands;
    result.grid = download_fixed_point(grid, std::size_t(grid_entries), params.tally_exponent);
    if (per_leaf && primitives > 0)
        result.leaf = download_fixed_point(leaf, std::size_t(primitives * num_bands), params.tally_exponent);
    if (terrain_instance_id >= 0)
        result.terrain = download_fixed_point(terrain, std::size_t(num_bands), params.tally_exponent);
    // The layered grid, leaf and terrain sums are cut to the requested bands, as the flux run's
    // maps are.
    return first_bands(std::move(result), requested_bands);
}

} // namespace dorv::vulkan
