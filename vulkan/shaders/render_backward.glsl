// The camera path of common/camera_paths.h, step for step and under its names
// (start_camera_path, camera_path_step, trace_camera_path, add_surface_emission). Its hooks are
// plain functions here (trace_ray, sun_hidden), its radiance goes straight into the pixel's sum,
// and its band values are single precision. Included by backward_optical.comp after its buffers,
// spectral_param, occluded and rpv_albedo.glsl.
#ifndef DORV_RENDER_BACKWARD_GLSL
#define DORV_RENDER_BACKWARD_GLSL

const float kSunDiscCosine = 0.999989;
const float kSunDiscSolidAngle = 6.794e-05; // sr
// Planck's law with the wavelength in micrometres: 2hc^2 * 1e21 (W m^-2 sr^-1 nm^-1 um^5) and
// hc/k (um K), so that single precision neither overflows nor underflows.
const float kPlanckC1Micrometre = 1.1910429723971884e5;
const float kPlanckC2Micrometre = 14387.768775039337;
const float kThroughputFloor = 1e-6;
const float kRouletteCeiling = 0.95;

const int kOrthographic = 0;
const int kPerspective = 1;
const int kPushbroom = 3;
const int kFisheye = 4;
const int kEquisolid = 0;
const int kEquidistant = 1;
const int kFisheyeOrthographic = 2;

// Per-invocation path state: the throughput of every band of the chunk and the pixel's sum of
// radiance over the pass's samples.
float throughput[BAND_CAPACITY];
float pixel_sum[BAND_CAPACITY];

// The closest hit of a ray, as the CPU scene manager's trace_ray reports it: both normals
// facing the arriving ray, the shading normal on the geometric normal's side.
struct HitRecord {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;
    int material_id;
    int global_primitive_id;
    bool is_back_face;
};

vec3 apply_normal_matrix(InstanceRecord instance, vec3 v) {
    return vec3(dot(instance.normal_matrix[0].xyz, v), dot(instance.normal_matrix[1].xyz, v),
                dot(instance.normal_matrix[2].xyz, v));
}

HitRecord trace_ray(vec3 origin, vec3 direction, float t_min, float t_max) {
    HitRecord result;
    result.hit = false;
    result.t = t_max;
    result.position = vec3(0.0);
    result.normal = vec3(0.0, 0.0, 1.0);
    result.geometric_normal = vec3(0.0, 0.0, 1.0);
    result.material_id = -1;
    result.global_primitive_id = -1;
    result.is_back_face = false;
    if (!ray_traceable(origin, direction, t_min, t_max)) return result;

    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_min, direction, t_max);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return result;

    const int instance_id = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const int primitive_id = caller_triangle(query, true);
    const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    result.hit = true;
    result.t = rayQueryGetIntersectionTEXT(query, true);
    result.position = origin + result.t * direction;

    const InstanceRecord instance = instances[instance_id];
    const ivec4 mesh = meshes[instance.mesh_id];
    const ivec4 triangle = triangles[mesh.z + primitive_id];
    result.material_id = mesh.w;
    result.global_primitive_id = instance_primitive_offsets[instance_id] + primitive_id;

    const vec3 p0 = vertices[mesh.x + triangle.x].xyz;
    const vec3 p1 = vertices[mesh.x + triangle.y].xyz;
    const vec3 p2 = vertices[mesh.x + triangle.z].xyz;
    vec3 geometric = normalized_or(apply_normal_matrix(instance, cross(p1 - p0, p2 - p0)), vec3(0.0, 0.0, 1.0));

    const float u = barycentrics.x;
    const float v = barycentrics.y;
    const float w = 1.0 - u - v;
    const vec3 n = w * normals[mesh.y + triangle.x].xyz + u * normals[mesh.y + triangle.y].xyz +
                   v * normals[mesh.y + triangle.z].xyz;
    vec3 shading = normalized_or(apply_normal_matrix(instance, n), geometric);

    result.is_back_face = dot(direction, geometric) > 0.0;
    if (result.is_back_face) geometric = -geometric;
    if (dot(geometric, shading) < 0.0) shading = -shading;
    result.geometric_normal = geometric;
    result.normal = shading;
    return result;
}

PeriodicTile scene_tile() {
    return PeriodicTile(repetitions_from_float(params.repetitive_count), params.scene_x_size, params.scene_y_size);
}

SkyLookup scene_sky() {
    return SkyLookup(params.directional_sky_offset, params.hw_sky_offset, params.sky_offset,
                     params.hw_sky_sun_direction);
}

bool sun_hidden(vec3 position, vec3 geometric_normal) {
    const vec3 sun = params.sun_direction;
    return sun_occluded_periodic(scene_tile(), offset_ray_origin_toward(position, geometric_normal, sun), sun,
                                 params.scene_top);
}

// ---------------------------------------------------------------------------------------
// Camera rays. The camera looks along its own -z axis; camera_to_world is row-major 4x4.

// Off-axis angle of the fisheye sample at image radius r, or false when it lies outside the
// lens's field.
bool fisheye_angle(int projection, float r, float half_fov, out float theta) {
    theta = 0.0;
    if (projection == kEquisolid) {
        const float s = 2.0 * r * sin(half_fov / 2.0);
        if (s > 1.0) return false;
        theta = 2.0 * asin_c(s);
    } else if (projection == kEquidistant) {
        theta = 2.0 * r * half_fov;
    } else if (projection == kFisheyeOrthographic) {
        const float s = 2.0 * r * sin(half_fov);
        if (s > 1.0) return false;
        theta = asin_c(s);
    } else { // stereographic
        theta = 2.0 * atan_c(2.0 * r * tan(half_fov / 2.0));
    }
    return !(theta > half_fov);
}

// Ray of image position (u, v) in [-0.5, 0.5); false when the sample sees nothing.
bool camera_ray(float u, float v, out vec3 origin, out vec3 direction) {
    const mat4 m = params.camera_to_world;
    const vec3 position = m[3].xyz;
    vec3 local;
    origin = position;
    direction = vec3(0.0, 0.0, -1.0);
    if (params.sensor_type == kOrthographic) {
        origin = (m * vec4(u * params.ortho_width, v * params.ortho_height, 0.0, 1.0)).xyz;
        local = vec3(0.0, 0.0, -1.0);
    } else if (params.sensor_type == kPerspective) {
        const float t = tan(params.fov / 2.0);
        local = normalize_vec(vec3(2.0 * u * t * float(params.width) / float(params.height), 2.0 * v * t, -1.0));
    } else if (params.sensor_type == kPushbroom) {
        origin = (m * vec4(0.0, v * params.ortho_height, 0.0, 1.0)).xyz;
        local = normalize_vec(vec3(tan(u * params.fov), 0.0, -1.0));
    } else { // fisheye; the host admits no other type
        float theta;
        if (!fisheye_angle(params.projection_type, sqrt(u * u + v * v), params.fov / 2.0, theta)) return false;
        const float phi = atan2_c(v, u);
        local = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), -cos(theta));
    }
    direction = normalize_vec((m * vec4(local, 0.0)).xyz);
    // A degenerate matrix leaves no direction (NaN fails the test too).
    return dot(direction, direction) >= 0.5;
}

// Moves an orthographic ray so that it ends on the surface point above where it crosses
// z = 0: the image then follows the terrain instead of a fixed plane.
void follow_terrain(inout vec3 origin, vec3 direction) {
    if (!(abs(direction.z) > 1e-8)) return; // parallel to the ground: no crossing to follow
    const float x0 = origin.x - origin.z * direction.x / direction.z;
    const float y0 = origin.y - origin.z * direction.y / direction.z;
    const HitRecord ground = trace_ray(vec3(x0, y0, origin.z), vec3(0.0, 0.0, -1.0), kRayTMin, kRayTMax);
    if (!ground.hit) return;
    origin = terrain_following_origin(vec3(x0, y0, origin.z - ground.t), direction, params.scene_top);
}

// Shifts a camera ray by whole tile periods so that it meets the scene inside the tile,
// and advances it to the tile's side walls when it starts outside them.
void enter_tile(inout vec3 origin, vec3 direction) {
    const PeriodicTile tile = scene_tile();
    vec3 reference = origin;
    if (origin.z > params.scene_top && direction.z < -kParallel)
        reference = origin + ((params.scene_top - origin.z) / direction.z) * direction;

    origin.x += wrap_into_tile(reference.x, tile.size_x) - reference.x;
    origin.y += wrap_into_tile(reference.y, tile.size_y) - reference.y;

    bool entered = false;
    float advance = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        const float o = origin[axis];
        const float d = direction[axis];
        const float size = axis == 0 ? tile.size_x : tile.size_y;
        float wall;
        if (o < 0.0 && d > kParallel) wall = 0.0;
        else if (o > size && d < -kParallel) wall = size;
        else continue;
        const float t = (wall - o) / d;
        if (t > 0.0) {
            advance = entered ? max(advance, t) : t;
            entered = true;
        }
    }
    if (!entered) return;
    origin = origin + advance * direction;
    origin.x = clamp_to(origin.x, 0.001, tile.size_x - 0.001);
    origin.y = clamp_to(origin.y, 0.001, tile.size_y - 0.001);
}

// ---------------------------------------------------------------------------------------
// Light gathered along a path. Band b of the chunk is band first_band + b of the scene.

int scene_band(int b) { return params.first_band + b; }

// Spectral radiance of a black body, W m^-2 sr^-1 nm^-1; 0 where exp overflows. For a hot
// surface's small x, exp(x) - 1 loses its digits in float (1e-6 of the radiance at x = 0.1) and
// reaches 0, an infinite radiance: below x = 0.5 (exp(x) - 1) / x comes from its series, to
// within 1e-8, and lambda * x from C2 / T, which stays normal where lambda * T overflows.
// Above, exp(x) - 1 keeps its digits to a few float steps, in the order the C++ form multiplies.
float planck_radiance(int b, float temperature) {
    const float lambda = spectral_param(params.thermal_wavelength_offset + scene_band(b)) * 1e-3; // um
    const float x = kPlanckC2Micrometre / (lambda * temperature);
    if (x > 500.0) return 0.0;
    const float lambda2 = lambda * lambda;
    if (x >= 0.5) return kPlanckC1Micrometre / (lambda2 * lambda2 * lambda * (exp(x) - 1.0));
    const float expm1_over_x =
        1.0 + x * (1.0 / 2.0 + x * (1.0 / 6.0 + x * (1.0 / 24.0 + x * (1.0 / 120.0 + x * (1.0 / 720.0 +
        x * (1.0 / 5040.0 + x * (1.0 / 40320.0)))))));
    return kPlanckC1Micrometre / (lambda2 * lambda2 * (kPlanckC2Micrometre / temperature) * expm1_over_x);
}

// Temperature of the hit: per-primitive when given for every primitive, else sunlit or
// shaded, else the material's own; 0 means no emission.
float surface_temperature(HitRecord hit, MaterialRecord material) {
    const int g = hit.global_primitive_id;
    if (params.has_temperatures != 0 && params.temperature_count == params.num_primitives && g >= 0 &&
        g < params.temperature_count)
        return temperatures[g];
    const float sunlit = material.scalar_params[3];
    const float shaded = material.scalar_params[4];
    if (sunlit > 0.0 && shaded > 0.0) return sun_hidden(hit.position, hit.geometric_normal) ? shaded : sunlit;
    return material.scalar_params[2];
}

bool sif_applies() {
    return params.sif_only_mode != 0 && params.has_sif_spectra != 0 &&
           params.sif_value_count == params.num_bands * params.num_primitives;
}

// The share of a black body's radiance that a surface emits in thermal mode in (scene) band
// `band`, toward a view at cosine mu on the side seen: all that it does not scatter in that
// direction (Kirchhoff). A Lambertian material's is its row 0 on both sides (what its sides
// reflect is the rest: lambertian_value); an RPV surface's is 1 less its directional albedo at mu,
// never below 0.
float thermal_emissivity(MaterialRecord material, int material_id, int band, float mu) {
    if (material.type == kMaterialRPV) return at_least(1.0 - rpv_albedo(material_id, band, mu), 0.0);
    return spectral_param(material_index(material.spectral_offset, 0, params.num_bands, band));
}

// mu: the cosine between the hit's normal and the direction back along the path.
void add_surface_emission(HitRecord hit, MaterialRecord material, float mu, int chunk_bands) {
    const int g = hit.global_primitive_id;
    if (sif_applies() && g >= 0 && g < params.num_primitives) {
        for (int b = 0; b < chunk_bands; ++b)
            pixel_sum[b] += throughput[b] * sif_spectra[scene_band(b) * params.num_primitives + g];
    }
    if (params.thermal_mode == 0) return;
    const float temperature = surface_temperature(hit, material);
    if (!(temperature > 0.0)) return;
    for (int b = 0; b < chunk_bands; ++b) {
        const float emissivity = thermal_emissivity(material, hit.material_id, scene_band(b), mu);
        pixel_sum[b] += throughput[b] * (planck_radiance(b, temperature) * emissivity);
    }
}

// Whether the sun lights the side seen, or the material transmits.
bool sun_test_needed(vec3 normal, vec3 sun, int type) {
    const float cos_sun = dot(normal, sun);
    return (cos_sun > 0.0 || transmits(type)) && cos_sun != 0.0;
}

// Sunlight scattered toward wo at a hit, by next-event estimation.
void add_sun(HitRecord hit, MaterialRecord material, ShadingFrame frame, vec3 wo, int chunk_bands) {
    const vec3 sun = params.sun_direction;
    if (!sun_test_needed(hit.normal, sun, material.type)) return;
    const float cos_sun = dot(hit.normal, sun);
    if (sun_hidden(hit.position, hit.geometric_normal)) return;
    const vec3 sun_local = to_local(frame, sun);
    const float cos_abs = abs(cos_sun);
    for (int b = 0; b < chunk_bands; ++b) {
        const float value = eval_bsdf(material.type, material.spectral_offset, scene_band(b), wo, sun_local,
                                      params.num_bands, hit.is_back_face, false);
        const float irradiance = spectral_param(band_index(params.sun_spectral_offset, scene_band(b)));
        pixel_sum[b] += throughput[b] * value * irradiance * cos_abs;
    }
}

// One path between its queries: its generator and where its next ray starts and goes; its
// throughput is the invocation's.
struct CameraPath {
    Pcg32 rng;
    vec3 origin;
    vec3 direction;
    int depth, reentries; // reentries: tile walls crossed so far
    float height_carry;   // of the ray's walk through the tile walls (continue_missed_ray)
    float t_min;          // of the next query: kReentryTMin through a tile wall
};

// A path that leaves the scene: the sun disc for a camera ray, else the first sky that is on.
void add_escape(CameraPath path, int chunk_bands) {
    if (params.sif_only_mode != 0) return;
    if (path.depth == 0 && params.thermal_mode == 0 && dot(path.direction, params.sun_direction) >= kSunDiscCosine) {
        for (int b = 0; b < chunk_bands; ++b) {
            const float irradiance = spectral_param(band_index(params.sun_spectral_offset, scene_band(b)));
            pixel_sum[b] += throughput[b] * irradiance / kSunDiscSolidAngle;
        }
        return;
    }
    const SkyLookup sky = scene_sky();
    if (!sky_any(sky)) return;
    for (int b = 0; b < chunk_bands; ++b)
        pixel_sum[b] += throughput[b] * sky_radiance(sky, path.direction, scene_band(b));
}

// The next direction in the material's local frame, from three draws in every backend's order;
// false when the sample cannot carry the path on.
bool sample_path_direction(MaterialRecord material, inout Pcg32 rng, out vec3 wi, out float pdf) {
    vec3 u;
    u[2] = pcg32_next_float(rng);
    u[1] = pcg32_next_float(rng);
    u[0] = pcg32_next_float(rng);
    pdf = 0.0;
    sample_bsdf(material, u, wi, pdf);
    return pdf >= 1e-8 && wi.z != 0.0;
}

// Samples the next direction; updates the throughput (with Russian roulette from rr_depth on)
// and returns false when the path ends.
bool scatter_camera_path(inout CameraPath path, HitRecord hit, MaterialRecord material, ShadingFrame frame, vec3 wo,
                         int chunk_bands) {
    vec3 wi;
    float pdf;
    if (!sample_path_direction(material, path.rng, wi, pdf)) return false;

    const float cos_wi = abs(wi.z);
    float largest = 0.0;
    for (int b = 0; b < chunk_bands; ++b) {
        const float value = eval_bsdf(material.type, material.spectral_offset, scene_band(b), wo, wi,
                                      params.num_bands, hit.is_back_face, params.thermal_mode != 0);
        // Held at kLargestPathWeight: rows reflecting without bound keep every pixel finite.
        throughput[b] = at_most(throughput[b] * value * cos_wi / pdf, kLargestPathWeight);
        largest = max(largest, throughput[b]);
    }
    if (!(largest > kThroughputFloor)) return false;

    if (path.depth >= params.rr_depth) {
        const float survive = at_most(at_least(largest, 0.0), kRouletteCeiling);
        if (pcg32_next_float(path.rng) >= survive) return false;
        for (int b = 0; b < chunk_bands; ++b) throughput[b] /= survive;
    }
    path.direction = normalize_vec(to_world(frame, wi));
    return true;
}

// ---------------------------------------------------------------------------------------
// One sample of one pixel, seeded as on the CPU so that both backends draw the same numbers.

// The start of the path of pixel (x, y) in sample pass `pass`, with a throughput of 1; false
// when the sample sees nothing.
bool start_camera_path(int x, int y, int pass, int chunk_bands, out CameraPath path) {
    const uvec2 pixel = u64_add(u64_from_product(uint(y), uint(params.width)), uvec2(uint(x), 0u));
    path.rng = pcg32_seed(u64_add(u64_from_product(uint(pass), 1000003u), pixel),
                          u64_add(u64_from_product(uint(pass), 7919u), uvec2(1u, 0u)));
    path.depth = 0;
    path.reentries = 0;
    path.height_carry = 0.0;
    path.t_min = kRayTMin;
    const float u = (float(x) + pcg32_next_float(path.rng)) / float(params.width) - 0.5;
    const float v = (float(y) + pcg32_next_float(path.rng)) / float(params.height) - 0.5;
    if (!camera_ray(u, v, path.origin, path.direction)) return false;
    if (params.sensor_type == kOrthographic && params.terrain_following != 0) follow_terrain(path.origin, path.direction);
    if (tile_is_periodic(scene_tile())) enter_tile(path.origin, path.direction);
    for (int b = 0; b < chunk_bands; ++b) throughput[b] = 1.0;
    return true;
}

// The path meets the answer of its query: a miss crosses into the tile again or escapes; a hit
// adds the light emitted and the sunlight reflected toward the path, then scatters unless it is
// the path's last. False when the path ends.
bool camera_path_step(inout CameraPath path, HitRecord hit, int chunk_bands) {
    path.t_min = kRayTMin;
    if (!hit.hit) {
        float travelled;
        if (continue_missed_ray(scene_tile(), SceneHeights(params.scene_bottom, params.scene_top), path.origin,
                                path.direction, path.height_carry, path.reentries, travelled)) {
            path.t_min = kReentryTMin;
            return true;
        }
        add_escape(path, chunk_bands);
        return false;
    }
    path.height_carry = 0.0; // the ray ends here: the next starts on the hit
    const MaterialRecord material = materials[hit.material_id];
    const ShadingFrame frame = local_frame(hit.normal);
    const vec3 wo = to_local(frame, -path.direction);
    add_surface_emission(hit, material, wo.z, chunk_bands);
    if (params.thermal_mode == 0 && params.sif_only_mode == 0) add_sun(hit, material, frame, wo, chunk_bands);
    if (path.depth + 1 >= params.max_depth || !scatter_camera_path(path, hit, material, frame, wo, chunk_bands))
        return false;
    path.origin = offset_ray_origin_toward(hit.position, hit.geometric_normal, path.direction);
    ++path.depth;
    return true;
}

// Follows a started path to its end, a query at a time.
void trace_camera_path(inout CameraPath path, int chunk_bands) {
    while (path.depth < params.max_depth)
        if (!camera_path_step(path, trace_ray(path.origin, path.direction, path.t_min, kRayTMax), chunk_bands)) return;
}

// Adds the radiance of the path of pixel (x, y) in sample pass `sample_index` to the pixel's sum.
void trace_backward_pixel(int x, int y, int sample_index, int chunk_bands) {
    CameraPath path;
    if (start_camera_path(x, y, sample_index, chunk_bands, path)) trace_camera_path(path, chunk_bands);
}

#endif
