#pragma once
// The caller's description of the microwave materials, and how the OptiX microwave runs check it
// and pack it into device records. Host only.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "optix/microwave_records.h"

namespace dorv::mw {

// One microwave material as the caller gives it. Empty tables and zero dimensions: no table.
struct MwMaterialParams {
    std::int32_t kind = 0; // 1 soil, 2 vegetation, 3 trunk
    std::array<float, 16> params{};
    std::vector<float> mueller_lut; // 16 floats per entry, n_cti x n_cts x n_dphi entries
    std::vector<float> cdf_cts;     // n_cti x n_cts
    std::vector<float> cdf_dphi;    // n_cti x n_cts x n_dphi
    std::array<std::int32_t, 3> lut_dims{}; // n_cti, n_cts, n_dphi
    std::vector<float> specular_mueller; // 16 floats per entry, trunks
    std::int32_t n_specular = 0;
};

// Soil parameters 10 and 11 when the caller has none (not above 0).
inline constexpr float kDefaultRmsHeight = 0.008f;
inline constexpr float kDefaultSoilParam11 = 0.04f;

// Entries of a material's Mueller table (n_cti x n_cts x n_dphi, 64-bit).
std::uint64_t mueller_entries(const MwMaterialParams& m);

// Whether the run uploads a Mueller table (and its two cumulative tables) for this material.
bool has_mueller_table(const MwMaterialParams& m);
bool has_specular_table(const MwMaterialParams& m);

// Throws std::invalid_argument naming material `index` when a table's size does not match its
// stated dimensions, or a soil's vector is refused as the soil evaluators refuse it, for the
// dielectric model the run reads at `frequency` (passive or radar: see soil_parameters_refusal).
void check_material(const MwMaterialParams& m, std::size_t index, float frequency, bool active);

// The device record without its table pointers: kind, parameters, the soil tail with its
// defaults and truncated model id, the table dimensions when a table is uploaded.
MwMaterialData pack_material(const MwMaterialParams& m);

// Pixel i's generator as the host seeds it.
RNG seed_pixel_rng(std::uint64_t pixel);

} // namespace dorv::mw
