#pragma once
// Which query rays the scene managers trace. Embree, as built with its assertions on, aborts
// the whole process on a ray with a NaN or infinite component, a component beyond about
// 1.8e18, a negative or NaN t_min or a NaN t_max; a ray query on a GPU is undefined for such
// rays. Instances carry each ray into their mesh's space, where it must meet the same bound,
// so world rays are held to a far smaller one. Inside the tracers a ray outside these limits
// is a miss; a batch query refuses it up front, naming the row.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/number_text.h"
#include "common/vector_types.h"

namespace dorv::backend {

inline constexpr float kRayCoordinateLimit = 1e10f;

// One component of the rule below, for a packet that checks its lanes side by side.
inline bool ray_coordinate_traceable(float c) { return std::fabs(c) <= kRayCoordinateLimit; }

// True when every component is finite and within [-kRayCoordinateLimit, kRayCoordinateLimit]
// (NaN fails each comparison).
inline bool ray_coordinates_traceable(const float3& v) {
    return ray_coordinate_traceable(v.x) && ray_coordinate_traceable(v.y) && ray_coordinate_traceable(v.z);
}

// True for 0 <= t_min <= t_max, neither NaN; t_max may be +inf.
inline bool ray_interval_traceable(float t_min, float t_max) { return t_min >= 0.0f && t_min <= t_max; }

inline bool ray_traceable(const float3& origin, const float3& direction, float t_min, float t_max) {
    return ray_coordinates_traceable(origin) && ray_coordinates_traceable(direction) &&
           ray_interval_traceable(t_min, t_max);
}

// The batch checks of trace_closest, with the texts every backend's binding reports
// (std::invalid_argument, ValueError in Python).
inline void check_query_rows(const float3* rows, std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i) {
        const float3& row = rows[i];
        if (!ray_coordinates_traceable(row))
            throw std::invalid_argument("trace_closest: " + std::string(name) + " row " + std::to_string(i) +
                                        " is (" + number_text(row.x) + ", " + number_text(row.y) + ", " +
                                        number_text(row.z) + "); every component must be finite and within [" +
                                        number_text(-kRayCoordinateLimit) + ", " + number_text(kRayCoordinateLimit) +
                                        "]");
    }
}

inline void check_query_interval(float t_min, float t_max) {
    if (ray_interval_traceable(t_min, t_max))
        return;
    if (!(t_min >= 0.0f))
        throw std::invalid_argument("trace_closest: t_min must be at least 0, got " + number_text(t_min));
    throw std::invalid_argument("trace_closest: t_max must be at least t_min (" + number_text(t_min) + "), got " +
                                number_text(t_max));
}

} // namespace dorv::backend
