// The Bessel tables, the cylinder amplitudes and the trunk-ground row against scipy.special,
// run in an embedded interpreter that sees the build environment's site-packages.
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/complex.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "microwave/bessel.h"
#include "microwave/cylinder_scattering.h"
#include "microwave/trunk_models.h"

namespace py = pybind11;
using namespace dorv::microwave;

namespace {

py::module_ scipy_special() {
    static py::scoped_interpreter interpreter;
    static const bool site_packages_on_path = [] {
        py::module_::import("sys").attr("path").attr("insert")(0, DORV_PYTHON_SITE_PACKAGES);
        return true;
    }();
    static_cast<void>(site_packages_on_path);
    return py::module_::import("scipy.special");
}

std::vector<double> reference(const char* function, int order, double re, double im = 0.0) {
    py::object value = scipy_special().attr(function)(order, py::module_::import("builtins").attr("complex")(re, im));
    py::object complex_value = py::module_::import("builtins").attr("complex")(value);
    return {complex_value.attr("real").cast<double>(), complex_value.attr("imag").cast<double>()};
}

// Real arguments on both sides of the old fixed start order's limit (about 70) up to 200.
const double kRealArguments[] = {0.5, 1.0, 2.5, 5.0, 7.75, 8.25, 12.0, 31.5, 32.5, 50.0, 69.5, 75.0, 100.0, 150.0, 199.5, 200.0};

TEST(BesselReference, RealJMatchesScipy) {
    for (double x : kRealArguments) {
        double j[kBesselOrders];
        bessel_j_table(x, j, kBesselOrders);
        for (int n = 0; n < kBesselOrders; ++n) {
            const double expected = reference("jv", n, x)[0];
            EXPECT_NEAR(j[n], expected, 1e-5 * std::fabs(expected)) << "J_" << n << "(" << x << ")";
        }
    }
}

TEST(BesselReference, RealYMatchesScipyRelativeToModulus) {
    for (double x : kRealArguments) {
        double y[kBesselOrders];
        bessel_y_table(x, y, kBesselOrders);
        for (int n = 0; n < kBesselOrders; ++n) {
            const double expected = reference("yv", n, x)[0];
            // Relative to sqrt(J^2 + Y^2), which has no zeros, so points near a zero of Y_n count.
            const double modulus = std::hypot(expected, reference("jv", n, x)[0]);
            EXPECT_NEAR(y[n], expected, 1e-5 * modulus) << "Y_" << n << "(" << x << ")";
        }
    }
}

TEST(BesselReference, ComplexJMatchesScaledScipy) {
    // Moduli up to 200 at phases from near the real axis to the imaginary axis and below it;
    // lossy wood gives phases of about 0.05 to 0.3 with |z| - Im z far beyond 35.
    const double moduli[] = {0.3, 3.0, 20.0, 45.0, 90.0, 150.0, 200.0};
    const double phases[] = {0.02, 0.15, 0.4, 0.785, 1.2, 1.5707963267948966, -0.3};
    for (double r : moduli) {
        for (double phase : phases) {
            const cdouble z{r * std::cos(phase), r * std::sin(phase)};
            cdouble j[kBesselOrders];
            bessel_j_table_scaled(z, j, kBesselOrders);
            for (int n = 0; n < kBesselOrders; ++n) {
                const std::vector<double> expected = reference("jve", n, z.re, z.im);
                const double size = std::hypot(expected[0], expected[1]);
                const double error = std::hypot(j[n].re - expected[0], j[n].im - expected[1]);
                EXPECT_LE(error, 1e-5 * size) << "J_" << n << "(" << z.re << " + " << z.im << "i)";
            }
        }
    }
}

TEST(BesselReference, LongTablesMatchScipyUpToTheSeriesBound) {
    // The tables the series reads at large arguments: every order up to the series bound plus
    // one, where J_n(xi) has fallen far below its size near the turning point.
    const py::module_ special = scipy_special();
    const py::module_ numpy = py::module_::import("numpy");
    for (double x : {24.0, 300.0, 1900.0}) {
        const int count = cylinder_series_order(x) + 2;
        const py::object orders = numpy.attr("arange")(count);
        std::vector<double> j(count), y(count);
        bessel_j_table(x, j.data(), count);
        bessel_y_table(x, y.data(), count);
        const auto j_expected = special.attr("jv")(orders, x).cast<std::vector<double>>();
        const auto y_expected = special.attr("yv")(orders, x).cast<std::vector<double>>();
        // Lossy wood: eta = xi sqrt(eps), about 4.5 + 0.66i times xi for eps = 20 + 6i.
        const std::complex<double> eta = x * std::sqrt(std::complex<double>(20.0, 6.0));
        std::vector<cdouble> je(count);
        bessel_j_table_scaled({eta.real(), eta.imag()}, je.data(), count);
        const auto je_expected = special.attr("jve")(orders, eta).cast<std::vector<std::complex<double>>>();
        for (int n = 0; n < count; ++n) {
            const double modulus = std::hypot(j_expected[n], y_expected[n]);
            EXPECT_NEAR(j[n], j_expected[n], 1e-5 * std::fabs(j_expected[n]))
                << "J_" << n << "(" << x << ")";
            EXPECT_NEAR(y[n], y_expected[n], 1e-5 * modulus) << "Y_" << n << "(" << x << ")";
            EXPECT_LE(std::abs(std::complex<double>(je[n].re, je[n].im) - je_expected[n]), 1e-5 * std::abs(je_expected[n]))
                << "J_" << n << "(eta) at xi=" << x;
        }
    }
}

// The series of the cylinder, summed in Python from scipy's Bessel functions in double
// precision, far past any order that still contributes: the last ten orders summed must be
// below 1e-15 of the result. Orders whose Y_n(xi) exceeds 1e100 carry terms below 1e-100.
const char* kReferenceCylinder = R"(
import numpy as np
from scipy.special import jv, yv, jve

def cylinder(frequency, radius, eps_re, eps_im, alpha, phi):
    ka = 2 * np.pi * frequency / 2.998e8 * radius
    xi = ka * np.cos(alpha)
    eps = complex(eps_re, abs(eps_im))
    z = eps - np.sin(alpha) ** 2
    root = np.sqrt(z)
    eta = ka * root
    mu, nu = eps / root, 1 / root
    kappa = np.sin(alpha) / ka * (1 / z - 1 / np.cos(alpha) ** 2)
    top = int(xi + 10 * xi ** (1 / 3) + 40)
    m = np.arange(top + 1)
    n = np.arange(top + 2)
    j, y, je = jv(n, xi), yv(n, xi), jve(n, eta)
    with np.errstate(all="ignore"):
        h, dj, dy = j[:-1] + 1j * y[:-1], m / xi * j[:-1] - j[1:], m / xi * y[:-1] - y[1:]
        dh, dje = dj + 1j * dy, m / eta * je[:-1] - je[1:]
        jm, jem = j[:-1], je[:-1]
        w = nu * h * dje - dh * jem / np.cos(alpha)
        v = mu * h * dje - dh * jem / np.cos(alpha)
        d, c = m * kappa * h * jem, m * kappa * jm * jem
        a = mu * jm * dje - dj * jem / np.cos(alpha)
        b = nu * jm * dje - dj * jem / np.cos(alpha)
        delta = w * v - d * d
        t1, t2 = (d * c - w * a) / delta, (d * c - v * b) / delta
        t3 = 1j * 2 / (np.pi * xi) * m * kappa * jem ** 2 / (delta * np.cos(alpha))
    weight = np.where(m == 0, 1.0, 2.0 * (-1.0) ** m)
    terms = np.array([weight * np.cos(m * phi) * t1, weight * np.cos(m * phi) * t2,
                      1j * weight * np.sin(m * phi) * t3])
    terms[:, (np.abs(y[:-1]) > 1e100) | (np.abs(y[1:]) > 1e100)] = 0
    terms[2, 0] = 0
    assert np.all(np.isfinite(terms)), (frequency, radius, alpha)
    T = terms.sum(axis=1)
    tail = np.abs(terms[:, -10:]).sum()
    assert tail < 1e-15 * np.abs(T).sum(), (frequency, radius, alpha, tail)
    return [complex(t) for t in T]
)";

// Frequency that gives the wanted ka for a radius.
float frequency_for(double ka, double radius) { return float(ka * kSpeedOfLightDouble / (kTwoPiDouble * radius)); }

TEST(CylinderReference, AmplitudesMatchConvergedScipySeries) {
    scipy_special();
    py::dict scope;
    py::exec(kReferenceCylinder, scope, scope);
    struct Case {
        float frequency, radius, eps_re, eps_im, alpha, phi;
    };
    // L band to X band, 5 cm to 0.3 m, from dry to wet wood; C band with a 0.2 m trunk is
    // where a power-series normalisation of J_n(eta) fails completely. Then ka from 24 to 300
    // (xi = ka cos alpha from 17 to 300), where a series cut at order 30 is off by 1e-4 to
    // over 100 %, at normal and oblique incidence and with lossless, lossy and wet wood.
    const Case cases[] = {
        {1.4e9f, 0.05f, 5.0f, 1.0f, 0.3f, 2.0f},    {1.4e9f, 0.3f, 20.0f, 6.0f, 0.7f, -1.0f},
        {5.4e9f, 0.2f, 20.0f, 6.0f, 0.5f, 2.5f},    {5.4e9f, 0.2f, 12.0f, 3.0f, 1.2f, 0.4f},
        {9.6e9f, 0.3f, 25.0f, 8.0f, 0.2f, 3.0f},    {9.6e9f, 0.1f, 1.5f, 0.0f, 0.0f, 1.0f},
        {frequency_for(24.0, 0.21), 0.21f, 20.0f, 6.0f, 0.0f, 2.0f},
        {frequency_for(24.0, 0.21), 0.21f, 20.0f, 6.0f, 0.75f, 0.3f},
        {frequency_for(30.0, 0.15), 0.15f, 20.0f, 6.0f, 0.1f, 3.1f},
        {frequency_for(60.0, 0.3), 0.3f, 12.0f, 3.0f, 0.9f, -2.2f},
        {frequency_for(100.0, 0.25), 0.25f, 20.0f, 6.0f, 0.3f, 1.2f},
        {frequency_for(100.0, 0.25), 0.25f, 4.0f, 0.0f, 0.5f, 2.8f},
        {frequency_for(200.0, 0.5), 0.5f, 8.0f, 2.0f, 0.0f, 0.5f},
        {frequency_for(300.0, 0.6), 0.6f, 20.0f, 6.0f, 0.4f, 2.6f},
        {frequency_for(300.0, 0.6), 0.6f, 3.0f, 0.2f, 1.0f, -0.8f},
        {frequency_for(300.0, 0.6), 0.6f, 30.0f, 12.0f, 0.0f, 3.14159f},
    };
    for (const Case& c : cases) {
        const CylinderAmplitudes t =
            cylinder_scattering_amplitudes(c.frequency, c.radius, {c.eps_re, c.eps_im}, c.alpha, c.phi);
        const auto expected =
            scope["cylinder"](c.frequency, c.radius, c.eps_re, c.eps_im, c.alpha, c.phi).cast<std::vector<py::object>>();
        const cfloat got[3] = {t.t1, t.t2, t.t3};
        double scale = 0.0;
        for (const py::object& e : expected)
            scale += std::hypot(e.attr("real").cast<double>(), e.attr("imag").cast<double>());
        for (int k = 0; k < 3; ++k) {
            const double error = std::hypot(got[k].re - expected[k].attr("real").cast<double>(),
                                            got[k].im - expected[k].attr("imag").cast<double>());
            EXPECT_LE(error, 1e-6 * scale) << "T" << k + 1 << " at f=" << c.frequency << " a=" << c.radius
                                           << " alpha=" << c.alpha;
        }
    }
}

TEST(TrunkGroundReference, SpecularConeRowMatchesCylinderSeries) {
    // A vertical trunk seen on its cone of specular directions (the wave leaves at the polar
    // angle it came in at): sinc = 1 and F = -L/pi, and the projection hands T1 and T2
    // through, so sigma = 8 pi F^2 |T|^2 Gamma e_c / (4 a^2 cos_g + 2 a L sin_g). A short
    // trunk at a steep angle keeps both terms of the area of the same size.
    scipy_special();
    py::dict scope;
    py::exec(kReferenceCylinder, scope, scope);
    const float frequency = 1.4e9f, radius = 0.15f, length = 1.0f, rms_height = 0.01f;
    const double theta = 0.35;  // from nadir
    const cfloat wood{12.0f, 3.0f};
    const double soil_eps = 15.0;
    const TrunkParameters trunk{radius, length, 0.6f, 293.0f, 0.0f, 0.0f, 1.0f};
    const float3 to_trunk{0.0f, float(std::sin(theta)), float(-std::cos(theta))};
    const double c = std::cos(theta), s = std::sin(theta);
    const std::complex<double> w = std::sqrt(std::complex<double>(soil_eps - s * s));
    const double gamma_h = std::norm((c - w) / (c + w));
    const double gamma_v = std::norm((soil_eps * c - w) / (soil_eps * c + w));
    const double k = kTwoPiDouble * frequency / kSpeedOfLightDouble;
    const double coherent = std::exp(-std::pow(2.0 * k * rms_height * c, 2));
    const double f = -length / kPiDouble;
    const double area = 4.0 * radius * radius * c + 2.0 * radius * length * s;
    // Scattered back across the trunk (phi = 0) and onward past it (phi = pi).
    struct Case {
        float3 to_ground;
        double phi;
    };
    const Case cases[] = {{{0.0f, -to_trunk.y, to_trunk.z}, 0.0}, {to_trunk, kPiDouble}};
    for (const Case& geometry : cases) {
        const TrunkGroundRow row = trunk_ground_row(frequency, {float(soil_eps), 0.0f}, rms_height, trunk, wood,
                                                    to_trunk, geometry.to_ground, {0.0f, 0.0f, 1.0f});
        const auto t = scope["cylinder"](frequency, radius, wood.re, wood.im, kPiDouble / 2 - theta, geometry.phi)
                           .cast<std::vector<std::complex<double>>>();
        const double sigma_hh = 8.0 * kPiDouble * f * f * std::norm(t[1]) * gamma_h * coherent / area;
        const double sigma_vv = 8.0 * kPiDouble * f * f * std::norm(t[0]) * gamma_v * coherent / area;
        EXPECT_NEAR(row.hh, sigma_hh, 1e-4 * sigma_hh) << "phi=" << geometry.phi;
        EXPECT_NEAR(row.vv, sigma_vv, 1e-4 * sigma_vv) << "phi=" << geometry.phi;
    }
}

} // namespace
