/*
 * LaunchParams carries a whole SceneData by value at offset 24, and each hit-group record carries
 * one mesh's HitGroupData behind a 32-byte header. Named reserved fields fill every gap that
 * alignment would leave, so each offset follows from the fields before it. Each field's offset is
 * pinned by a static_assert that fails the build naming that field. A new field must take a
 * reserved slot or be appended, with the size and offset assertions updated to match.
 */
#pragma once
// Records that the OptiX device programs read: the scene record, the per-mesh hit-group data,
// the shader-binding-table records and the launch parameter block. They are an interface with
// separately compiled PTX, so every offset is pinned below; g++ and nvcc both compile this file.
// Device addresses are plain 64-bit pointers (0 when absent); the host fills them with the
// addresses of its device allocations.
#include <cstddef>
#include <cstdint>

#include "common/scene_types.h"
#include "common/turbid_media.h"
#include "common/vector_types.h"

namespace dorv {

// Scene-wide tables that the device programs index by material, mesh, instance and primitive: 592
// bytes, read through the scene field of each launch's parameter block.
struct SceneData {
    std::uint64_t ias_handle; // OptixTraversableHandle of the instance structure
    const MaterialData* materials;
    std::int32_t num_materials;
    // Fills the four bytes between the int32 at 16 and the pointer at 24.
    std::uint32_t reserved0;
    const float* spectral_params;
    const EmitterData* emitter;
    std::int32_t num_emitters; // always 1
    // SensorData spans offsets 44 to 180, 136 bytes, so its alignment is at most 4; any change to
    // its size moves every later offset and trips the assertions below.
    SensorData sensor;
    std::uint32_t reserved1;
    std::int32_t num_bands;
    // 28 reserved bytes, 188 to 216, ahead of the bounding box.
    std::uint32_t reserved2[7];
    float3 bbox_min;
    float3 bbox_max;
    std::int32_t sky_offset; // -1: off
    std::int32_t hw_sky_offset;
    float3 hw_sun_direction;
    std::int32_t directional_sky_offset;
    std::int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    std::uint32_t reserved3;
    const std::int32_t* mesh_material_ids;
    std::int32_t num_meshes;
    // A one-byte flag, whose three reserved bytes bring the next pointer to 296.
    std::uint8_t thermal_mode;
    std::uint8_t reserved4[3];
    const float* thermal_wavelengths;
    std::uint8_t terrain_following;
    // Brings measurement_plane_height to 308, which ends at the 8-byte boundary of the pointer at
    // 312.
    std::uint8_t reserved5[3];
    float measurement_plane_height;
    // The forward run's RPV albedo table (photons::AlbedoTable: the first row of each of the
    // num_materials materials, then the rows); null in every other run and in get_scene_data's record.
    const std::int32_t* rpv_albedo_first_rows;
    const float* rpv_albedo_values;
    // 32 reserved bytes, 328 to 360.
    std::uint64_t reserved6[4];
    std::int32_t n_primitives;
    std::uint32_t reserved7;
    const float* primitive_temperatures;
    const std::int32_t* instance_prim_offsets;
    const float* primitive_emissivities;
    const float* instance_turbid_sunlit_temperature;
    const float* instance_turbid_shaded_temperature;
    const float* instance_turbid_sunlit_fraction;
    const float* instance_turbid_emissivity;
    const float* primitive_sif_spectra;
    const float* instance_sif_spectra;
    const float* sif_spatial_spectra;
    const float* sif_orientation_spectra;
    const float* sif_joint_spectra;
    const float* sif_direct_joint_spectra;
    const float* sif_bounds_min;
    const float* sif_bounds_max;
    const std::int32_t* sif_grid_dims;
    std::int32_t sif_spatial_cell_stride;
    std::int32_t sif_orientation_theta_bins;
    std::int32_t sif_orientation_phi_bins;
    // check_turbid_leaf_emission refuses a run in which sif_only is set, instance or spatial
    // spectra are present, and this count differs from the scene's band count.
    std::int32_t n_sif_bands;
    std::uint8_t sif_only;
    // Seven bytes carry instance_mesh_ids to the 8-byte boundary at 520.
    std::uint8_t reserved8[7];
    const std::int32_t* instance_mesh_ids;
    // Instance 3's matrix, for example, occupies floats 36 through 47.
    const float* instance_transforms; // 12 floats per instance, row-major 3x4
    const std::int32_t* mesh_tri_counts;
    // The instance count the lookup tables were built for; check_turbid_leaf_emission compares it
    // with the scene's current instance count.
    std::int32_t lookup_num_instances;
    std::int32_t max_mesh_triangles;
    // Device arrays of device pointers, so a mesh's vertices or indices are reached through two
    // loads.
    const float3* const* mesh_vertex_ptrs;
    const int3* const* mesh_index_ptrs;
    // Elements are 384 bytes each, as asserted below.
    const OpticalTurbidMediumData* turbid_media;
    std::int32_t num_turbid_media;
    std::uint32_t reserved9;
    const std::int32_t* material_medium_map;
};

// One mesh's data behind a hit-group record's header: 40 bytes, which with the 32-byte header and
// 16-byte alignment make the 80-byte record asserted below.
struct HitGroupData {
    const float3* vertices;
    const float3* normals; // null when the mesh has no vertex normals
    // Eight reserved bytes keep indices at offset 24.
    std::uint64_t reserved0;
    const int3* indices;
    // check_materials refuses, before any launch, a placed mesh whose material id lies outside the
    // material table.
    std::int32_t material_id;
    std::uint32_t reserved1;
};

// The size of the opaque header that OptiX writes at the front of every shader-binding-table
// record.
inline constexpr std::size_t kSbtRecordHeaderSize = 32;

// Shader-binding-table record: the header that optixSbtRecordPackHeader writes, then the data.
template <typename T>
struct alignas(16) SbtRecord {
    // The 16-byte alignment places data at offset 32 and makes each record's size a multiple of
    // 16, the stride OptiX requires for record arrays.
    alignas(16) char header[kSbtRecordHeaderSize];
    T data;
};

struct EmptyRecordData {
    // 16 bytes of data, so a ray-generation record is 48 bytes.
    std::uint32_t reserved[4];
};

// Miss data: zero, except in the microwave miss record (the cosmic background, 2.725 K per channel).
struct MissData {
    float background[3];
    // Pads the miss data to 16 bytes, again a 48-byte record.
    std::uint32_t reserved;
};

using RayGenRecord = SbtRecord<EmptyRecordData>;
using MissRecord = SbtRecord<MissData>;
using HitGroupRecord = SbtRecord<HitGroupData>;

// The parameter block of every launch: 1416 bytes, grouped by run kind after a shared head that
// holds the film, the scene and the per-ray buffers.
struct LaunchParams {
    // With width W and B bands, row r, column c, band b is element (r * W + c) * B + b.
    float* film; // [row][column][band]
    std::int32_t width;
    std::int32_t height;
    std::int32_t tile_y0;
    std::int32_t tile_rows;
    // Embedded by value, from offset 24 to 616.
    SceneData scene;
    // With num_rays 1,000,000, the hit buffer takes 64,000,000 bytes and the RNG buffer
    // 16,000,000.
    void* hits; // 64 bytes per ray
    void* rngs; // 16 bytes per ray
    std::int32_t num_rays;
    std::int32_t ray_bands;
    // Eight reserved bytes, 640 to 648.
    std::uint64_t reserved0;
    float* throughput;
    float* radiance;
    std::int32_t max_depth;
    std::int32_t rr_depth;
    std::int32_t spp;
    std::int32_t pass_index;
    // Eight reserved bytes, 680 to 688.
    std::uint64_t reserved1;
    std::int32_t frame_index;
    std::uint32_t reserved2;

    // Forward photons (the flux run also sets photon_energy, prob_sun and batch_photons).
    float* fpar_grid;
    float* fpar_direct;
    float* fpar_diffuse;
    std::int32_t grid_nx;
    std::int32_t grid_ny;
    std::int32_t grid_nz;
    float grid_dx;
    float grid_dy;
    // Fills 740 to 744 so that layer_heights sits on an 8-byte boundary.
    std::uint32_t reserved3;
    const float* layer_heights;
    // A double at 752, 8-aligned without padding.
    double photon_energy;
    float prob_sun;
    // Brings leaf_absorption to 768.
    std::uint32_t reserved4;
    float* leaf_absorption;
    const std::int32_t* leaf_offsets;
    std::int32_t leaf_total_primitives;
    std::uint8_t per_leaf;
    // Three bytes bring terrain_absorption to 792.
    std::uint8_t reserved5[3];
    float* terrain_absorption;
    std::int32_t terrain_instance_id;
    std::int32_t batch_photons;
    const float* brf_directions;
    float* brf;
    float* albedo;
    float* incident;
    float* escaped;
    std::int32_t num_brf_dirs;
    float top_height;

    // LiDAR.
    const float* pulse_origins;
    const float* pulse_directions;
    std::int32_t num_pulses;
    // Brings beam_xy to the 8-byte boundary at 880.
    std::uint32_t reserved6;
    const float* beam_xy;
    const float* beam_weights;
    std::int32_t num_beam_samples;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    std::int32_t num_bins;
    std::int32_t num_wavelengths;
    std::int32_t lidar_flag; // always 1
    float* raw_waveform;
    float* convolved_waveform;
    float* return_slots;
    // Eight reserved bytes, 960 to 968.
    std::uint64_t reserved7;
    std::int32_t num_return_slots;
    std::uint32_t reserved8;
    const float* conv_kernel;
    std::int32_t conv_kernel_size;
    std::int32_t conv_half_width;
    float peak_threshold;
    std::int32_t max_returns;
    std::uint8_t direct_mode;
    // Seven bytes bring direct_points to 1008.
    std::uint8_t reserved9[7];
    float* direct_points;
    std::int32_t* direct_count;
    std::int32_t direct_capacity;
    // Grids launched in pieces, so that no launch passes 2^30 indices: the grid row of launch
    // row 0 (energy balance: instance; LiDAR: pulse; turbid leaf: band); frame_index is the
    // grid layer of launch layer 0 (energy balance: sample; turbid leaf: ray). Photon runs: the
    // batch row of launch row 0, a batch being launched in time slices.
    std::uint32_t first_row;

    // Energy balance (the multiband run also sets eb_band_type, eb_samples and sun_direction;
    // the turbid-leaf run sets sun_direction).
    std::int32_t eb_band_type;
    // With eb_samples 64, a sample adds its value / 64, so after all samples eb_top and eb_bot
    // hold the mean over them.
    std::int32_t eb_samples;
    float eb_sun_irradiance;
    float eb_sky_diffuse_radiance;
    float eb_sky_lw_radiance;
    // Twelve bytes ending at 1064, so eb_top is 8-aligned without a reserved field.
    float3 sun_direction;
    // Sums of the samples' shares (value / eb_samples), in double: a float sum of 2^20 samples
    // drifts by 1e-3 of itself. The host rounds them to float.
    double* eb_top;
    double* eb_bot;
    const float* eb_sw_albedos;

    // Flux maps.
    float* flux_down;
    float* flux_up;
    float* flux_direct;
    float* flux_diffuse;
    std::int32_t flux_nx;
    std::int32_t flux_ny;
    float flux_dx;
    float flux_dy;
    std::int32_t max_bounces;

    // Multiband energy balance.
    std::int32_t mb_n_bands;
    const float* mb_sun_irradiance;
    const float* mb_sky_diffuse_radiance;
    // Laid out [band][16][32] as in EnergyBalanceMultibandParams: 512 floats per band, so band 2
    // starts at float 1024.
    const float* mb_sky_directional_table;
    double* mb_top; // sums in double, as eb_top
    double* mb_bot;
    double* mb_sunlit_fraction;
    // Each is [band][primitive]: with 1000 primitives, band 1, primitive 7 is element 1007.
    const float* mb_sw_albedos;
    // EnergyBalanceMultibandParams requires all three split-optics tables or none.
    const float* mb_sw_reflectance;
    const float* mb_sw_back_reflectance;
    const float* mb_sw_transmittance;
    std::int32_t mb_max_depth;
    // Brings tvl_positions to the 8-byte boundary at 1232.
    std::uint32_t reserved11;

    // Irradiance at virtual leaves inside turbid media.
    const float* tvl_positions;
    const float* tvl_normals;
    const std::int32_t* tvl_medium_ids;
    const std::int32_t* tvl_instance_ids;
    // Sample s's active entries are indices offsets[s] through offsets[s + 1] - 1 of the two
    // active arrays: offsets {0, 2, 2, 5} give sample 0 two entries, sample 1 none and sample 2
    // three.
    const std::int32_t* tvl_active_medium_offsets;
    const std::int32_t* tvl_active_medium_ids;
    const std::int32_t* tvl_active_instance_ids;
    std::int32_t tvl_n_samples;
    std::int32_t tvl_n_bands;
    std::int32_t tvl_rays_per_sample;
    std::int32_t tvl_max_depth;
    const float* tvl_sun_irradiance;
    const float* tvl_sky_diffuse_radiance;
    const float* tvl_sky_directional_table;
    // Each is [medium][band]: with 4 bands, medium 2, band 1 is element 9.
    const float* tvl_medium_reflectance;
    const float* tvl_medium_back_reflectance;
    const float* tvl_medium_transmittance;
    // Float results, unlike the double sums of the energy-balance runs.
    float* tvl_top;
    float* tvl_bot;
    float* tvl_direct_top;
    float* tvl_direct_bot;
    float* tvl_sunlit_probability;
    std::uint8_t tvl_thermal_mode;
    // Seven bytes bring tvl_instance_lw_radiance to 1400.
    std::uint8_t reserved12[7];
    const float* tvl_instance_lw_radiance;
    // Per-instance values, read only when tvl_thermal_mode is set by the turbid-leaf run.
    const float* tvl_instance_emissivity;
};

// A mismatch fails the build with a message naming the field, such as SceneData::materials.
#define DORV_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

// Ends with material_medium_map at 584 plus 8, so there is no tail padding.
static_assert(sizeof(SceneData) == 592);
DORV_AT(SceneData, ias_handle, 0);
DORV_AT(SceneData, materials, 8);
DORV_AT(SceneData, num_materials, 16);
DORV_AT(SceneData, reserved0, 20);
DORV_AT(SceneData, spectral_params, 24);
DORV_AT(SceneData, emitter, 32);
DORV_AT(SceneData, num_emitters, 40);
DORV_AT(SceneData, sensor, 44);
DORV_AT(SceneData, reserved1, 180);
DORV_AT(SceneData, num_bands, 184);
DORV_AT(SceneData, reserved2, 188);
DORV_AT(SceneData, bbox_min, 216);
DORV_AT(SceneData, bbox_max, 228);
DORV_AT(SceneData, sky_offset, 240);
DORV_AT(SceneData, hw_sky_offset, 244);
DORV_AT(SceneData, hw_sun_direction, 248);
DORV_AT(SceneData, directional_sky_offset, 260);
DORV_AT(SceneData, num_repetitions, 264);
DORV_AT(SceneData, scene_x_size, 268);
DORV_AT(SceneData, scene_y_size, 272);
DORV_AT(SceneData, reserved3, 276);
DORV_AT(SceneData, mesh_material_ids, 280);
DORV_AT(SceneData, num_meshes, 288);
DORV_AT(SceneData, thermal_mode, 292);
DORV_AT(SceneData, reserved4, 293);
DORV_AT(SceneData, thermal_wavelengths, 296);
DORV_AT(SceneData, terrain_following, 304);
DORV_AT(SceneData, reserved5, 305);
DORV_AT(SceneData, measurement_plane_height, 308);
DORV_AT(SceneData, rpv_albedo_first_rows, 312);
DORV_AT(SceneData, rpv_albedo_values, 320);
DORV_AT(SceneData, reserved6, 328);
DORV_AT(SceneData, n_primitives, 360);
DORV_AT(SceneData, reserved7, 364);
DORV_AT(SceneData, primitive_temperatures, 368);
DORV_AT(SceneData, instance_prim_offsets, 376);
DORV_AT(SceneData, primitive_emissivities, 384);
DORV_AT(SceneData, instance_turbid_sunlit_temperature, 392);
DORV_AT(SceneData, instance_turbid_shaded_temperature, 400);
DORV_AT(SceneData, instance_turbid_sunlit_fraction, 408);
DORV_AT(SceneData, instance_turbid_emissivity, 416);
DORV_AT(SceneData, primitive_sif_spectra, 424);
DORV_AT(SceneData, instance_sif_spectra, 432);
DORV_AT(SceneData, sif_spatial_spectra, 440);
DORV_AT(SceneData, sif_orientation_spectra, 448);
DORV_AT(SceneData, sif_joint_spectra, 456);
DORV_AT(SceneData, sif_direct_joint_spectra, 464);
DORV_AT(SceneData, sif_bounds_min, 472);
DORV_AT(SceneData, sif_bounds_max, 480);
DORV_AT(SceneData, sif_grid_dims, 488);
DORV_AT(SceneData, sif_spatial_cell_stride, 496);
DORV_AT(SceneData, sif_orientation_theta_bins, 500);
DORV_AT(SceneData, sif_orientation_phi_bins, 504);
DORV_AT(SceneData, n_sif_bands, 508);
DORV_AT(SceneData, sif_only, 512);
DORV_AT(SceneData, reserved8, 513);
DORV_AT(SceneData, instance_mesh_ids, 520);
DORV_AT(SceneData, instance_transforms, 528);
DORV_AT(SceneData, mesh_tri_counts, 536);
DORV_AT(SceneData, lookup_num_instances, 544);
DORV_AT(SceneData, max_mesh_triangles, 548);
DORV_AT(SceneData, mesh_vertex_ptrs, 552);
DORV_AT(SceneData, mesh_index_ptrs, 560);
DORV_AT(SceneData, turbid_media, 568);
DORV_AT(SceneData, num_turbid_media, 576);
DORV_AT(SceneData, reserved9, 580);
DORV_AT(SceneData, material_medium_map, 584);

// Ends with reserved1 at 36 plus 4.
static_assert(sizeof(HitGroupData) == 40);
DORV_AT(HitGroupData, vertices, 0);
DORV_AT(HitGroupData, normals, 8);
DORV_AT(HitGroupData, reserved0, 16);
DORV_AT(HitGroupData, indices, 24);
DORV_AT(HitGroupData, material_id, 32);
DORV_AT(HitGroupData, reserved1, 36);

// Only the size and the first six offsets of the medium record are pinned here.
static_assert(sizeof(OpticalTurbidMediumData) == 384);
DORV_AT(OpticalTurbidMediumData, leaf_area_density, 0);
DORV_AT(OpticalTurbidMediumData, leaf_characteristic_length, 4);
DORV_AT(OpticalTurbidMediumData, leaf_angle_type, 8);
DORV_AT(OpticalTurbidMediumData, orientation, 12);
DORV_AT(OpticalTurbidMediumData, material_id, 16);
DORV_AT(OpticalTurbidMediumData, g_function, 20);

// A 32-byte header plus 16 data bytes: 48, already a multiple of 16.
static_assert(sizeof(RayGenRecord) == 48 && alignof(RayGenRecord) == 16);
static_assert(sizeof(MissRecord) == 48 && alignof(MissRecord) == 16);
// A 32-byte header plus 40 data bytes gives 72, rounded up to 80 by the 16-byte alignment.
static_assert(sizeof(HitGroupRecord) == 80 && alignof(HitGroupRecord) == 16);
static_assert(offsetof(HitGroupRecord, data) == 32 && offsetof(MissRecord, data) == 32);

// The last field, at 1408, ends at 1416, so there is no tail padding.
static_assert(sizeof(LaunchParams) == 1416);
DORV_AT(LaunchParams, film, 0);
DORV_AT(LaunchParams, width, 8);
DORV_AT(LaunchParams, height, 12);
DORV_AT(LaunchParams, tile_y0, 16);
DORV_AT(LaunchParams, tile_rows, 20);
DORV_AT(LaunchParams, scene, 24);
DORV_AT(LaunchParams, hits, 616);
DORV_AT(LaunchParams, rngs, 624);
DORV_AT(LaunchParams, num_rays, 632);
DORV_AT(LaunchParams, ray_bands, 636);
DORV_AT(LaunchParams, reserved0, 640);
DORV_AT(LaunchParams, throughput, 648);
DORV_AT(LaunchParams, radiance, 656);
DORV_AT(LaunchParams, max_depth, 664);
DORV_AT(LaunchParams, rr_depth, 668);
DORV_AT(LaunchParams, spp, 672);
DORV_AT(LaunchParams, pass_index, 676);
DORV_AT(LaunchParams, reserved1, 680);
DORV_AT(LaunchParams, frame_index, 688);
DORV_AT(LaunchParams, reserved2, 692);
DORV_AT(LaunchParams, fpar_grid, 696);
DORV_AT(LaunchParams, fpar_direct, 704);
DORV_AT(LaunchParams, fpar_diffuse, 712);
DORV_AT(LaunchParams, grid_nx, 720);
DORV_AT(LaunchParams, grid_ny, 724);
DORV_AT(LaunchParams, grid_nz, 728);
DORV_AT(LaunchParams, grid_dx, 732);
DORV_AT(LaunchParams, grid_dy, 736);
DORV_AT(LaunchParams, reserved3, 740);
DORV_AT(LaunchParams, layer_heights, 744);
DORV_AT(LaunchParams, photon_energy, 752);
DORV_AT(LaunchParams, prob_sun, 760);
DORV_AT(LaunchParams, reserved4, 764);
DORV_AT(LaunchParams, leaf_absorption, 768);
DORV_AT(LaunchParams, leaf_offsets, 776);
DORV_AT(LaunchParams, leaf_total_primitives, 784);
DORV_AT(LaunchParams, per_leaf, 788);
DORV_AT(LaunchParams, reserved5, 789);
DORV_AT(LaunchParams, terrain_absorption, 792);
DORV_AT(LaunchParams, terrain_instance_id, 800);
DORV_AT(LaunchParams, batch_photons, 804);
DORV_AT(LaunchParams, brf_directions, 808);
DORV_AT(LaunchParams, brf, 816);
DORV_AT(LaunchParams, albedo, 824);
DORV_AT(LaunchParams, incident, 832);
DORV_AT(LaunchParams, escaped, 840);
DORV_AT(LaunchParams, num_brf_dirs, 848);
DORV_AT(LaunchParams, top_height, 852);
DORV_AT(LaunchParams, pulse_origins, 856);
DORV_AT(LaunchParams, pulse_directions, 864);
DORV_AT(LaunchParams, num_pulses, 872);
DORV_AT(LaunchParams, reserved6, 876);
DORV_AT(LaunchParams, beam_xy, 880);
DORV_AT(LaunchParams, beam_weights, 888);
DORV_AT(LaunchParams, num_beam_samples, 896);
DORV_AT(LaunchParams, beam_half_angle_rad, 900);
DORV_AT(LaunchParams, pulse_energy, 904);
DORV_AT(LaunchParams, sensor_area, 908);
DORV_AT(LaunchParams, range_resolution, 912);
DORV_AT(LaunchParams, min_range, 916);
DORV_AT(LaunchParams, max_range, 920);
DORV_AT(LaunchParams, num_bins, 924);
DORV_AT(LaunchParams, num_wavelengths, 928);
DORV_AT(LaunchParams, lidar_flag, 932);
DORV_AT(LaunchParams, raw_waveform, 936);
DORV_AT(LaunchParams, convolved_waveform, 944);
DORV_AT(LaunchParams, return_slots, 952);
DORV_AT(LaunchParams, reserved7, 960);
DORV_AT(LaunchParams, num_return_slots, 968);
DORV_AT(LaunchParams, reserved8, 972);
DORV_AT(LaunchParams, conv_kernel, 976);
DORV_AT(LaunchParams, conv_kernel_size, 984);
DORV_AT(LaunchParams, conv_half_width, 988);
DORV_AT(LaunchParams, peak_threshold, 992);
DORV_AT(LaunchParams, max_returns, 996);
DORV_AT(LaunchParams, direct_mode, 1000);
DORV_AT(LaunchParams, reserved9, 1001);
DORV_AT(LaunchParams, direct_points, 1008);
DORV_AT(LaunchParams, direct_count, 1016);
DORV_AT(LaunchParams, direct_capacity, 1024);
DORV_AT(LaunchParams, first_row, 1028);
DORV_AT(LaunchParams, eb_band_type, 1032);
DORV_AT(LaunchParams, eb_samples, 1036);
DORV_AT(LaunchParams, eb_sun_irradiance, 1040);
DORV_AT(LaunchParams, eb_sky_diffuse_radiance, 1044);
DORV_AT(LaunchParams, eb_sky_lw_radiance, 1048);
DORV_AT(LaunchParams, sun_direction, 1052);
DORV_AT(LaunchParams, eb_top, 1064);
DORV_AT(LaunchParams, eb_bot, 1072);
DORV_AT(LaunchParams, eb_sw_albedos, 1080);
DORV_AT(LaunchParams, flux_down, 1088);
DORV_AT(LaunchParams, flux_up, 1096);
DORV_AT(LaunchParams, flux_direct, 1104);
DORV_AT(LaunchParams, flux_diffuse, 1112);
DORV_AT(LaunchParams, flux_nx, 1120);
DORV_AT(LaunchParams, flux_ny, 1124);
DORV_AT(LaunchParams, flux_dx, 1128);
DORV_AT(LaunchParams, flux_dy, 1132);
DORV_AT(LaunchParams, max_bounces, 1136);
DORV_AT(LaunchParams, mb_n_bands, 1140);
DORV_AT(LaunchParams, mb_sun_irradiance, 1144);
DORV_AT(LaunchParams, mb_sky_diffuse_radiance, 1152);
DORV_AT(LaunchParams, mb_sky_directional_table, 1160);
DORV_AT(LaunchParams, mb_top, 1168);
DORV_AT(LaunchParams, mb_bot, 1176);
DORV_AT(LaunchParams, mb_sunlit_fraction, 1184);
DORV_AT(LaunchParams, mb_sw_albedos, 1192);
DORV_AT(LaunchParams, mb_sw_reflectance, 1200);
DORV_AT(LaunchParams, mb_sw_back_reflectance, 1208);
DORV_AT(LaunchParams, mb_sw_transmittance, 1216);
DORV_AT(LaunchParams, mb_max_depth, 1224);
DORV_AT(LaunchParams, reserved11, 1228);
DORV_AT(LaunchParams, tvl_positions, 1232);
DORV_AT(LaunchParams, tvl_normals, 1240);
DORV_AT(LaunchParams, tvl_medium_ids, 1248);
DORV_AT(LaunchParams, tvl_instance_ids, 1256);
DORV_AT(LaunchParams, tvl_active_medium_offsets, 1264);
DORV_AT(LaunchParams, tvl_active_medium_ids, 1272);
DORV_AT(LaunchParams, tvl_active_instance_ids, 1280);
DORV_AT(LaunchParams, tvl_n_samples, 1288);
DORV_AT(LaunchParams, tvl_n_bands, 1292);
DORV_AT(LaunchParams, tvl_rays_per_sample, 1296);
DORV_AT(LaunchParams, tvl_max_depth, 1300);
DORV_AT(LaunchParams, tvl_sun_irradiance, 1304);
DORV_AT(LaunchParams, tvl_sky_diffuse_radiance, 1312);
DORV_AT(LaunchParams, tvl_sky_directional_table, 1320);
DORV_AT(LaunchParams, tvl_medium_reflectance, 1328);
DORV_AT(LaunchParams, tvl_medium_back_reflectance, 1336);
DORV_AT(LaunchParams, tvl_medium_transmittance, 1344);
DORV_AT(LaunchParams, tvl_top, 1352);
DORV_AT(LaunchParams, tvl_bot, 1360);
DORV_AT(LaunchParams, tvl_direct_top, 1368);
DORV_AT(LaunchParams, tvl_direct_bot, 1376);
DORV_AT(LaunchParams, tvl_sunlit_probability, 1384);
DORV_AT(LaunchParams, tvl_thermal_mode, 1392);
DORV_AT(LaunchParams, reserved12, 1393);
DORV_AT(LaunchParams, tvl_instance_lw_radiance, 1400);
DORV_AT(LaunchParams, tvl_instance_emissivity, 1408);

#undef DORV_AT

} // namespace dorv
