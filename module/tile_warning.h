#pragma once
// The periodic tile spans [0, sx] x [0, sy] from the origin. A scene built around the origin
// then lies mostly outside it, and a run silently loses most of its light: the runs that use
// the tile warn once per call before they start.
#include <algorithm>
#include <cmath>
#include <string>

#include <pybind11/pybind11.h>

#include "common/number_text.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "module/runtime_warning.h"

namespace dorv::module {

// The share of [lo, hi] inside [0, size]; a degenerate interval is inside or not at all.
inline double share_inside(float lo, float hi, float size) {
    if (!(hi > lo))
        return lo >= 0.0f && lo <= size ? 1.0 : 0.0;
    const double overlap = std::min(double(hi), double(size)) - std::max(double(lo), 0.0);
    return std::max(overlap, 0.0) / (double(hi) - double(lo));
}

// The share of the box's xy extent outside the tile, or 0 when the tile is off or the box unknown.
inline double share_outside_tile(const SceneDescription& scene, const SceneBox& box) {
    const float sx = scene.scene_x_size(), sy = scene.scene_y_size();
    const bool periodic = scene.repetition_count() > 0 && sx > 0.0f && sy > 0.0f;
    const bool known = std::isfinite(box.x_min) && std::isfinite(box.x_max) && std::isfinite(box.y_min) &&
                       std::isfinite(box.y_max);
    if (!periodic || !known)
        return 0.0;
    return 1.0 - share_inside(box.x_min, box.x_max, sx) * share_inside(box.y_min, box.y_max, sy);
}

// RuntimeWarning when most of the scene's box (x and y, as the last build left it) lies
// outside the tile; run names the call.
inline void warn_if_scene_outside_tile(const SceneDescription& scene, const SceneBox& box, const char* run) {
    const double outside = share_outside_tile(scene, box);
    if (!(outside > 0.5))
        return;
    const std::string message =
        std::string(run) + ": " + std::to_string(int(std::lround(outside * 100.0))) +
        " % of the scene's box x [" + number_text(box.x_min) + ", " + number_text(box.x_max) + "] y [" +
        number_text(box.y_min) + ", " + number_text(box.y_max) + "] lies outside the periodic tile x [0, " +
        number_text(scene.scene_x_size()) + "] y [0, " + number_text(scene.scene_y_size()) +
        "]; the runs see the scene only over the tile, so that part is lost. A scene centred on the origin must "
        "be shifted by half the tile (docs/conventions.md)";
    warn_runtime(message);
}

// LiDAR pulses are traced through the scene as built, never through the periodic tile's
// repetitions: a pulse aimed where a camera sees a repeated copy returns nothing. The LiDAR runs
// say so once per call on a scene with a tile, so that an empty result is not read as empty ground.
inline std::string lidar_tile_warning_text(const SceneDescription& scene, const char* run) {
    return std::string(run) + ": LiDAR pulses see the scene as built, without the periodic tile's repetition "
                              "(set_repetitive(" + std::to_string(scene.repetition_count()) + ", " +
           number_text(scene.scene_x_size()) + ", " + number_text(scene.scene_y_size()) +
           ")): a pulse that leaves the tile's walls is not wrapped and meets nothing from the repeated tiles "
           "(docs/lidar.md)";
}

inline void warn_if_lidar_over_tile(const SceneDescription& scene, const char* run) {
    if (scene.repetition_count() > 0)
        warn_runtime(lidar_tile_warning_text(scene, run));
}

inline SceneBox box_between(float3 lo, float3 hi) { return {lo.x, hi.x, lo.y, hi.y, lo.z, hi.z}; }

} // namespace dorv::module
