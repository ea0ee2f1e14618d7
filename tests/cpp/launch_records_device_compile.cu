// Compiled by nvcc only, never run: the launch records must keep the same layout in device
// code as on the host, so the header's static_asserts are checked by nvcc here as well.
#include "optix/launch_records.h"

__global__ void launch_records_device_compile(const dorv::LaunchParams* params, float* out) {
    const dorv::SceneData& scene = params->scene;
    out[threadIdx.x] = scene.materials[0].scalar_params[0] + scene.turbid_media[0].g_function[45] +
                       float(params->tvl_n_bands) + scene.bbox_max.z;
}
