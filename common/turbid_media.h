#pragma once
// Light in optical turbid media, shared by every program that meets them (camera, photons,
// energy balance) and by the host that tabulates their leaves: leaves described statistically
// by an area density and a leaf angle distribution, met at exponentially distributed distances
// along a ray. The traversal (which boundary a ray crosses next) stays with each program.
#include <cmath>
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/vec_math.h"

namespace dorv {

// One turbid medium: leaves described statistically, with the leaf projection function G(theta)
// tabulated at whole degrees so that the device programs look it up instead of integrating.
struct OpticalTurbidMediumData {
    float leaf_area_density;
    float leaf_characteristic_length;
    std::int32_t leaf_angle_type; // 0 spherical .. 5 uniform
    std::int32_t orientation;
    std::int32_t material_id; // highest material mapped to the medium, -1 when none
    float g_function[91];     // theta = 0, 1, ..., 90 degrees
};

namespace turbid {

// G(theta) of a medium's leaf angle distribution for a direction of the given vertical
// component, from its table at whole degrees of zenith angle (linear between them; the table
// covers 0 to 90 degrees and a downward direction sees the leaves as its mirror image does).
// Every program that meets turbid leaves reads G here; a NaN direction gives NaN, so that a
// broken ray shows in the result instead of passing leafless.
DORV_HD inline float leaf_projection(const float g_function[91], float dir_z) {
    const float c = clamp_to(fabsf(dir_z), 0.0f, 1.0f);
    const float degrees = acosf(c) * (180.0f / kPi);
    if (!(degrees >= 0.0f))
        return NAN;
    const int i = static_cast<int>(at_most(degrees, 89.0f));
    const float f = degrees - static_cast<float>(i);
    return g_function[i] + (g_function[i + 1] - g_function[i]) * f;
}

// Extinction coefficient (per metre) of leaves of area density lad along a direction.
DORV_HD inline float leaf_extinction(float lad, const float g_function[91], float dir_z) {
    return lad > 0.0f ? lad * leaf_projection(g_function, dir_z) : 0.0f;
}

DORV_HD inline float extinction(const OpticalTurbidMediumData& medium, float dir_z) {
    return leaf_extinction(medium.leaf_area_density, medium.g_function, dir_z);
}

// Optical depth of a path of the given length through a medium, and the fraction of light that
// crosses a path of that depth (Beer's law).
DORV_HD inline float optical_depth(const OpticalTurbidMediumData& medium, float3 direction, float length) {
    return extinction(medium, direction.z) * length;
}

DORV_HD inline float transmittance(float depth) { return expf(-depth); }

// The distance to the next leaf in a medium of extinction sigma > 0, from a uniform u in [0, 1).
DORV_HD inline float free_flight(float sigma, float u) { return -logf(1.0f - u) / sigma; }

// The medium m of a scene record (with turbid_media, num_turbid_media), when there is one.
template <class Scene>
DORV_HD bool is_medium(const Scene& s, int m) {
    return s.turbid_media != nullptr && m >= 0 && m < s.num_turbid_media;
}

// The medium whose boundary carries this material, or -1. Several materials may bound one
// medium, so the scene's per-material map decides (material_medium_map, num_materials).
template <class Scene>
DORV_HD int bounded_medium(const Scene& s, std::int32_t material) {
    if (s.turbid_media == nullptr || s.material_medium_map == nullptr || material < 0 || material >= s.num_materials)
        return -1;
    const int m = s.material_medium_map[material];
    return m >= 0 && m < s.num_turbid_media ? m : -1;
}

// A boundary does not scatter: a ray enters its medium through the front face and leaves it
// through the back.
DORV_HD inline int medium_beyond(int bounded, bool back_face) { return back_face ? -1 : bounded; }

// ---- Several media at once --------------------------------------------------------------------

inline constexpr int kMaxMediaAlong = 8; // turbid media a ray can be inside at once

// The turbid media a ray is inside: medium index and the instance whose boundary holds it
// (-1: any instance of the medium's boundary mesh).
struct MediaAlong {
    int count;
    int medium[kMaxMediaAlong];
    int instance[kMaxMediaAlong];
};

// Into medium m held by instance i (a ray already inside as many media as are kept stays so).
DORV_HD inline void enter(MediaAlong& media, int m, int instance) {
    if (media.count < kMaxMediaAlong) {
        media.medium[media.count] = m;
        media.instance[media.count] = instance;
        ++media.count;
    }
}

// Crossing the boundary of medium m held by instance i: out of it when inside, else into it.
DORV_HD inline void cross_boundary(MediaAlong& media, int m, int instance) {
    for (int k = 0; k < media.count; ++k)
        if (media.medium[k] == m && (media.instance[k] < 0 || media.instance[k] == instance)) {
            media.medium[k] = media.medium[media.count - 1];
            media.instance[k] = media.instance[media.count - 1];
            --media.count;
            return;
        }
    enter(media, m, instance);
}

// Extinction of all the media a ray is inside: their leaves add.
DORV_HD inline float extinction(const OpticalTurbidMediumData* all, const MediaAlong& media, float dir_z) {
    float sigma = 0.0f;
    for (int k = 0; k < media.count; ++k)
        sigma += extinction(all[media.medium[k]], dir_z);
    return sigma;
}

// Which of the media a collision belongs to, each in proportion to its extinction: `pick` is a
// uniform number times their total extinction. Returns the entry of `media`.
DORV_HD inline int pick_medium(const OpticalTurbidMediumData* all, const MediaAlong& media, float dir_z, float pick) {
    int k = 0;
    for (; k + 1 < media.count; ++k) {
        pick -= extinction(all[media.medium[k]], dir_z);
        if (pick < 0.0f)
            break;
    }
    return k;
}

// ---- Leaves -----------------------------------------------------------------------------------

// Leaf inclination densities (de Wit) of a medium's leaf angle type, each integrating to 1
// over theta_l in [0, pi/2]: 0 spherical, 1 planophile, 2 erectophile, 3 plagiophile,
// 4 extremophile, anything else uniform.
// (double on the host, which tabulates G from them; float in the device programs.)
DORV_HD inline float sine_of(float x) { return sinf(x); }
DORV_HD inline double sine_of(double x) { return sin(x); }
DORV_HD inline float cosine_of(float x) { return cosf(x); }
DORV_HD inline double cosine_of(double x) { return cos(x); }
template <typename Real>
DORV_HD inline Real leaf_inclination_density(int type, Real theta_l) {
    const Real two_over_pi = Real(2) / Real(3.14159265358979323846);
    switch (type) {
    case 0: return sine_of(theta_l);
    case 1: return two_over_pi * (Real(1) + cosine_of(Real(2) * theta_l));
    case 2: return two_over_pi * (Real(1) - cosine_of(Real(2) * theta_l));
    case 3: return two_over_pi * (Real(1) - cosine_of(Real(4) * theta_l));
    case 4: return two_over_pi * (Real(1) + cosine_of(Real(4) * theta_l));
    default: return two_over_pi;
    }
}

// Draws before a leaf normal gives up (the acceptance is at least about 1 in 10).
inline constexpr int kLeafNormalAttempts = 256;

// The normal of the leaf that a ray along `direction` meets in a medium of the given leaf
// angle type, facing back along the ray. Leaves are met in proportion to the area they show
// the ray, so the normal's density is the inclination density times |n . d|, azimuths
// uniform: for spherical leaves a cosine-weighted hemisphere, not a uniform one. Drawn by
// rejection from uniform inclinations and azimuths; `next` gives uniform numbers in [0, 1).
template <class Next>
DORV_HD inline float3 sample_leaf_normal(int type, float3 direction, Next&& next) {
    const float bound = type == 0 ? 1.0f : (type >= 1 && type <= 4 ? 4.0f / kPi : 2.0f / kPi);
    float3 n{0.0f, 0.0f, 1.0f};
    for (int attempt = 0; attempt < kLeafNormalAttempts; ++attempt) {
        const float theta = 0.5f * kPi * next();
        const float phi = kTwoPi * next();
        const float s = sinf(theta);
        n = {s * cosf(phi), s * sinf(phi), cosf(theta)};
        const float accept = leaf_inclination_density(type, theta) / bound * fabsf(dot(n, direction));
        if (next() < accept)
            break;
    }
    return dot(n, direction) > 0.0f ? -n : n;
}

// Leaves that scatter isotropically send a path on along a direction uniformly distributed over
// the sphere; the collision leaves the path the leaves' albedo times the ratio of the areas the
// leaves show the new direction and the arriving one (projection g_in).
DORV_HD inline float3 isotropic_direction(optics::Pcg32& rng) {
    const float z = 1.0f - 2.0f * optics::pcg32_next_float(rng);
    const float r = sqrtf(at_least(1.0f - z * z, 0.0f));
    const float phi = kTwoPi * optics::pcg32_next_float(rng);
    return {r * cosf(phi), r * sinf(phi), z};
}

DORV_HD inline float isotropic_scatter_weight(const OpticalTurbidMediumData& medium, float albedo, float next_z,
                                              float g_in) {
    return albedo * leaf_projection(medium.g_function, next_z) / g_in;
}

} // namespace turbid
} // namespace dorv
