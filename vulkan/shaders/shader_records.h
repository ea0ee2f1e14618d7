// The records and push-constant blocks that the Vulkan pipelines hand their shaders, written once
// for both languages: the host (vulkan/*.h) and the shaders include this header, so that a field
// added on one side exists on the other. Every block is std430 (storage buffers and push
// constants alike), which C++ follows through the vector types below; the checks at the end pin
// the sizes and offsets the shaders rely on.
#ifndef DORV_SHADER_RECORDS_H
#define DORV_SHADER_RECORDS_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace dorv::vulkan {
// The vectors are arrays aligned as std430 aligns them, so that a scalar after a vec3 fills its
// fourth word on both sides. DORV_INIT gives a field its host-side default (GLSL has none).
using uint = std::uint32_t;
using vec3 [[gnu::aligned(16)]] = float[3];
using vec4 [[gnu::aligned(16)]] = float[4];
using uvec4 [[gnu::aligned(16)]] = uint[4];
using mat4 [[gnu::aligned(16)]] = float[16]; // row-major; the shaders read it through layout(row_major)
#define DORV_INIT(value) = value
#define DORV_CONST inline constexpr
#else
#define DORV_INIT(value)
#define DORV_CONST const
#endif

// One placed instance (binding "Instances" of the camera and flux shaders).
struct InstanceRecord {
    vec4 normal_matrix[3]; // rows of instance_normal_matrix; the fourth float of each row is 0
    int mesh_id;
    int reserved[3];
};

// One material as the host packs it.
struct MaterialRecord {
    int type;
    int spectral_offset;
    int reserved;
    int padding;
    float scalar_params[8];
};

// The camera shaders' parameter block.
struct OpticalParams {
    int width DORV_INIT(0);
    int height DORV_INIT(0);
    int image_bands DORV_INIT(0);
    int pass_samples DORV_INIT(0);
    float ortho_width DORV_INIT(0.0f);
    float ortho_height DORV_INIT(0.0f);
    float fov DORV_INIT(0.0f);
    float sensor_reserved DORV_INIT(0.0f);
    int sensor_type DORV_INIT(0);
    int projection_type DORV_INIT(0);
    int terrain_following DORV_INIT(0);
    int directional_sky_offset DORV_INIT(-1);
    mat4 camera_to_world DORV_INIT({});
    vec3 sun_direction DORV_INIT({});
    int padding0 DORV_INIT(0);
    vec3 hw_sky_sun_direction DORV_INIT({});
    int padding1 DORV_INIT(0);
    float scene_x_size DORV_INIT(0.0f);
    float scene_y_size DORV_INIT(0.0f);
    float scene_top DORV_INIT(0.0f);
    float repetitive_count DORV_INIT(0.0f);
    int thermal_mode DORV_INIT(0);
    int thermal_wavelength_offset DORV_INIT(-1);
    int has_temperatures DORV_INIT(0);
    int sif_only_mode DORV_INIT(0);
    int has_sif_spectra DORV_INIT(0);
    int num_primitives DORV_INIT(0);
    int num_bands DORV_INIT(0);
    // The words below the shaders read beyond the fixed fields: the first band of a chunk of
    // a larger band count, the real lengths of the per-primitive buffers (which may be larger
    // than their data) and the first column of a dispatch; all 0 for a plain call.
    int first_band DORV_INIT(0); // first band of this chunk of BAND_CAPACITY bands
    int sun_spectral_offset DORV_INIT(0);
    int sky_offset DORV_INIT(-1);
    int max_depth DORV_INIT(0);
    int hw_sky_offset DORV_INIT(-1);
    int pass_first_sample DORV_INIT(0);
    int spp DORV_INIT(0);
    int first_row DORV_INIT(0);
    int row_count DORV_INIT(0);
    int rr_depth DORV_INIT(3); // Russian roulette from the third interaction on, as simulate_cpu
    int temperature_count DORV_INIT(0); // values in the temperature buffer that are data
    int sif_value_count DORV_INIT(0);   // values in the SIF buffer that are data
    int first_column DORV_INIT(0);      // first image column of this dispatch
    float scene_bottom DORV_INIT(0.0f); // the lowest anything can be hit (scene_top the highest)
    // The slice's workgroup rows: from this one on in the dispatch's spread order, which steps
    // by group_step (vulkan/camera_pipeline.h); 0 and 1 trace them in order.
    int slice_first_group DORV_INIT(0);
    int group_step DORV_INIT(1);
};

// Mode 0 fills flux maps, mode 1 a radiation field.
DORV_CONST uint kFluxMode = 0u;
DORV_CONST uint kRadiationMode = 1u;

// The sums a fixed-point overflow report of forward_flux names, as the host decodes them.
DORV_CONST uint kDownwellingSum = 0u;
DORV_CONST uint kUpwellingSum = 1u;
DORV_CONST uint kDirectSum = 2u;
DORV_CONST uint kDiffuseSum = 3u;
DORV_CONST uint kGridSum = 4u;
DORV_CONST uint kLeafSum = 5u;
DORV_CONST uint kTerrainSum = 6u;

// The first sum of forward_flux to pass its range: set (1) by the invocation that reports it.
struct FluxOverflowRecord {
    uint raised;
    uint sum; // one of the codes above
    uint entry;
};

// forward_flux's parameter block (rewritten before every batch; reserved words zero).
struct ForwardFluxParams {
    uint batch_photons DORV_INIT(0);
    int num_bands DORV_INIT(0);
    int nx DORV_INIT(0);
    int ny DORV_INIT(0);
    uint photon_offset DORV_INIT(0); // photons launched by the earlier batches of the run
    int max_depth DORV_INIT(0);
    int rr_depth DORV_INIT(0);
    int max_bounces DORV_INIT(0);
    float grid_extent_x DORV_INIT(0.0f);
    float grid_extent_y DORV_INIT(0.0f);
    float measurement_plane DORV_INIT(0.0f);
    float area_per_photon DORV_INIT(0.0f);
    vec3 sun_direction DORV_INIT({});
    // The sums count units of 2^tally_exponent (flux_tally_exponent): area_per_photon is
    // divided by it, so the shader's photon powers come in those units; the host reads them back.
    int tally_exponent DORV_INIT(0);
    vec3 hw_sky_sun_direction DORV_INIT({});
    uint reserved1 DORV_INIT(0);
    float repeat_extent_x DORV_INIT(0.0f);
    float repeat_extent_y DORV_INIT(0.0f);
    float scene_top DORV_INIT(0.0f);
    float repetitive_count DORV_INIT(0.0f);
    int sun_spectral_offset DORV_INIT(0);
    int sky_offset DORV_INIT(-1);
    int hw_sky_offset DORV_INIT(-1);
    uint decompose DORV_INIT(0);
    float prob_sun DORV_INIT(0.0f);
    // The scene box's other corners (scene_top is its top): box-mode photons enter through its
    // faces and stand for its top area.
    float box_x_min DORV_INIT(0.0f);
    float box_x_max DORV_INIT(0.0f);
    float box_y_min DORV_INIT(0.0f);
    uint mode DORV_INIT(kFluxMode);
    int num_layers DORV_INIT(0);
    int terrain_instance_id DORV_INIT(-1);
    uint per_leaf DORV_INIT(0);
    uint num_primitives DORV_INIT(0);
    int directional_sky_offset_plus_one DORV_INIT(0); // 0: no directional sky
    float box_y_max DORV_INIT(0.0f);
    float box_z_min DORV_INIT(0.0f);
};

// One primitive of the energy balance, in global-primitive-id order; w of each vector is 0.
struct EnergyBalancePrimitive {
    vec4 v0;
    vec4 v1;
    vec4 v2;
    vec4 normal;
};

struct EnergyBalancePushConstants {
    int n_primitives;
    int n_samples;
    int n_bands;
    int band_type;
    uint two_sided;
    int repetitive_count;
    uint seed;
    uint dispatch_width;
    vec3 sun_direction;
    float scene_x_size;
    float scene_y_size;
    float sun_enabled;
    float directional_sky_enabled;
    float max_depth;
    // The heights between which anything can be hit: a missed ray beyond them escapes.
    float scene_bottom;
    float scene_top;
    // This submission: workgroup w takes primitive first_primitive + w of the slice's
    // slice_primitives, and its samples sample_begin to sample_end - 1 (sample_begin a multiple of
    // the workgroup's lanes). Each lane carries its sums between the submissions of a primitive.
    uint first_primitive;
    uint slice_primitives;
    uint sample_begin;
    uint sample_end;
};

// One primitive of the microwave wavefront, in global-primitive-id order.
struct MicrowavePrimitive {
    vec3 normal;
    float reserved0;
    int material_id;
    uint reserved1[3];
};

struct MicrowavePushConstants {
    uint ray_count;
    uint phase;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint reserved0;
    int repetitive_count;
    uint dispatch_width;
    int trunk_count;
    // Entries of the instance-offset table: the shader bounds its look-ups by this count rather
    // than by the length of a buffer that only grows.
    uint instance_count;
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
    // The heights between which anything can be hit: a missed ray beyond them escapes.
    float scene_bottom;
    float scene_top;
    float scene_extent; // the scene box's largest coordinate magnitude
};

// Per-ray state the microwave wavefront keeps between its phases.
struct MicrowaveRayState {
    vec4 origin;       // start of the next segment
    vec4 direction;    // unit direction of the next segment
    vec4 weight;       // xy: H and V weight of the wave going in; zw: of the way back (active)
    vec4 result;       // the four outputs so far
    vec4 trunk_point;  // where the path met a trunk, for the double bounce (active mode)
    vec4 trunk_dir;    // xyz: direction there; w: trunk index
    vec4 trunk_normal; // normal there, facing the incoming wave
    uvec4 flags;       // x: still travelling; y: surfaces met; z: double bounce pending; w: invalid ray
    vec4 first_dir;    // the ray's own direction, for the atmosphere
    vec4 reserved;
};

// One query ray of the trace shader: the first 32 bytes of a backend::Ray.
struct TraceRayRecord {
    vec3 origin;
    float t_min;
    vec3 direction;
    float t_max;
};

// One raw hit record as the trace shader writes it; u and v weight the second and third vertex.
struct TraceHitRecord {
    float t;
    int instance_index;
    int primitive_index;
    uint hit;
    float u;
    float v;
    uint front_face;
    uint reserved;
};

struct TracePushConstants {
    uint ray_count;
};

#ifdef __cplusplus
static_assert(sizeof(int) == 4 && sizeof(float) == 4);
static_assert(sizeof(InstanceRecord) == 64 && offsetof(InstanceRecord, mesh_id) == 48);
static_assert(sizeof(MaterialRecord) == 48 && offsetof(MaterialRecord, scalar_params) == 16);
static_assert(sizeof(OpticalParams) == 256 && offsetof(OpticalParams, scene_bottom) == 240);
static_assert(offsetof(OpticalParams, camera_to_world) == 48 && offsetof(OpticalParams, sun_direction) == 112);
static_assert(offsetof(OpticalParams, hw_sky_sun_direction) == 128 && offsetof(OpticalParams, scene_x_size) == 144);
static_assert(offsetof(OpticalParams, thermal_mode) == 160 && offsetof(OpticalParams, first_band) == 188);
static_assert(offsetof(OpticalParams, sun_spectral_offset) == 192 && offsetof(OpticalParams, rr_depth) == 224);
static_assert(offsetof(OpticalParams, first_column) == 236 && offsetof(OpticalParams, group_step) == 248);
static_assert(sizeof(ForwardFluxParams) == 160);
static_assert(offsetof(ForwardFluxParams, photon_offset) == 16 && offsetof(ForwardFluxParams, grid_extent_x) == 32);
static_assert(offsetof(ForwardFluxParams, sun_direction) == 48 && offsetof(ForwardFluxParams, hw_sky_sun_direction) == 64);
static_assert(offsetof(ForwardFluxParams, repeat_extent_x) == 80 && offsetof(ForwardFluxParams, sun_spectral_offset) == 96);
static_assert(offsetof(ForwardFluxParams, prob_sun) == 112 && offsetof(ForwardFluxParams, mode) == 128);
static_assert(offsetof(ForwardFluxParams, num_primitives) == 144);
static_assert(offsetof(ForwardFluxParams, directional_sky_offset_plus_one) == 148);
static_assert(sizeof(FluxOverflowRecord) == 12);
static_assert(sizeof(EnergyBalancePrimitive) == 64);
static_assert(sizeof(EnergyBalancePushConstants) == 96 && offsetof(EnergyBalancePushConstants, scene_top) == 68);
static_assert(offsetof(EnergyBalancePushConstants, sample_end) == 84);
static_assert(offsetof(EnergyBalancePushConstants, sun_direction) == 32);
static_assert(offsetof(EnergyBalancePushConstants, scene_x_size) == 44);
static_assert(offsetof(EnergyBalancePushConstants, max_depth) == 60);
static_assert(sizeof(MicrowavePrimitive) == 32 && offsetof(MicrowavePrimitive, material_id) == 16);
static_assert(sizeof(MicrowavePushConstants) == 76 && offsetof(MicrowavePushConstants, air_temperature) == 48);
static_assert(sizeof(MicrowaveRayState) == 160 && offsetof(MicrowaveRayState, flags) == 112);
static_assert(sizeof(TraceRayRecord) == 32 && offsetof(TraceRayRecord, direction) == 16);
static_assert(sizeof(TraceHitRecord) == 32 && sizeof(TracePushConstants) == 4);
} // namespace dorv::vulkan
#endif

#undef DORV_INIT
#undef DORV_CONST

#endif
