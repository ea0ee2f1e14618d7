#pragma once
// A LiDAR echo comes from a point of the scene's box, so its range lies between the distances from
// the pulse's origin to the box's nearest and farthest points. When that span misses
// [min_range, max_range] for every pulse, the run can return nothing: a sensor at 500 m under the
// default max_range of 100 m got empty results without a word. The LiDAR runs warn once per
// call, before they start.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <pybind11/pybind11.h>

#include "common/number_text.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "module/runtime_warning.h"

namespace dorv::module {

// Distances from a point to the nearest and the farthest point of an axis-aligned box (0 and the
// far corner's distance from inside), in double so that no square overflows.
struct BoxDistances {
    double nearest;
    double farthest;
};

inline BoxDistances box_distances(const float* point, const SceneBox& box) {
    const double lo[3] = {box.x_min, box.y_min, box.z_min};
    const double hi[3] = {box.x_max, box.y_max, box.z_max};
    double near2 = 0.0, far2 = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double p = point[axis];
        const double outside = std::max({lo[axis] - p, p - hi[axis], 0.0});
        const double across = std::max(std::abs(p - lo[axis]), std::abs(p - hi[axis]));
        near2 += outside * outside;
        far2 += across * across;
    }
    return {std::sqrt(near2), std::sqrt(far2)};
}

// RuntimeWarning when the scene has instances and no pulse with a finite origin can have an echo
// within [min_range, max_range]. origins holds x, y, z of num_pulses pulses; invalid ranges are
// left to the run's own checks.
inline void warn_if_pulses_out_of_range(const SceneDescription& scene, const SceneBox& box, const float* origins,
                                        int num_pulses, float min_range, float max_range, const char* run) {
    if (scene.instances().empty() || !std::isfinite(min_range) || !std::isfinite(max_range) ||
        !(min_range <= max_range))
        return;
    double nearest = std::numeric_limits<double>::infinity(); // over the pulses that are too far
    double farthest = 0.0;                                     // over those that are too near
    bool too_far = false, too_near = false;
    for (int p = 0; p < num_pulses; ++p) {
        const float* origin = origins + 3 * static_cast<std::ptrdiff_t>(p);
        if (!std::isfinite(origin[0]) || !std::isfinite(origin[1]) || !std::isfinite(origin[2]))
            continue; // no ray: it returns nothing whatever the range
        const BoxDistances d = box_distances(origin, box);
        if (d.nearest > max_range) {
            too_far = true;
            nearest = std::min(nearest, d.nearest);
        } else if (d.farthest < min_range) {
            too_near = true;
            farthest = std::max(farthest, d.farthest);
        } else {
            return;
        }
    }
    if (!too_far && !too_near)
        return;
    const std::string window = "[min_range, max_range] = [" + number_text(min_range) + ", " +
                               number_text(max_range) + "] m";
    std::string where;
    if (!too_near)
        where = "the scene's box lies " + number_text(static_cast<float>(nearest)) +
                " m from the nearest pulse origin, beyond max_range";
    else if (!too_far)
        where = "the scene's box lies within " + number_text(static_cast<float>(farthest)) +
                " m of every pulse origin, nearer than min_range";
    else
        where = "each pulse origin lies beyond max_range from the scene's box or has all of it within min_range";
    const std::string message = std::string(run) + ": no pulse can have an echo within " + window + ": " + where +
                                ", so the run returns nothing (docs/lidar.md)";
    warn_runtime(message);
}

} // namespace dorv::module
