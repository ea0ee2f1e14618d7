// Compiled by nvcc only, never run: proves that the shared optics headers build as device
// code, so the CUDA programs can call the same functions as the CPU tracers.
#include "common/optics.h"

namespace {

struct NeverOccluded {
    __device__ bool operator()(float3, float3, float, float) const { return false; }
};

} // namespace

__global__ void optics_device_compile(const float* params, const dorv::MaterialData* material,
                                      float* out) {
    using namespace dorv::optics;
    Pcg32 rng = pcg32_seed(threadIdx.x, 1);
    const float u[3] = {pcg32_next_float(rng), pcg32_next_float(rng), pcg32_next_float(rng)};
    float3 wi;
    float pdf;
    sample_bsdf(*material, u, wi, pdf);
    const ShadingFrame frame = local_frame(float3{0.0f, 0.0f, 1.0f});
    const float3 wo = to_local(frame, float3{0.0f, 0.6f, 0.8f});
    const float3 origin = offset_ray_origin(to_world(frame, wi), frame.n);
    const bool shadowed =
        sun_occluded_periodic(NeverOccluded{}, PeriodicTile{2, 10.0f, 10.0f}, origin, wo);
    const float3 start = terrain_following_origin(origin, -wo, 5.0f);
    out[threadIdx.x] = eval_bsdf(material->type, material->spectral_offset, 0, wo, wi, params, 1,
                                 false, false) +
                       eval_hw_sky(params, 0, wo, 0, float3{0.0f, 0.0f, 1.0f}) +
                       eval_directional_sky(params, 0, wo, 0) + (shadowed ? 1.0f : 0.0f) +
                       float(material_row_count(material->type)) + start.z;
}
