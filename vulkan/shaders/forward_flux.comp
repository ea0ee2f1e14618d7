#version 460
// Flux maps (mode 0) and the radiation field (mode 1): one invocation per photon of the batch,
// numbered from photon_offset, carrying all the run's bands on one path (or, beyond the band
// capacity, one chunk of them per row of workgroups); each emits its photon as the CPU photon
// engine does, carries it through the scene and adds what it brings to each cell (mode 0) or
// what each surface absorbs (mode 1) into the 32.32 fixed-point accumulators.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// The bands one invocation carries: the pipeline is made for the smallest capacity of 4, 8, 16,
// 32, 64 or 128 that holds the run's bands (vulkan/flux_pipeline.h).
layout(constant_id = 0) const int kPhotonBandCapacity = 4;

#include "forward_flux_params.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer Triangles { ivec4 triangles[]; };
// first_vertex, first_normal, first_triangle, material_id
layout(std430, set = 0, binding = 3) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 4) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 7) buffer Downwelling { uint down_words[]; };
layout(std430, set = 0, binding = 8) buffer Upwelling { uint up_words[]; };
layout(std430, set = 0, binding = 9) buffer DirectDownwelling { uint direct_words[]; };
layout(std430, set = 0, binding = 10) buffer DiffuseDownwelling { uint diffuse_words[]; };
layout(std430, set = 0, binding = 11) readonly buffer Params { ForwardFluxParams params; };
layout(std430, set = 0, binding = 12) buffer GridAbsorption { uint grid_words[]; };
layout(std430, set = 0, binding = 13) buffer LeafAbsorption { uint leaf_words[]; };
layout(std430, set = 0, binding = 14) buffer TerrainAbsorption { uint terrain_words[]; };
layout(std430, set = 0, binding = 15) readonly buffer LayerHeights { float heights[]; };
layout(std430, set = 0, binding = 16) readonly buffer InstanceOffsets { uint instance_primitive_offsets[]; };
// The meshes' vertex positions, for the faces' own normals: the vertex normals of a smooth
// mesh lean away from the face near its silhouette.
layout(std430, set = 0, binding = 17) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 18) buffer Overflow { FluxOverflowRecord overflow; };
layout(std430, set = 0, binding = 19) readonly buffer TriangleOrder { uint triangle_order[]; };
// The RPV albedo table of a radiation-field run (placeholders of one -1 and one 0 in a flux run):
// per material the row of its band 0 (-1 for none), and the rows of kAlbedoCosines values.
layout(std430, set = 0, binding = 20) readonly buffer AlbedoFirstRows { int albedo_first_rows[]; };
layout(std430, set = 0, binding = 21) readonly buffer AlbedoValues { float albedo_values[]; };

#include "primitive_order.glsl"

void report_fixed_point_overflow(uint quantity, int entry) {
    if (atomicCompSwap(overflow.raised, 0u, 1u) == 0u) {
        overflow.sum = quantity;
        overflow.entry = uint(entry);
    }
}

// Every read of a table the host does not check entry by entry stays inside it: an index
// outside gives nothing (0, an absorber, the first record).
float spectral_param(int index) { return index >= 0 && index < spectral.length() ? spectral[index] : 0.0; }
float layer_height(int k) { return heights[clamp(k, 0, heights.length() - 1)]; }
float albedo_value(int index) { return index >= 0 && index < albedo_values.length() ? albedo_values[index] : 0.0; }
int albedo_first_row(int id) { return id >= 0 && id < albedo_first_rows.length() ? albedo_first_rows[id] : -1; }
int clamped_index(int index, int length) { return clamp(index, 0, max(length - 1, 0)); }

#include "ray_validity.glsl"
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) {
    if (!ray_traceable(origin, dir, t_min, t_max)) return false;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          t_min, dir, t_max);
    while (rayQueryProceedEXT(query)) {
    }
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

#include "photon_recorders.glsl"

layout(std430, set = 0, binding = 5) readonly buffer Materials { MaterialRecord materials[]; };

MaterialRecord material_of(int id) {
    if (id >= 0 && id < materials.length()) return materials[id];
    return MaterialRecord(-1, 0, 0, 0, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)); // scatters nothing
}

vec3 apply_normal_matrix(InstanceRecord instance, vec3 v) {
    return vec3(dot(instance.normal_matrix[0].xyz, v), dot(instance.normal_matrix[1].xyz, v),
                dot(instance.normal_matrix[2].xyz, v));
}

PhotonHit trace_photon(vec3 origin, vec3 direction, float t_min, float t_max) {
    PhotonHit result = PhotonHit(false, vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 1.0), -1, false, -1, -1);
    if (!ray_traceable(origin, direction, t_min, t_max)) return result;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_min, direction, t_max);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return result;

    const int instance_id = clamped_index(rayQueryGetIntersectionInstanceCustomIndexEXT(query, true), instances.length());
    const int primitive_id = caller_triangle(query, true);
    const InstanceRecord instance = instances[instance_id];
    const ivec4 mesh = meshes[clamped_index(instance.mesh_id, meshes.length())];
    const ivec4 triangle = triangles[clamped_index(mesh.z + primitive_id, triangles.length())];
    result.instance_id = instance_id;
    // The offsets are bound in mode 1 only; in mode 0 the placeholder's one zero is read.
    result.global_primitive_id =
        int(instance_primitive_offsets[clamped_index(instance_id, instance_primitive_offsets.length())]) + primitive_id;
    const int n_vertices = vertices.length();
    const vec3 p0 = vertices[clamped_index(mesh.x + triangle.x, n_vertices)].xyz;
    const vec3 p1 = vertices[clamped_index(mesh.x + triangle.y, n_vertices)].xyz;
    const vec3 p2 = vertices[clamped_index(mesh.x + triangle.z, n_vertices)].xyz;
    vec3 geometric = normalized_or(apply_normal_matrix(instance, cross(p1 - p0, p2 - p0)), vec3(0.0, 0.0, 1.0));

    const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    const float u = barycentrics.x;
    const float v = barycentrics.y;
    const int n_normals = normals.length();
    const vec3 n = (1.0 - u - v) * normals[clamped_index(mesh.y + triangle.x, n_normals)].xyz +
                   u * normals[clamped_index(mesh.y + triangle.y, n_normals)].xyz +
                   v * normals[clamped_index(mesh.y + triangle.z, n_normals)].xyz;
    vec3 shading = normalized_or(apply_normal_matrix(instance, n), geometric);

    result.hit = true;
    result.position = origin + rayQueryGetIntersectionTEXT(query, true) * direction;
    result.material_id = mesh.w;
    result.is_back_face = dot(direction, geometric) > 0.0;
    if (result.is_back_face) geometric = -geometric;
    if (dot(geometric, shading) < 0.0) shading = -shading;
    result.normal = shading;
    result.geometric_normal = geometric;
    return result;
}

PhotonDomain flux_domain() {
    PhotonDomain domain;
    domain.tile = PeriodicTile(repetitions_from_float(params.repetitive_count), params.repeat_extent_x, params.repeat_extent_y);
    domain.width = params.grid_extent_x;
    domain.height = params.grid_extent_y;
    domain.nx = params.nx;
    domain.ny = params.ny;
    domain.dx = domain.width / float(params.nx);
    domain.dy = domain.height / float(params.ny);
    domain.sun = params.sun_direction;
    domain.measurement_height = params.measurement_plane;
    domain.box = SceneBox(params.box_x_min, params.box_x_max, params.box_y_min, params.box_y_max, params.box_z_min,
                          params.scene_top);
    // area_per_photon spreads the grid's area; box-mode photons spread the box's top instead.
    domain.photon_area = tile_is_periodic(domain.tile)
                             ? params.area_per_photon
                             : box_reference_area(domain.box) *
                                   (params.area_per_photon / (params.grid_extent_x * params.grid_extent_y));
    return domain;
}

SkyLookup flux_sky() {
    return SkyLookup(params.directional_sky_offset_plus_one - 1, params.hw_sky_offset, params.sky_offset,
                     params.hw_sky_sun_direction);
}

// What this invocation's photon records; mode 0 files it in the flux maps, mode 1 absorbs it.
FluxRecorder recorder;
float cell_dx;
float cell_dy;

bool on_photon_hit(PhotonHit hit, ShadingFrame frame, vec3 wo, PhotonState photon) {
    if (params.mode == kFluxMode) return flux_on_hit(recorder, hit.position, cell_dx, cell_dy, photon);
    absorb_at_hit(material_of(hit.material_id), hit, wo, cell_dx, cell_dy, photon, recorder.dither);
    return true;
}

void on_photon_escape(PhotonState photon) {
    if (params.mode == kFluxMode) flux_on_escape(recorder, photon);
}

void main() {
    uint index;
    int first_band;
    if (!flux_invocation(params, gl_GlobalInvocationID, kPhotonBandCapacity, index, first_band)) return;
    const PhotonDomain domain = flux_domain();
    PhotonState photon;
    photon.first_band = first_band;
    photon.bands = min(kPhotonBandCapacity, params.num_bands - first_band);
    if (!emit_photon(domain, flux_sky(), params.sun_spectral_offset, index, params.prob_sun, photon)) return;
    recorder = FluxRecorder(-1, 0, false, fixed_point_dither(index));
    cell_dx = domain.dx;
    cell_dy = domain.dy;
    transport_photon(domain.tile, SceneHeights(params.box_z_min, params.scene_top), params.max_depth, params.rr_depth,
                     params.num_bands, photon);
}
