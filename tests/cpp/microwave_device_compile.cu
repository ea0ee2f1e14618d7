// Compiled, never run: keeps the shared microwave models compilable as CUDA device code.
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"

using namespace dorv::microwave;

__global__ void microwave_models_on_device(const float* soil_values, const float* trunk_values, float* out) {
    const SoilParameters soil = SoilParameters::from_array(soil_values);
    const TrunkParameters trunk = TrunkParameters::from_array(trunk_values);
    const cfloat eps = soil_permittivity(select_dielectric_model(soil.model_id, true), 1e9f, soil,
                                         effective_soil_temperature(soil));
    const BackscatterRow backscatter = soil_backscatter_row(1e9f, eps, soil, 0.5f);
    const SoilEmissionRow emission = soil_emission_row(eps, soil, 290.0f, 0.5f);
    const Reflectivity smooth = smooth_soil_row(eps, 0.5f);
    const cfloat wood = wood_permittivity(1e9f, trunk.moisture, trunk.temperature);
    const TrunkEmissionRow trunk_row = trunk_emission_row(wood, trunk.temperature, 0.5f);
    const TrunkGroundRow bounce = trunk_ground_row(1e9f, eps, soil.rms_height, trunk, wood, {0.0f, 0.6f, -0.8f},
                                                   {0.0f, -0.6f, -0.8f}, {0.0f, 0.0f, 1.0f});
    out[0] = backscatter.vv + emission.tb_h + smooth.h + trunk_row.tb_v + bounce.hh;
}
