#pragma once
// The directional albedo of the RPV materials, tabulated on the host once per run for the
// forward tracers' absorption (common/photon_tally.h reads it): what a photon leaves at an RPV
// hit is 1 minus the share its lobe scatters at that incidence, so absorbed plus scattered is
// what arrived. Host code only.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "common/bsdf.h"
#include "common/photon_tally.h"
#include "common/scene_types.h"
#include "common/spectral.h"

namespace dorv::photons {

namespace albedo_detail {

inline constexpr int kQuadratureNodes = 20; // per axis; the hot spot's cusp limits it to ~1e-4

// Gauss-Legendre nodes and weights on [0, 1].
struct Quadrature {
    double nodes[kQuadratureNodes];
    double weights[kQuadratureNodes];
};

inline const Quadrature& gauss_legendre() {
    static const Quadrature rule = [] {
        Quadrature q{};
        const int n = kQuadratureNodes;
        for (int i = 0; i < n; ++i) {
            double x = std::cos(M_PI * (i + 0.75) / (n + 0.5));
            double derivative = 1.0;
            for (int iteration = 0; iteration < 100; ++iteration) {
                double p0 = 1.0, p1 = x;
                for (int k = 2; k <= n; ++k) {
                    const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                derivative = n * (x * p1 - p0) / (x * x - 1.0);
                const double step = p1 / derivative;
                x -= step;
                if (std::fabs(step) < 1e-15) break;
            }
            q.nodes[i] = 0.5 * (1.0 - x);
            q.weights[i] = 1.0 / ((1.0 - x * x) * derivative * derivative);
        }
        return q;
    }();
    return rule;
}

// The lobe without its Minnaert factor (k = 1) for light arriving at cosine mu_i, with an
// amplitude of sign (+1 or -1; the lobe is clamped at 0), integrated over the outgoing hemisphere
// against mu_o^k dmu_o dphi. With s = mu_o^(k + 1) that measure is ds dphi / (k + 1): the nodes
// lie at mu_o = s^(1 / (k + 1)) (exponent), where the Minnaert factor's singularity is gone, and
// the albedo is |rho0| mu_i^(k - 1) / (k + 1) times the integral.
inline double shape_integral(float sign, float asymmetry, float rho_c, double mu_i, double exponent) {
    const Quadrature& q = gauss_legendre();
    const double sin_i = std::sqrt(std::fmax(1.0 - mu_i * mu_i, 0.0));
    const float3 wi{float(sin_i), 0.0f, float(mu_i)};
    double sum = 0.0;
    for (int a = 0; a < kQuadratureNodes; ++a) {
        // At least the smallest normal float: mu_o 0 reflects nothing, its limit does.
        const double mu_o = std::fmax(std::pow(q.nodes[a], exponent), double(FLT_MIN));
        const double sin_o = std::sqrt(std::fmax(1.0 - mu_o * mu_o, 0.0));
        for (int b = 0; b < kQuadratureNodes; ++b) {
            const double phi = M_PI * q.nodes[b]; // the lobe is even in the azimuth
            const float3 wo{float(sin_o * std::cos(phi)), float(sin_o * std::sin(phi)), float(mu_o)};
            sum += q.weights[a] * q.weights[b] * double(optics::detail::eval_rpv(sign, 1.0f, asymmetry, rho_c, wo, wi));
        }
    }
    return 2.0 * M_PI * sum;
}

inline double table_cosine(int j) { return (j + 0.5) / kAlbedoCosines; }

using LobeKey = std::tuple<float, float, float, bool>; // k, Theta, rho_c, rho0 < 0
inline constexpr std::size_t kRememberedLobes = 4096;   // 1 KB each

// The shape integrals of one lobe at every table cosine. They are remembered for the process:
// the energy check before a run and the run's own table, and runs repeated over one scene,
// integrate each lobe once.
inline std::shared_ptr<const std::vector<double>> lobe_shape(const LobeKey& key) {
    static std::mutex mutex;
    static std::map<LobeKey, std::shared_ptr<const std::vector<double>>> remembered;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (const auto found = remembered.find(key); found != remembered.end())
            return found->second;
    }
    const auto [k, asymmetry, rho_c, negative] = key;
    const double exponent = k > -1.0f ? 1.0 / (double(k) + 1.0) : 0.5;
    auto shape = std::make_shared<std::vector<double>>(kAlbedoCosines);
    for (int j = 0; j < kAlbedoCosines; ++j)
        (*shape)[std::size_t(j)] = shape_integral(negative ? -1.0f : 1.0f, asymmetry, rho_c, table_cosine(j), exponent);
    const std::lock_guard<std::mutex> lock(mutex);
    if (remembered.size() >= kRememberedLobes)
        remembered.clear();
    remembered.emplace(key, shape);
    return shape;
}

} // namespace albedo_detail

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
            albedo = std::fabs(double(rho0)) * std::pow(albedo_detail::table_cosine(j), double(k) - 1.0) /
                     (double(k) + 1.0) * shape[j];
        row[j] = float(std::fmin(albedo, double(FLT_MAX)));
    }
}

// The table of a run: a row per band for every RPV material whose rows lie inside the spectral
// array and are finite (the entry check refuses the others where a run reads them). Bands of one
// lobe shape (k, Theta, rho_c and the sign of rho0) share one quadrature, whatever their rho0.
class RpvAlbedoTable {
public:
    RpvAlbedoTable(std::span<const MaterialData> materials, int scene_bands, std::span<const float> params)
        : first_rows_(materials.size(), -1) {
        for (std::size_t id = 0; id < materials.size(); ++id) {
            const MaterialData& material = materials[id];
            if (material.type != MaterialType::RPV || !readable(material, scene_bands, params))
                continue;
            first_rows_[id] = std::int32_t(values_.size() / kAlbedoCosines);
            for (int band = 0; band < scene_bands; ++band) {
                const auto row = [&](int r) {
                    return params[std::size_t(spectral::material_index(material.spectral_offset, r, scene_bands, band))];
                };
                const float rho0 = row(0), k = row(1), asymmetry = row(2), rho_c = row(3);
                const auto shape = albedo_detail::lobe_shape({k, asymmetry, rho_c, rho0 < 0.0f});
                values_.resize(values_.size() + kAlbedoCosines);
                albedo_row_from_shape(rho0, k, shape->data(), values_.data() + values_.size() - kAlbedoCosines);
            }
        }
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
    static bool readable(const MaterialData& material, int scene_bands, std::span<const float> params) {
        const std::int64_t count = 4 * std::int64_t(scene_bands);
        if (!spectral::range_inside(material.spectral_offset, count, std::int64_t(params.size())))
            return false;
        for (std::int64_t i = 0; i < count; ++i)
            if (!std::isfinite(params[std::size_t(material.spectral_offset + i)]))
                return false;
        return true;
    }

    std::vector<std::int32_t> first_rows_;
    std::vector<float> values_;
};

} // namespace dorv::photons
