#pragma once
// The directional albedo of the RPV materials, tabulated on the host once per run for the
// forward tracers' absorption (common/photon_tally.h reads it): what a photon leaves at an RPV
// hit is 1 minus the share its lobe scatters at that incidence, so absorbed plus scattered is
// what arrived. Host code only.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "common/affinity.h"
#include "common/bsdf.h"
#include "common/photon_tally.h"
#include "common/rpv_lobe_cache.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "common/spectral.h"

namespace dorv::photons {

namespace albedo_detail {

// The tanh-sinh rule on [0, 1]: x = (1 + tanh(pi/2 sinh t)) / 2 over t in [-3, 3], in steps h
// halved level by level, each level adding the nodes between the last one's. Its nodes crowd
// toward both ends, so an integrand singular there (the Minnaert factor's mu_o^k where a ring of
// directions meets the horizon, the hot spot's cusp) converges as fast as a smooth one.
inline constexpr int kFinestLevel = 7;                       // h = 1/128 at the finest
inline constexpr int kStepsPerUnit = 1 << kFinestLevel;      // nodes t = j / 128
inline constexpr int kLastStep = 3 * kStepsPerUnit;          // t = 3: 1 - x is 1e-17 there

// Per node t = j / 128 >= 0: the distance 1 - x of x(t) from 1 (the distance of x(-t) from 0),
// and dx/dt.
struct TanhSinhNode {
    double from_end;
    double weight;
};

inline const std::vector<TanhSinhNode>& tanh_sinh_nodes() {
    static const std::vector<TanhSinhNode> nodes = [] {
        std::vector<TanhSinhNode> table(kLastStep + 1);
        for (int j = 0; j <= kLastStep; ++j) {
            const double t = double(j) / kStepsPerUnit;
            const double u = 0.5 * M_PI * std::sinh(t);
            const double cosh_u = std::cosh(u);
            table[std::size_t(j)] = {1.0 / (1.0 + std::exp(2.0 * u)), 0.25 * M_PI * std::cosh(t) / (cosh_u * cosh_u)};
        }
        return table;
    }();
    return nodes;
}

// The integral over [0, 1] of f(x, 1 - x) (both given, so that f can resolve either end), to a
// relative tolerance or an absolute floor, or to the finest level where neither is met. Two
// levels' difference is taken for the error of the coarser: the finer one's is far smaller.
template <typename Integrand>
double tanh_sinh(const Integrand& f, double tolerance, double floor) {
    const std::vector<TanhSinhNode>& nodes = tanh_sinh_nodes();
    const auto at = [&](int j) { // f(x(t)) dx/dt at t = j / 128, j >= 0, and at -t
        const TanhSinhNode& node = nodes[std::size_t(j)];
        if (j == 0) return node.weight * f(0.5, 0.5);
        return node.weight * (f(1.0 - node.from_end, node.from_end) + f(node.from_end, 1.0 - node.from_end));
    };
    double sum = 0.0; // of f dx/dt at the nodes so far
    for (int j = 0; j <= kLastStep; j += kStepsPerUnit)
        sum += at(j);
    double estimate = sum;
    for (int level = 1; level <= kFinestLevel; ++level) {
        const int stride = kStepsPerUnit >> level;
        for (int j = stride; j <= kLastStep; j += 2 * stride)
            sum += at(j);
        const double refined = sum * double(stride) / kStepsPerUnit;
        // Two levels at least: a lobe that lies between the first nodes reads 0 at both.
        const bool converged = level >= 2 && std::fabs(refined - estimate) <= tolerance * std::fabs(refined) + floor;
        estimate = refined;
        if (converged) break;
    }
    return estimate;
}

// Relative tolerances of the integral over rings and of each ring's own (each leaves an error
// far below it), and the absolute accuracy asked of a whole shape integral, which is of order 1
// where it counts: a piece of the sphere, or a ring of directions, that adds little to the whole
// is taken no finer than that needs. Near grazing incidence the hot spot narrows to a sliver of
// each ring, which would otherwise keep the rings refining for nothing.
inline constexpr double kTolerance = 1e-4;
// The rings' own errors do not cancel over the rings: with a ring tolerance of 1e-3 (and a
// finest h of 1/64) a sharp lobe at grazing incidence (k 0.3, Theta -0.99, rho_c 0 or 2, at
// the two lowest cosines) was off by 1.2e-3 of its albedo, 0.025 of an albedo of 20, and rows
// of plausible albedo by up to 7e-4. 1e-5 leaves 2e-4 of it at most, for about twice the work.
inline constexpr double kRingTolerance = 1e-5;
inline constexpr double kFloor = 1e-6;

// The share of the Henyey-Greenstein factor (1 - t^2) / (1 + t^2 - 2 t c)^(3/2) over the sphere
// (4 pi in all) at cosines below c to its axis, xi(c) in [0, 1], without cancellation.
inline double hg_share_below(double t, double c) {
    const double d = std::sqrt((1.0 - t) * (1.0 - t) + 2.0 * t * (1.0 - c));
    return (1.0 - t) * (1.0 + c) / ((1.0 + t + d) * d);
}

// Its inverse as 1 - c, the cosine to the axis of the direction at share xi (1 - xi given as
// well, so that the axis itself is reached without cancellation).
inline double hg_one_minus_cosine(double t, double xi, double one_minus_xi) {
    const double denominator = 1.0 - t + 2.0 * t * xi;
    const double q = (1.0 - t * t) / denominator;
    return (1.0 - t) * one_minus_xi * (q + 1.0 - t) / denominator;
}

// The lobe of light arriving at cosine mu_i, without its amplitude |rho0| and the factor
// mu_i^(k - 1), integrated against mu_o over the outgoing hemisphere: the albedo is |rho0|
// mu_i^(k - 1) times it. sign is rho0's (the lobe is clamped at 0).
//
// A sharp Henyey-Greenstein factor defeats any fixed rule in the view angles, so the
// directions are laid out about its axis instead (the incidence for Theta <= 0, its mirror
// below the surface for Theta > 0), by the share xi of the factor's integral below each cosine
// to the axis, and the azimuth phi about it. The factor times the solid angle is then the
// constant 4 pi dxi dphi / (2 pi), whatever Theta, and what is left is the Minnaert factor
// mu_o^k, the hot-spot factor and the horizon. Each ring of directions at one xi is cut by the
// horizon at +-phi_max; rings meet the horizon at cosines +-sin(theta_i) to the axis, where xi is
// split. Both variables take the tanh-sinh rule, which takes the ends' singularities in its
// stride.
inline double shape_integral(float sign, float asymmetry, float rho_c, double mu_i, double k) {
    const double t = std::fabs(double(asymmetry));
    const double sin_i = std::sqrt(std::fmax(1.0 - mu_i * mu_i, 0.0));
    const float3 wi{float(sin_i), 0.0f, float(mu_i)};
    const double axis_side = asymmetry > 0.0f ? -1.0 : 1.0;
    const double ax = axis_side * sin_i, az = axis_side * mu_i;
    // e1 = (-mu_i, 0, sin_i), perpendicular to either axis in their vertical plane and rising; e2 is +y.
    const double e1x = -mu_i, e1z = sin_i;
    const double splits[] = {0.0, hg_share_below(t, -sin_i), hg_share_below(t, sin_i), 1.0};
    double total = 0.0;
    for (int piece = 0; piece < 3; ++piece) {
        const double lo = splits[piece], hi = std::fmax(splits[piece + 1], lo);
        if (hi <= lo) continue;
        const auto ring = [&](double x, double x_from_end) {
            const double xi = lo + (hi - lo) * x;
            const double one_minus_c = hg_one_minus_cosine(t, xi, (1.0 - hi) + (hi - lo) * x_from_end);
            const double c = 1.0 - one_minus_c;
            const double sin_a = std::sqrt(std::fmax(one_minus_c * (2.0 - one_minus_c), 0.0));
            const double top = c * az, swing = sin_a * e1z; // mu_o = top + swing cos(phi)
            if (top + swing <= 0.0) return 0.0;
            const bool whole = top - swing >= 0.0;
            const double phi_max = whole ? M_PI : std::acos(std::clamp(-top / swing, -1.0, 1.0));
            const auto along = [&](double y, double y_from_end) {
                const double phi = phi_max * y;
                const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
                // Near the horizon end of an arc, mu_o without the cancellation of top + swing cos.
                const double mu_o = whole || y_from_end > 0.25
                                        ? top + swing * cos_phi
                                        : 2.0 * swing * std::sin(phi_max - 0.5 * phi_max * y_from_end) *
                                              std::sin(0.5 * phi_max * y_from_end);
                if (!(mu_o > 0.0)) return 0.0;
                const float3 wo{float(c * ax + sin_a * cos_phi * e1x), float(sin_a * sin_phi),
                                float(std::fmax(mu_o, double(FLT_MIN)))};
                const double hot_spot = double(sign * optics::detail::rpv_hot_spot(rho_c, wo, wi)); // clamped at 0
                return hot_spot > 0.0 ? std::pow(mu_o, k) * hot_spot : 0.0;
            };
            return phi_max * tanh_sinh(along, kRingTolerance, kFloor / ((hi - lo) * phi_max));
        };
        total += (hi - lo) * tanh_sinh(ring, kTolerance, kFloor / (hi - lo));
    }
    // 4 pi dxi dphi / (2 pi) over phi in [-phi_max, phi_max], over pi.
    return 4.0 / M_PI * total;
}

inline double table_cosine(int j) { return (j + 0.5) / kAlbedoCosines; }

inline constexpr unsigned kLobeThreads = 8;
inline constexpr std::size_t kKeptLobes = 4096; // 1 KB each: 4 MB that no run holds

// One lobe's shape integral at table cosine j. A k at or below -1 makes the integral diverge:
// its rows are held at the largest float wherever the lobe reflects at all, which the shape taken
// with k = 1 tells.
inline double lobe_cosine_integral(const LobeKey& key, int j) {
    const auto [k, asymmetry, rho_c, negative] = key;
    const double exponent = k > -1.0f ? double(k) : 1.0;
    return shape_integral(negative ? -1.0f : 1.0f, asymmetry, rho_c, table_cosine(j), exponent);
}

} // namespace albedo_detail

// The lobes of every table and energy check of the process (common/rpv_lobe_cache.h), each lobe
// integrated on up to 8 CPUs of the affinity mask.
inline LobeCache& process_lobes() {
    static LobeCache cache(albedo_detail::kKeptLobes, albedo_detail::lobe_cosine_integral, albedo_detail::kLobeThreads);
    return cache;
}

// One row of albedos at the table's cosines from the shape integrals at each. A k at or below -1
// makes the integral diverge: such a row reflects without bound, held at the largest float where
// its lobe reflects at all (shape integrals taken with k = 1).
inline void albedo_row_from_shape(float rho0, float k, const double* shape, float* row) {
    for (int j = 0; j < kAlbedoCosines; ++j) {
        double albedo;
        if (!(shape[j] > 0.0) || rho0 == 0.0f)
            albedo = 0.0;
        else if (!(k > -1.0f))
            albedo = double(FLT_MAX);
        else
            albedo = std::fabs(double(rho0)) * std::pow(albedo_detail::table_cosine(j), double(k) - 1.0) * shape[j];
        row[j] = float(std::fmin(albedo, double(FLT_MAX)));
    }
}

// The table of a run: a row per band, for the bands the run traces (the first `bands` of the
// scene's), for every RPV material it reads whose rows in those bands lie inside the spectral
// array, are finite and have every Theta inside (-1, 1) (the entry check refuses the others where
// a run reads them). Rows of one material are consecutive, its band b at first_rows + b. Bands of
// one lobe shape (k, Theta, rho_c and the sign of rho0) share one quadrature, whatever their rho0,
// and all of the table's lobes are looked up at once, so that none evicts another.
class RpvAlbedoTable {
public:
    // Every band of every material.
    RpvAlbedoTable(std::span<const MaterialData> materials, int scene_bands, std::span<const float> params)
        : RpvAlbedoTable(materials, scene_bands, params, scene_bands, {}) {}
    // The first `bands` bands; `read`, when not empty, tells per material id whether the run reads
    // the material at all.
    RpvAlbedoTable(std::span<const MaterialData> materials, int scene_bands, std::span<const float> params, int bands,
                   std::span<const unsigned char> read)
        : first_rows_(materials.size(), -1) {
        bands = std::clamp(bands, 0, std::max(scene_bands, 0));
        std::vector<LobeKey> keys;
        std::vector<float> amplitudes, exponents; // rho0 and k per row
        for (std::size_t id = 0; id < materials.size(); ++id) {
            const MaterialData& material = materials[id];
            if (material.type != MaterialType::RPV || (!read.empty() && (id >= read.size() || !read[id])) ||
                !readable(material, scene_bands, bands, params))
                continue;
            first_rows_[id] = std::int32_t(keys.size());
            for (int band = 0; band < bands; ++band) {
                const auto row = [&](int r) {
                    return params[std::size_t(spectral::material_index(material.spectral_offset, r, scene_bands, band))];
                };
                keys.emplace_back(row(1), row(2), row(3), row(0) < 0.0f);
                amplitudes.push_back(row(0));
                exponents.push_back(row(1));
            }
        }
        const LobeShapes shapes = process_lobes().shapes(keys, affinity_cpu_count());
        values_.resize(keys.size() * kAlbedoCosines);
        for (std::size_t r = 0; r < keys.size(); ++r)
            albedo_row_from_shape(amplitudes[r], exponents[r], shapes[r].data(), values_.data() + r * kAlbedoCosines);
    }

    // The table a run reads: its first `bands` bands, for the materials its instances use.
    static RpvAlbedoTable of_run(const SceneDescription& scene, int bands) {
        std::vector<unsigned char> read(scene.materials().size(), 0);
        for (const backend::SceneInstance& instance : scene.instances()) {
            const auto mesh = std::size_t(instance.mesh_id);
            if (mesh >= scene.meshes().size())
                continue;
            const auto id = std::size_t(scene.meshes()[mesh].material_id);
            if (id < read.size())
                read[id] = 1;
        }
        return RpvAlbedoTable(scene.materials(), scene.num_bands(), scene.spectral_params(), bands, read);
    }

    // No table at all where no material has rows, which the tracers then never look up.
    AlbedoTable view() const {
        if (values_.empty())
            return {};
        return {first_rows_.data(), std::int32_t(first_rows_.size()), values_.data()};
    }
    const std::vector<std::int32_t>& first_rows() const { return first_rows_; }
    const std::vector<float>& values() const { return values_; }

private:
    // Rows 0 to 3 (rho0, k, Theta, rho_c) of the first `bands` bands.
    static bool readable(const MaterialData& material, int scene_bands, int bands, std::span<const float> params) {
        const std::int64_t count = 4 * std::int64_t(scene_bands);
        if (!spectral::range_inside(material.spectral_offset, count, std::int64_t(params.size())))
            return false;
        for (int r = 0; r < 4; ++r)
            for (int band = 0; band < bands; ++band) {
                const float value = params[std::size_t(spectral::material_index(material.spectral_offset, r, scene_bands, band))];
                if (!std::isfinite(value) || (r == 2 && !(std::fabs(value) < 1.0f)))
                    return false;
            }
        return true;
    }

    std::vector<std::int32_t> first_rows_;
    std::vector<float> values_;
};

} // namespace dorv::photons
