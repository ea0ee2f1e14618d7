/*
 * Array evaluators for the soil and trunk microwave models. Each one first runs the frequency,
 * parameter and cosine checks, so a refusal throws before any output row is written. It then
 * computes the per-call quantities once: the parameter struct, the soil or wood permittivity, and
 * the effective temperature. A loop follows that hands each cosine or direction triple to a
 * per-row model function and copies its fields into the row-major output in index order.
 */
#include "microwave/evaluators.h"

#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "microwave/vegetation_checks.h"

namespace dorv::microwave {
namespace {

// Row i of an N×3 array starts at element 3i; for example, i = 2 reads elements 6, 7 and 8.
float3 row_vector(const float* rows, std::int64_t i) { return {rows[3 * i], rows[3 * i + 1], rows[3 * i + 2]}; }

} // namespace

void evaluate_soil(float frequency, const float* soil_parameters, const float* cosines, std::int64_t count,
                   bool active, float* rows) {
    check_model_frequency(frequency);
    // The active flag is passed both as the check's model permission and to
    // select_dielectric_model, so the dielectric model that the check admitted is the one actually
    // used.
    check_soil_parameters(soil_parameters, frequency, active);
    check_cosines(cosines, count);
    const SoilParameters soil = SoilParameters::from_array(soil_parameters);
    // Computed once and shared by the permittivity and by every emission row.
    const float t_eff = effective_soil_temperature(soil);
    // The passive evaluator never uses the Hallikainen model; the active one does.
    const cfloat eps = soil_permittivity(select_dielectric_model(soil.model_id, active), frequency, soil, t_eff);
    for (std::int64_t i = 0; i < count; ++i) {
        float* row = rows + 4 * i;
        if (active) {
            const BackscatterRow r = soil_backscatter_row(frequency, eps, soil, cosines[i]);
            row[0] = r.hh, row[1] = r.hv, row[2] = r.vh, row[3] = r.vv;
        } else {
            const SoilEmissionRow r = soil_emission_row(eps, soil, t_eff, cosines[i]);
            row[0] = r.tb_h, row[1] = r.tb_v, row[2] = r.r_h, row[3] = r.r_v;
        }
    }
}

void evaluate_soil_reflectivity(float frequency, const float* soil_parameters, const float* cosines,
                                std::int64_t count, bool allow_hallikainen, float* rows) {
    check_model_frequency(frequency);
    // allow_hallikainen plays the same double role as the active flag in evaluate_soil.
    check_soil_parameters(soil_parameters, frequency, allow_hallikainen);
    check_cosines(cosines, count);
    const SoilParameters soil = SoilParameters::from_array(soil_parameters);
    // Unlike evaluate_soil, the permittivity here uses the surface temperature rather than the
    // effective temperature.
    const cfloat eps = soil_permittivity(select_dielectric_model(soil.model_id, allow_hallikainen), frequency, soil,
                                         soil.surface_temperature);
    for (std::int64_t i = 0; i < count; ++i) {
        const Reflectivity r = smooth_soil_row(eps, cosines[i]);
        rows[2 * i] = r.h;
        rows[2 * i + 1] = r.v;
    }
}

void evaluate_trunk(float frequency, const float* trunk_parameters, const float* cosines, std::int64_t count,
                    float* rows) {
    check_model_frequency(frequency);
    check_trunk_parameters(trunk_parameters, frequency, TrunkUse::WoodSurface);
    check_cosines(cosines, count);
    const TrunkParameters trunk = TrunkParameters::from_array(trunk_parameters);
    const cfloat wood = wood_permittivity(frequency, trunk.moisture, trunk.temperature);
    for (std::int64_t i = 0; i < count; ++i) {
        const TrunkEmissionRow r = trunk_emission_row(wood, trunk.temperature, cosines[i]);
        float* row = rows + 4 * i;
        row[0] = r.tb_h, row[1] = r.tb_v, row[2] = r.gamma_h, row[3] = r.gamma_v;
    }
}

void evaluate_trunk_ground(float frequency, const float* soil_parameters, const float* trunk_parameters,
                           const float* directions_to_trunk, const float* directions_to_ground,
                           const float* ground_normals, std::int64_t count, float* rows) {
    check_model_frequency(frequency);
    // Always checked and modelled with the Hallikainen model admitted, matching the true passed to
    // select_dielectric_model below.
    check_soil_parameters(soil_parameters, frequency, true);
    check_trunk_parameters(trunk_parameters, frequency, TrunkUse::Bounce);
    const SoilParameters soil = SoilParameters::from_array(soil_parameters);
    const TrunkParameters trunk = TrunkParameters::from_array(trunk_parameters);
    const cfloat soil_eps =
        soil_permittivity(select_dielectric_model(soil.model_id, true), frequency, soil, soil.surface_temperature);
    const cfloat wood = wood_permittivity(frequency, trunk.moisture, trunk.temperature);
    // The direction arrays are not range-checked here; row i combines row i of each of the three
    // arrays.
    for (std::int64_t i = 0; i < count; ++i) {
        const TrunkGroundRow r =
            trunk_ground_row(frequency, soil_eps, soil.rms_height, trunk, wood, row_vector(directions_to_trunk, i),
                             row_vector(directions_to_ground, i), row_vector(ground_normals, i));
        rows[2 * i] = r.hh;
        rows[2 * i + 1] = r.vv;
    }
}

} // namespace dorv::microwave
