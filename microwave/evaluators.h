#pragma once
// The four microwave evaluators over arrays of rows. Callers have checked the shapes: the
// parameter vectors hold at least 12 (soil) or 7 (trunk) values, and every direction array
// holds count rows of (x, y, z). Rows are written in order into row-major outputs. Before any
// row, each throws std::invalid_argument for a frequency that is not positive and finite or lies
// outside the models' band of 1 MHz to 300 GHz (the same text from every evaluator), a soil
// vector out of its ranges or out of its dielectric model's reach (soil_parameters_refusal in
// vegetation_checks.h), a trunk vector out of its ranges or, for the trunk-ground bounce, thicker
// than the cylinder series reaches (trunk_parameters_refusal), or a cosine beyond [-1, 1].
#include <cstdint>

namespace dorv::microwave {

// count rows of (T_B,H, T_B,V, R_H, R_V) when passive, (HH, HV, VH, VV) when active.
void evaluate_soil(float frequency, const float* soil_parameters, const float* cosines, std::int64_t count,
                   bool active, float* rows);

// count rows of (Gamma_H, Gamma_V); allow_hallikainen admits dielectric model id 2.
void evaluate_soil_reflectivity(float frequency, const float* soil_parameters, const float* cosines,
                                std::int64_t count, bool allow_hallikainen, float* rows);

// count rows of (T_B,H, T_B,V, Gamma_H, Gamma_V) of the trunk surface.
void evaluate_trunk(float frequency, const float* trunk_parameters, const float* cosines, std::int64_t count,
                    float* rows);

// count rows of (sigma_HH, sigma_VV) of the trunk-ground double bounce.
void evaluate_trunk_ground(float frequency, const float* soil_parameters, const float* trunk_parameters,
                           const float* directions_to_trunk, const float* directions_to_ground,
                           const float* ground_normals, std::int64_t count, float* rows);

} // namespace dorv::microwave
