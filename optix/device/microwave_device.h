#pragma once
// What the four microwave programs share: the pixel's hit record carried by the radiance ray,
// and the ray-generation loop over a pixel's samples. The paths themselves are in
// microwave/paths.h.
//
// A microwave radiance ray carries in its two payload values the address of its pixel's slot
// in the launch's hit buffer: __closesthit__mw_radiance fills it, __miss__mw_radiance marks it a
// miss with the background of its record. Rays pass SBT offset 0 and stride 2 (the hit-group
// record of a hit is 2 x mesh id + ray type) and miss index 0.
#include <cstdint>

#include "common/camera_paths.h"
#include "common/pcg32.h"
#include "microwave/paths.h"
#include "optix/device/program.h"
#include "optix/microwave_records.h"

namespace dorv::mw::device {

inline constexpr float kTraceTMax = 1e16f;

DORV_DEVICE MwHitRecord& current_hit() {
    return *dorv::device::join_pointer<MwHitRecord>(optixGetPayload_0(), optixGetPayload_1());
}

// What the paths read of the launch block.
DORV_DEVICE PathScene path_scene(const MwLaunchParams& p) {
    return {p.materials, p.num_materials, p.material_map_size, p.material_map, p.frequency,
            p.air_temperature, p.atm_tau, p.max_depth, p.scene_x_size, p.scene_y_size, p.scene_top, p.scene_bottom,
            p.num_repetitions, p.scene_extent};
}

// One launch index per pixel; spp samples jittered over the pixel with the pixel's own
// generator, which the next run continues. The film gets the mean of the samples' channels.
template <bool Active>
DORV_DEVICE void render_pixel(const MwLaunchParams& p) {
    const uint3 index = optixGetLaunchIndex();
    if (p.width <= 0 || p.height <= 0 || index.x >= static_cast<unsigned int>(p.width) ||
        index.y >= static_cast<unsigned int>(p.height))
        return;
    const std::int64_t pixel = std::int64_t(index.y) * p.width + index.x;
    const std::int32_t channels = p.n_channels;
    if (pixel >= p.num_pixels || channels < 1 || channels > 4 || p.film == nullptr || p.hits == nullptr ||
        p.rngs == nullptr)
        return;

    MwHitRecord* slot = p.hits + pixel;
    auto trace = [&](float3 origin, float3 direction, MwHitRecord& hit) -> bool {
        slot->hit = 0;
        slot->material_id = -1;
        slot->background = kCosmicBackground;
        unsigned int p0 = 0, p1 = 0;
        dorv::device::split_pointer(slot, p0, p1);
        optixTrace(p.ias_handle, origin, direction, 0.0f, kTraceTMax, 0.0f, 0xFFu, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u,
                   2u, 0u, p0, p1);
        hit = *slot;
        return hit.hit != 0;
    };

    const PathScene scene = path_scene(p);
    optics::Pcg32 rng = p.rngs[pixel];
    const float width = static_cast<float>(p.width);
    const float height = static_cast<float>(p.height);
    optics::CameraModel camera;
    camera.sensor = p.sensor;
    camera.perspective_tan = tanf(p.sensor.fov / 2.0f);
    camera.width = width;
    camera.height = height;
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int samples = p.spp > 0 ? p.spp : 0;
    for (int s = 0; s < samples; ++s) {
        const float u = (static_cast<float>(index.x) + optics::pcg32_next_float(rng)) / width - 0.5f;
        const float v = (static_cast<float>(index.y) + optics::pcg32_next_float(rng)) / height - 0.5f;
        float3 origin, direction;
        if (!optics::camera_ray(camera, u, v, origin, direction))
            continue; // outside a fisheye's field: nothing seen
        float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if constexpr (Active)
            active_channels(active_path(scene, origin, direction, trace, rng), channels, values);
        else
            passive_channels(passive_path(scene, origin, direction, trace, rng), channels, values);
        for (int c = 0; c < channels; ++c)
            sum[c] += values[c];
    }
    p.rngs[pixel] = rng;
    float* out = p.film + pixel * channels;
    for (int c = 0; c < channels; ++c)
        out[c] = samples > 0 ? sum[c] / static_cast<float>(samples) : 0.0f;
}

} // namespace dorv::mw::device
