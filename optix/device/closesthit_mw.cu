// Closest-hit program of the microwave pipelines: the surface the pixel's ray met, with the
// geometric normal facing the ray and the mesh's optical material id.
#include "common/hit_normals.h"
#include "optix/device/microwave_device.h"
#include "optix/launch_records.h"

DORV_LAUNCH_PARAMS(dorv::MwLaunchParams)

DORV_PROGRAM(__closesthit__mw_radiance) {
    dorv::MwHitRecord& hit = dorv::mw::device::current_hit();
    const dorv::HitGroupData& mesh = dorv::device::sbt_data<dorv::HitGroupData>();
    if (mesh.vertices == nullptr || mesh.indices == nullptr)
        return; // stays a miss
    const unsigned int primitive = optixGetPrimitiveIndex();
    const float3 origin = optixGetWorldRayOrigin();
    const float3 direction = optixGetWorldRayDirection();
    const float t = optixGetRayTmax();
    const int3 tri = mesh.indices[primitive];
    const float3 v0 = mesh.vertices[tri.x], v1 = mesh.vertices[tri.y], v2 = mesh.vertices[tri.z];
    float object_to_world[12];
    optixGetObjectToWorldTransformMatrix(object_to_world);
    const float3 geometric = dorv::optics::face_normal_to_world(object_to_world, dorv::cross(v1 - v0, v2 - v0));
    const dorv::optics::HitNormals normals = dorv::optics::orient_hit_normals(direction, geometric, nullptr);

    hit.t = t;
    hit.position = float3{origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z};
    hit.normal = normals.geometric;
    hit.material_id = mesh.material_id;
    hit.primitive = primitive;
    hit.instance = static_cast<std::int32_t>(optixGetInstanceId());
    hit.back_face = normals.back_face ? 1 : 0;
    hit.hit = 1;
}
