#pragma once
// Physical and angular constants shared by the soil, trunk and cylinder models, at the
// values the models are defined with.
#include "common/vec_math.h"

namespace dorv::microwave {

constexpr float kSpeedOfLight = 2.998e8f;          // m/s
constexpr float kVacuumPermittivity = 8.854e-12f;  // F/m
constexpr float kKelvinToCelsius = 273.15f;
// High-frequency limit of the permittivity of bound and free water.
constexpr float kWaterHighFrequencyPermittivity = 4.9f;

// One ulp below the float nearest pi/2: the local angles of the trunk geometry are
// defined with this value.
constexpr float kHalfPi = 1.5707963f;
constexpr float kEightPi = 8.0f * kPi;

// The cylinder series and its Bessel tables run in double precision.
constexpr double kSpeedOfLightDouble = 2.998e8;
constexpr double kPiDouble = 3.141592653589793;
constexpr double kTwoPiDouble = 6.283185307179586;

} // namespace dorv::microwave
