#pragma once
// Camera rays of the sensor models, shared by the CPU image and the OptiX microwave programs.
// The camera looks along its own -z axis; camera_to_world is row-major 4x4.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/scene_types.h"
#include "common/vec_math.h"

namespace dorv::camera {

enum SensorType : int { kOrthographic = 0, kPerspective = 1, kPushbroom = 3, kFisheye = 4 };
enum FisheyeProjection : int { kEquisolid = 0, kEquidistant = 1, kFisheyeOrthographic = 2 };

// Off-axis angle of the fisheye sample at image radius r, or false when it lies outside the
// lens's field.
DORV_HD inline bool fisheye_angle(int projection, float r, float half_fov, float& theta) {
    switch (projection) {
    case kEquisolid: {
        const float s = 2.0f * r * sinf(half_fov / 2.0f);
        if (s > 1.0f) return false;
        theta = 2.0f * asinf(s);
        break;
    }
    case kEquidistant:
        theta = 2.0f * r * half_fov;
        break;
    case kFisheyeOrthographic: {
        const float s = 2.0f * r * sinf(half_fov);
        if (s > 1.0f) return false;
        theta = asinf(s);
        break;
    }
    default: // stereographic
        theta = 2.0f * atanf(2.0f * r * tanf(half_fov / 2.0f));
    }
    return !(theta > half_fov);
}

// Ray of image position (u, v) in [-0.5, 0.5); false when the sample sees nothing.
// perspective_tan is tan(fov / 2); width and height are the sensor's pixel counts as floats.
DORV_HD inline bool camera_ray(const SensorData& c, float perspective_tan, float width, float height, float u,
                               float v, float3& origin, float3& direction) {
    const float* m = c.camera_to_world;
    const float3 position{m[3], m[7], m[11]};
    float3 local;
    switch (c.type) {
    case kOrthographic:
        origin = transform_point(m, {u * c.ortho_width, v * c.ortho_height, 0.0f});
        local = {0.0f, 0.0f, -1.0f};
        break;
    case kPerspective:
        origin = position;
        local = normalize(float3{2.0f * u * perspective_tan * width / height, 2.0f * v * perspective_tan, -1.0f});
        break;
    case kPushbroom:
        origin = transform_point(m, {0.0f, v * c.ortho_height, 0.0f});
        local = normalize(float3{tanf(u * c.fov), 0.0f, -1.0f});
        break;
    case kFisheye: {
        float theta = 0.0f;
        if (!fisheye_angle(c.projection_type, sqrtf(u * u + v * v), c.fov / 2.0f, theta))
            return false;
        const float phi = atan2f(v, u);
        origin = position;
        local = {sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), -cosf(theta)};
        break;
    }
    default: // no camera model: a nadir ray in world space
        origin = {0.0f, 0.0f, 100.0f};
        direction = {0.0f, 0.0f, -1.0f};
        return true;
    }
    direction = normalize(transform_direction(m, local));
    // A degenerate matrix leaves no direction (NaN fails the test too).
    return dot(direction, direction) >= 0.5f;
}

} // namespace dorv::camera
