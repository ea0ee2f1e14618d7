// Closest-hit programs of the main pipeline: the surface record of a radiance ray and the
// occlusion flag of a shadow ray (conventions in surface_hit.h).
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

namespace {

using dorv::HitGroupData;
using dorv::SceneData;
using dorv::device::SurfaceHit;

// Scene-wide id of the hit triangle: the instance's first primitive plus the triangle's
// index, when the scene was built with its per-primitive offsets; else -1.
DORV_DEVICE std::int32_t global_primitive_id(const SceneData& scene, unsigned int instance, unsigned int primitive) {
    if (scene.instance_prim_offsets == nullptr || instance >= static_cast<unsigned int>(scene.lookup_num_instances))
        return -1;
    const std::int64_t id = std::int64_t(scene.instance_prim_offsets[instance]) + primitive;
    return id < scene.n_primitives ? static_cast<std::int32_t>(id) : -1;
}

// False when the triangle lies outside its mesh's records as the lookup tables give them
// (the structure is built from them, so only a stale table could say so).
DORV_DEVICE bool triangle_in_mesh(const SceneData& scene, unsigned int instance, unsigned int primitive) {
    if (scene.instance_mesh_ids == nullptr || scene.mesh_tri_counts == nullptr ||
        instance >= static_cast<unsigned int>(scene.lookup_num_instances))
        return true;
    const std::int32_t mesh = scene.instance_mesh_ids[instance];
    return mesh >= 0 && mesh < scene.num_meshes && primitive < static_cast<unsigned int>(scene.mesh_tri_counts[mesh]);
}

} // namespace

DORV_PROGRAM(__closesthit__radiance) {
    SurfaceHit& hit = dorv::device::current_surface_hit();
    const HitGroupData& mesh = dorv::device::sbt_data<HitGroupData>();
    const SceneData& scene = launch_params().scene;
    const unsigned int primitive = optixGetPrimitiveIndex();
    const unsigned int instance = optixGetInstanceIndex();
    if (mesh.vertices == nullptr || mesh.indices == nullptr || !triangle_in_mesh(scene, instance, primitive))
        return; // stays a miss

    const float3 origin = optixGetWorldRayOrigin();
    const float3 direction = optixGetWorldRayDirection();
    const float t = optixGetRayTmax();
    const float2 bary = optixGetTriangleBarycentrics();
    const int3 tri = mesh.indices[primitive];
    const float3 v0 = mesh.vertices[tri.x], v1 = mesh.vertices[tri.y], v2 = mesh.vertices[tri.z];

    float object_to_world[12];
    optixGetObjectToWorldTransformMatrix(object_to_world);
    const float3 geometric = dorv::optics::face_normal_to_world(object_to_world, dorv::cross(v1 - v0, v2 - v0));
    float3 shading;
    if (mesh.normals != nullptr)
        shading = dorv::optics::face_normal_to_world(object_to_world, dorv::optics::interpolate_normal(
            mesh.normals[tri.x], mesh.normals[tri.y], mesh.normals[tri.z], bary.x, bary.y));
    const dorv::optics::HitNormals normals =
        dorv::optics::orient_hit_normals(direction, geometric, mesh.normals != nullptr ? &shading : nullptr);

    hit.t = t;
    hit.position = float3{origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z};
    hit.geometric_normal = normals.geometric;
    hit.normal = normals.shading;
    hit.material_id = mesh.material_id;
    hit.instance_id = static_cast<std::int32_t>(optixGetInstanceId());
    hit.instance_index = static_cast<std::int32_t>(instance);
    hit.primitive_id = static_cast<std::int32_t>(primitive);
    hit.global_primitive_id = global_primitive_id(scene, instance, primitive);
    hit.u = bary.x;
    hit.v = bary.y;
    hit.back_face = normals.back_face ? 1 : 0;
    hit.hit = 1;
}

DORV_PROGRAM(__closesthit__shadow) { optixSetPayload_0(1u); }
