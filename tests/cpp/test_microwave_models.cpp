// Identities of the dielectric cylinder series and of the trunk-ground projection.
#include <cmath>

#include <gtest/gtest.h>

#include "microwave/cylinder_scattering.h"
#include "microwave/trunk_models.h"

using namespace dorv::microwave;

namespace {

// Frequency that gives the wanted ka for a 0.1 m radius.
float frequency_for_ka(double ka) { return float(ka * 2.998e8 / (6.283185307179586 * 0.1)); }

TEST(CylinderSeries, LosslessModesConserveEnergyAtNormalIncidence) {
    // For real eps at alpha = 0 each modal coefficient has the form (exp(2i delta) - 1)/2,
    // so |t_n|^2 = -Re t_n in both polarisations; this holds up to ka = 300, over every order
    // summed, only if the Bessel tables stay consistent there.
    for (double ka : {0.3, 3.0, 25.0, 80.0, 150.0, 300.0}) {
        for (float eps : {1.5f, 4.0f, 20.0f}) {
            CylinderModes modes;
            ASSERT_EQ(cylinder_modes(frequency_for_ka(ka), 0.1f, {eps, 0.0f}, 0.0f, modes), CylinderSeries::Scatters);
            EXPECT_EQ(modes.highest_order, cylinder_series_order(ka));
            for (int n = 0; n <= modes.highest_order; ++n) {
                const ModalTerm t = cylinder_modal_term(modes, n);
                EXPECT_NEAR(norm(t.t1), -t.t1.re, 1e-9) << "t1_" << n << " ka=" << ka << " eps=" << eps;
                EXPECT_NEAR(norm(t.t2), -t.t2.re, 1e-9) << "t2_" << n << " ka=" << ka << " eps=" << eps;
                EXPECT_EQ(norm(t.t3), 0.0);
            }
        }
    }
}

TEST(CylinderSeries, OrderBoundAndRange) {
    // Never below order 30; the bound xi + 4 xi^(1/3) + 2 beyond it; the largest argument's
    // table still fits.
    EXPECT_EQ(cylinder_series_order(0.0), 30);
    EXPECT_EQ(cylinder_series_order(17.0), 30);
    EXPECT_EQ(cylinder_series_order(24.0), 38);
    EXPECT_EQ(cylinder_series_order(300.0), 329);
    EXPECT_LE(cylinder_series_order(kMaxSeriesArgument) + 2, kMaxBesselOrders);
    // Beyond it the series gives no answer rather than a truncated one.
    const float beyond = frequency_for_ka(2100.0);
    const CylinderAmplitudes t = cylinder_scattering_amplitudes(beyond, 0.1f, {20.0f, 6.0f}, 0.3f, 1.0f);
    EXPECT_TRUE(std::isnan(t.t1.re) && std::isnan(t.t2.im) && std::isnan(t.t3.re));
    const CylinderAmplitudes inside = cylinder_scattering_amplitudes(frequency_for_ka(1900.0), 0.1f, {20.0f, 6.0f},
                                                                     0.3f, 1.0f);
    EXPECT_TRUE(std::isfinite(inside.t1.re) && std::isfinite(inside.t2.im) && std::isfinite(inside.t3.re));
}

TEST(CylinderSeries, AzimuthSymmetry) {
    struct Case {
        double ka;
        cfloat eps;
        float alpha;
        float phi;
    };
    const Case cases[] = {{0.5, {5.0f, 1.0f}, 0.3f, 0.7f}, {12.0, {20.0f, 6.0f}, 0.9f, 2.1f},
                          {60.0, {12.0f, 4.0f}, 0.2f, 3.0f}, {2.0, {3.0f, 0.0f}, 1.4f, 1.0f}};
    for (const Case& c : cases) {
        const float f = frequency_for_ka(c.ka);
        const CylinderAmplitudes plus = cylinder_scattering_amplitudes(f, 0.1f, c.eps, c.alpha, c.phi);
        const CylinderAmplitudes minus = cylinder_scattering_amplitudes(f, 0.1f, c.eps, c.alpha, -c.phi);
        EXPECT_EQ(plus.t1.re, minus.t1.re);
        EXPECT_EQ(plus.t1.im, minus.t1.im);
        EXPECT_EQ(plus.t2.re, minus.t2.re);
        EXPECT_EQ(plus.t2.im, minus.t2.im);
        EXPECT_EQ(plus.t3.re, -minus.t3.re);
        EXPECT_EQ(plus.t3.im, -minus.t3.im);
        EXPECT_GT(norm(plus.t3), 0.0f) << "oblique incidence couples the polarisations";
        const CylinderAmplitudes forward = cylinder_scattering_amplitudes(f, 0.1f, c.eps, c.alpha, 0.0f);
        EXPECT_EQ(forward.t3.re, 0.0f);
        EXPECT_EQ(forward.t3.im, 0.0f);
        // Only the magnitude of the loss enters.
        const CylinderAmplitudes flipped = cylinder_scattering_amplitudes(f, 0.1f, {c.eps.re, -c.eps.im}, c.alpha, c.phi);
        EXPECT_EQ(flipped.t1.re, plus.t1.re);
        EXPECT_EQ(flipped.t2.im, plus.t2.im);
    }
}

TEST(CylinderSeries, DegenerateInputs) {
    const float f = frequency_for_ka(5.0);
    // Propagation along the axis, and a cylinder of zero radius: no scattering.
    for (const CylinderAmplitudes& t : {cylinder_scattering_amplitudes(f, 0.1f, {4.0f, 1.0f}, 1.5707963f, 0.5f),
                                        cylinder_scattering_amplitudes(f, 0.0f, {4.0f, 1.0f}, 0.3f, 0.5f)}) {
        EXPECT_EQ(norm(t.t1) + norm(t.t2) + norm(t.t3), 0.0f);
    }
    // A thin cylinder at low frequency: the high orders of Y_n overflow any float and are
    // dropped as negligible, so the amplitudes stay finite and small.
    const CylinderAmplitudes thin = cylinder_scattering_amplitudes(1e8f, 1e-3f, {20.0f, 5.0f}, 0.4f, 1.0f);
    EXPECT_TRUE(std::isfinite(thin.t1.re) && std::isfinite(thin.t2.im) && std::isfinite(thin.t3.re));
    EXPECT_LT(norm(thin.t1), 1e-6f);
    // Beyond the supported Bessel argument the series has no answer: NaN, after no work.
    const CylinderAmplitudes huge = cylinder_scattering_amplitudes(1e14f, 1.0f, {20.0f, 5.0f}, 0.4f, 1.0f);
    EXPECT_TRUE(std::isnan(huge.t1.re) && std::isnan(huge.t3.im));
    // NaN in any input reaches every amplitude.
    const float nan = NAN;
    for (const CylinderAmplitudes& t : {cylinder_scattering_amplitudes(nan, 0.1f, {4.0f, 1.0f}, 0.3f, 0.5f),
                                        cylinder_scattering_amplitudes(f, 0.1f, {nan, 1.0f}, 0.3f, 0.5f),
                                        cylinder_scattering_amplitudes(f, 0.1f, {4.0f, 1.0f}, nan, 0.5f),
                                        cylinder_scattering_amplitudes(f, 0.1f, {4.0f, 1.0f}, 0.3f, nan)}) {
        EXPECT_TRUE(std::isnan(t.t1.re) && std::isnan(t.t2.re) && std::isnan(t.t3.im));
    }
}

float3 direction(float theta, float phi) {
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

TEST(TrunkBounce, VerticalAxisLeavesTheCylinderFrame) {
    // With a vertical axis the cylinder's polarisation frame is the global one, so the
    // projection hands the cylinder amplitudes through: S_VV = T1 and S_HH = T2.
    const float frequency = 5.4e9f;
    const cfloat wood = wood_permittivity(frequency, 0.6f, 293.0f);
    for (float axis_xy : {0.0f, 0.3f}) {  // a_z = 1 makes the axis vertical whatever a_x, a_y
        const TrunkParameters trunk{0.15f, 8.0f, 0.6f, 293.0f, axis_xy, -axis_xy, 1.0f};
        const float3 to_trunk = direction(2.3f, 0.4f);
        const float3 to_ground = direction(2.6f, -1.9f);
        const TrunkBounce bounce = trunk_bounce(frequency, trunk, wood, to_trunk, to_ground);
        ASSERT_TRUE(bounce.scatters);
        const float alpha_i = std::fabs(kHalfPi - std::acos(-std::cos(2.3f)));
        float phi = std::acos(std::cos(0.4f + dorv::kPi - (-1.9f)));
        if (std::sin(-1.9f - 0.4f - dorv::kPi) < 0.0f)
            phi = -phi;
        const CylinderAmplitudes t = cylinder_scattering_amplitudes(frequency, 0.15f, wood, alpha_i, phi);
        const float scale = std::sqrt(norm(t.t1) + norm(t.t2));
        EXPECT_NEAR(bounce.s_vv.re, t.t1.re, 2e-6f * scale);
        EXPECT_NEAR(bounce.s_vv.im, t.t1.im, 2e-6f * scale);
        EXPECT_NEAR(bounce.s_hh.re, t.t2.re, 2e-6f * scale);
        EXPECT_NEAR(bounce.s_hh.im, t.t2.im, 2e-6f * scale);
    }
}

TEST(TrunkBounce, FiniteLengthFactorFollowsItsPhaseSmoothly) {
    // A 12 m trunk at 9.6 GHz: chi = k L s / 2 runs from 0 past 500 rad as s = sin alpha_i +
    // sin alpha_s grows. F follows the double-precision formula throughout, with no step where
    // |s| crosses 0.01 and no float phase error at large chi.
    const float frequency = 9.6e9f, length = 12.0f;
    const double k = kTwoPiDouble * frequency / kSpeedOfLightDouble;
    auto reference = [&](double alpha_i, double alpha_s, double& envelope) {
        const double chi = 0.5 * k * length * (std::sin(alpha_i) + std::sin(alpha_s));
        envelope = std::cos(alpha_s) * length / (kPiDouble * std::cos(alpha_i)) / std::max(1.0, std::fabs(chi));
        return -(std::cos(alpha_s) * length) / (kPiDouble * std::cos(alpha_i)) * (chi == 0.0 ? 1.0 : std::sin(chi) / chi);
    };
    const double sums[] = {0.0, 1e-9, 1e-5, 0.0099, 0.00999, 0.01, 0.0101, 0.05, 0.4, 0.41, 0.83};
    for (float alpha_i : {0.3f, 0.9f}) {
        for (double s : sums) {
            const float alpha_s = float(std::asin(s - std::sin(double(alpha_i))));
            double envelope = 0.0;
            const double expected = reference(alpha_i, alpha_s, envelope);
            EXPECT_NEAR(finite_length_factor(frequency, length, alpha_i, alpha_s), expected, 1e-5 * envelope)
                << "alpha_i=" << alpha_i << " s=" << s;
        }
    }
    // Through the trunk geometry: a vertical trunk, the wave arriving at theta_t from nadir
    // and leaving toward the ground at theta_g, gives s = cos theta_t - cos theta_g.
    const TrunkParameters trunk{0.15f, length, 0.6f, 293.0f, 0.0f, 0.0f, 1.0f};
    const cfloat wood = wood_permittivity(frequency, 0.6f, 293.0f);
    const double theta_t = 0.6;
    for (double s : {0.0099, 0.0101, 0.2}) {
        const double theta_g = std::acos(std::cos(theta_t) - s);
        const float3 to_trunk{float(std::sin(theta_t)), 0.0f, float(-std::cos(theta_t))};
        const float3 to_ground{float(-std::sin(theta_g) * 0.8), float(std::sin(theta_g) * 0.6), float(-std::cos(theta_g))};
        const TrunkBounce bounce = trunk_bounce(frequency, trunk, wood, to_trunk, to_ground);
        ASSERT_TRUE(bounce.scatters);
        double envelope = 0.0;
        const double expected = reference(kPiDouble / 2 - theta_t, theta_g - kPiDouble / 2, envelope);
        // The float geometry (angles from acosf of float directions) moves chi by up to some
        // 1e-4 rad; the old shortcut below |s| = 0.01 was off by 12 envelopes.
        EXPECT_NEAR(bounce.finite_length_factor, expected, 1e-3 * envelope) << "s=" << s;
    }
}

} // namespace
