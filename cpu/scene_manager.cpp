#include "cpu/scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/hit_normals.h"
#include "common/vec_math.h"
#include "cpu/embree_device.h"
#include "cpu/embree_rays.h"

namespace dorv::embree {
namespace {

// Normals do not follow the linear part M of a transform but its inverse transpose; under a
// non-uniform scale M would tilt them and could even flip which side of a triangle a ray sees.
// The face-side rule of every backend (face_normal_matrix) also decides which of the two is
// the front.
void normal_matrix_of(const float* m, float* n) { optics::face_normal_matrix<double>(m, n); }

// Embree takes the row-major 3x4 transform as a column-major 4x4.
void column_major_4x4(const float* m, float* out) {
    const float columns[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
    std::memcpy(out, columns, sizeof(columns));
}

// Embree traces an instance by carrying each ray into the mesh's space with the inverse of
// the transform, which it computes in single precision, and aborts when that ray has a NaN
// or a component beyond about 1.8e18. An instance is traced only when, for every ray within
// kRayCoordinateLimit, that cannot happen:
// - the product of the column lengths of the linear part L (which bounds |det L|) stays
//   below 1e30, so that Embree's determinant and its reciprocal remain normal floats;
// - |det L| is at least 1e-5 of that product, so that Embree's determinant, which loses
//   a few float ulps of the product, is accurate to a few per cent;
// - with L^-1 computed here in double, L^-1 (o - t) and L^-1 d stay below 4e17 (a margin
//   of four) for every origin o and direction d within the limit, t being the translation.
bool instance_traceable(const float* m) {
    constexpr double kMaxColumnProduct = 1e30;
    constexpr double kMinDeterminantRatio = 1e-5;
    constexpr double kInstanceSpaceLimit = 4e17;
    const double c0[3] = {m[0], m[4], m[8]};
    const double c1[3] = {m[1], m[5], m[9]};
    const double c2[3] = {m[2], m[6], m[10]};
    auto cross = [](const double* a, const double* b, double* out) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    auto norm = [](const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
    // The rows of L^-1 are these cross products divided by det L.
    double rows[3][3];
    cross(c1, c2, rows[0]);
    cross(c2, c0, rows[1]);
    cross(c0, c1, rows[2]);
    const double det = c0[0] * rows[0][0] + c0[1] * rows[0][1] + c0[2] * rows[0][2];
    const double column_product = norm(c0) * norm(c1) * norm(c2);
    // Every test is written so that NaN fails it.
    if (!(column_product <= kMaxColumnProduct && std::fabs(det) >= kMinDeterminantRatio * column_product &&
          det != 0.0))
        return false;
    double row_sum = 0.0; // the infinity norm of L^-1 is the largest absolute row sum over |det|
    for (const auto& row : rows)
        row_sum = std::max(row_sum, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
    const double inverse_norm = row_sum / std::fabs(det);
    const double translation = std::max({std::fabs(double(m[3])), std::fabs(double(m[7])), std::fabs(double(m[11]))});
    return inverse_norm * (double(kRayCoordinateLimit) + translation) <= kInstanceSpaceLimit;
}

// What a hit on the instance reads, for EmbreeSceneManager::hit_record.
EmbreeSceneManager::HitInstance hit_instance_of(const backend::MeshGeometry& mesh,
                                                const backend::SceneInstance& instance,
                                                const EmbreeSceneManager::InstanceInfo& info) {
    EmbreeSceneManager::HitInstance hit;
    hit.triangles = mesh.triangles.data();
    hit.normals = mesh.normals.empty() ? nullptr : mesh.normals.data();
    hit.triangle_count = static_cast<std::uint32_t>(mesh.triangles.size());
    hit.material_id = info.material_id;
    hit.first_primitive = info.first_primitive;
    normal_matrix_of(instance.transform, hit.normal_matrix);
    return hit;
}

// A disabled geometry stays attached (ids unchanged) but no ray sees it.
void set_traceable(RTCGeometry geometry, bool traceable) {
    if (traceable)
        rtcEnableGeometry(geometry);
    else
        rtcDisableGeometry(geometry);
}

// Hands the mesh's own vertex and index arrays to Embree: no second copy of the geometry.
void share_mesh_buffers(RTCGeometry geometry, const backend::MeshGeometry& mesh) {
    if (mesh.vertices.capacity() <= mesh.vertices.size() || mesh.triangles.capacity() <= mesh.triangles.size())
        throw std::logic_error("Embree: mesh buffers lack the padding Embree reads past their end");
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, mesh.vertices.data(), 0,
                               sizeof(float3), mesh.vertices.size());
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, mesh.triangles.data(), 0,
                               sizeof(int3), mesh.triangles.size());
}

} // namespace

EmbreeSceneManager::EmbreeSceneManager() : SceneDescription(SceneBackend::Embree), device_(new_device()) {}

// The Embree scenes go first: their geometries point into the meshes' arrays.
EmbreeSceneManager::~EmbreeSceneManager() { discard_scenes_(); }

// ---------------------------------------------------------------------------------------
// Building

void EmbreeSceneManager::build() {
    const auto change = begin_change("build");
    build_unguarded_();
}

void EmbreeSceneManager::build_scene() {
    const auto change = begin_change("build_scene");
    build_scene_unguarded_();
}

void EmbreeSceneManager::build_reuse_gas() {
    const auto change = begin_change("build_reuse_gas");
    // Without Embree scenes (never built, or the last build failed) there is nothing to
    // reuse, and after a geometry change they place the old geometry: build them, so that a
    // built manager always traces the scene as it is.
    if (!top_scene_ || geometry_change() != GeometryChange::None) {
        build_unguarded_();
        return;
    }
    compute_aabb_();
    built_ = true;
}

void EmbreeSceneManager::build_unguarded_() {
    build_scene_unguarded_();
    compute_aabb_();
}

void EmbreeSceneManager::check_device_(const char* label) const {
    const RTCError code = rtcGetDeviceError(device_.get());
    if (code != RTC_ERROR_NONE)
        throw std::runtime_error(std::string("Embree: ") + label + " failed (" + error_name(code) + ")");
}

void EmbreeSceneManager::discard_scenes_() {
    built_ = false;
    instance_info_.clear();
    hit_instances_.clear();
    geometry_ids_.clear();
    top_scene_.reset();
    mesh_scenes_.clear();
}

void EmbreeSceneManager::build_scene_unguarded_() {
    // A build that fails part-way must leave an unbuilt manager, never freed or half-made
    // scenes marked usable.
    discard_scenes_();
    // Global primitive ids are int32: refuse a scene they cannot number before building it.
    (void)n_primitives();
    (void)rtcGetDeviceError(device_.get()); // start from a clear error state

    try {
        std::vector<SceneHandle> mesh_scenes;
        mesh_scenes.reserve(meshes().size());
        for (std::size_t m = 0; m < meshes().size(); ++m) {
            const backend::MeshGeometry& mesh = meshes()[m];
            SceneHandle scene(rtcNewScene(device_.get()));
            check_device_("rtcNewScene(mesh)");
            GeometryHandle geometry(rtcNewGeometry(device_.get(), RTC_GEOMETRY_TYPE_TRIANGLE));
            check_device_("rtcNewGeometry(triangle)");
            share_mesh_buffers(geometry.get(), mesh);
            check_device_("rtcSetSharedGeometryBuffer");
            rtcCommitGeometry(geometry.get());
            check_device_("rtcCommitGeometry(triangle)");
            rtcAttachGeometry(scene.get(), geometry.get());
            check_device_("rtcAttachGeometry(triangle)");
            rtcCommitScene(scene.get());
            check_device_("rtcCommitScene(mesh)");
            mesh_scenes.push_back(std::move(scene));
        }

        SceneHandle top_scene(rtcNewScene(device_.get()));
        check_device_("rtcNewScene(top)");
        std::vector<InstanceInfo> info;
        info.reserve(instances().size());
        std::vector<HitInstance> hit_instances;
        hit_instances.reserve(instances().size());
        std::vector<std::uint32_t> geometry_ids;
        geometry_ids.reserve(instances().size());
        std::int64_t first_primitive = 0;
        for (const backend::SceneInstance& instance : instances()) {
            const backend::MeshGeometry& mesh = meshes()[static_cast<std::size_t>(instance.mesh_id)];
            GeometryHandle geometry(rtcNewGeometry(device_.get(), RTC_GEOMETRY_TYPE_INSTANCE));
            check_device_("rtcNewGeometry(instance)");
            rtcSetGeometryInstancedScene(geometry.get(), mesh_scenes[static_cast<std::size_t>(instance.mesh_id)].get());
            float columns[16];
            column_major_4x4(instance.transform, columns);
            rtcSetGeometryTransform(geometry.get(), 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
            rtcCommitGeometry(geometry.get());
            check_device_("rtcCommitGeometry(instance)");
            geometry_ids.push_back(rtcAttachGeometry(top_scene.get(), geometry.get()));
            check_device_("rtcAttachGeometry(instance)");

            InstanceInfo entry;
            entry.mesh_id = instance.mesh_id;
            entry.material_id = mesh.material_id;
            entry.first_primitive = static_cast<std::int32_t>(first_primitive);
            entry.traceable = instance_traceable(instance.transform);
            if (!entry.traceable) {
                set_traceable(geometry.get(), false);
                check_device_("rtcDisableGeometry(instance)");
            }
            info.push_back(entry);
            hit_instances.push_back(hit_instance_of(mesh, instance, entry));
            first_primitive += static_cast<std::int64_t>(mesh.triangles.size());
        }
        rtcCommitScene(top_scene.get());
        check_device_("rtcCommitScene(top)");

        // Everything succeeded: only now does the manager take the new scenes.
        mesh_scenes_ = std::move(mesh_scenes);
        top_scene_ = std::move(top_scene);
        instance_info_ = std::move(info);
        hit_instances_ = std::move(hit_instances);
        geometry_ids_ = std::move(geometry_ids);
        geometry_placed();
        built_ = true;
    } catch (...) {
        discard_scenes_();
        throw;
    }
}

void EmbreeSceneManager::refit_ias() {
    const auto change = begin_change("refit_ias");
    if (!top_scene_)
        throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    // A refit moves the instances the scenes hold; one added since has no place in them.
    if (geometry_change() > GeometryChange::Moved)
        throw std::runtime_error(kRefitAfterAdd);
    built_ = false;
    try {
        (void)rtcGetDeviceError(device_.get());
        for (std::size_t i = 0; i < instance_info_.size(); ++i) {
            const backend::SceneInstance& instance = instances()[i];
            RTCGeometry geometry = rtcGetGeometry(top_scene_.get(), geometry_ids_[i]);
            if (geometry == nullptr)
                throw std::runtime_error("refit_ias: rtcGetGeometry returned null");
            float columns[16];
            column_major_4x4(instance.transform, columns);
            rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
            rtcCommitGeometry(geometry);
            check_device_("rtcCommitGeometry(instance)");
            InstanceInfo& entry = instance_info_[i];
            normal_matrix_of(instance.transform, hit_instances_[i].normal_matrix);
            const bool traceable = instance_traceable(instance.transform);
            if (traceable != entry.traceable) {
                set_traceable(geometry, traceable);
                check_device_(traceable ? "rtcEnableGeometry(instance)" : "rtcDisableGeometry(instance)");
                entry.traceable = traceable;
            }
        }
        rtcCommitScene(top_scene_.get());
        check_device_("rtcCommitScene(top)");
        // The box goes with the instances: photon runs enter the scene through its faces and
        // camera rays at its top, so a stale box would light the scene as it was.
        compute_aabb_();
    } catch (...) {
        discard_scenes_();
        throw;
    }
    geometry_placed();
    built_ = true;
}

// Only the geometry counts: materials, spectra and settings are read from the description by
// each run, so they never leave the Embree scenes stale. What changed is the description's
// geometry_change(), which says what brings the scenes up to date.
void EmbreeSceneManager::scene_changed(const SceneEdit& edit) {
    if (edit.change == SceneChange::Meshes || edit.change == SceneChange::Instances ||
        edit.change == SceneChange::Transform)
        built_ = false;
}

namespace {

// Grows box by the eight corners of a mesh box placed by transform.
void add_placed_box(SceneBox& box, const SceneBox& local_box, const float* transform) {
    const float3 lo{local_box.x_min, local_box.y_min, local_box.z_min};
    const float3 hi{local_box.x_max, local_box.y_max, local_box.z_max};
    for (int corner = 0; corner < 8; ++corner) {
        const float3 local{(corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y, (corner & 4) ? hi.z : lo.z};
        const float3 p = transform_point(transform, local);
        if (p.x < box.x_min) box.x_min = p.x;
        if (p.x > box.x_max) box.x_max = p.x;
        if (p.y < box.y_min) box.y_min = p.y;
        if (p.y > box.y_max) box.y_max = p.y;
        if (p.z < box.z_min) box.z_min = p.z;
        if (p.z > box.z_max) box.z_max = p.z;
    }
}

constexpr std::size_t kBoxesPerChunk = 1024;

} // namespace

// Every instance places its mesh's box, taken when the mesh was added: the cost is that of the
// instances, not of every instance's vertices, and runs on all workers. Chunks are merged in
// order by min and max, so the box does not depend on them.
void EmbreeSceneManager::compute_aabb_() {
    const std::vector<backend::SceneInstance>& instances = this->instances();
    if (instances.empty()) {
        bounds_ = SceneBox{};
        return;
    }
    const std::vector<SceneBox>& mesh_boxes = this->mesh_boxes();
    const SceneBox empty{1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    std::vector<SceneBox> chunk_boxes((instances.size() + kBoxesPerChunk - 1) / kBoxesPerChunk, empty);
    parallel_chunks(instances.size(), kBoxesPerChunk, [&](std::size_t begin, std::size_t end) {
        SceneBox box = empty;
        for (std::size_t i = begin; i < end; ++i)
            add_placed_box(box, mesh_boxes[std::size_t(instances[i].mesh_id)], instances[i].transform);
        chunk_boxes[begin / kBoxesPerChunk] = box;
    });
    SceneBox box = empty;
    for (const SceneBox& part : chunk_boxes) {
        box.x_min = std::min(box.x_min, part.x_min);
        box.x_max = std::max(box.x_max, part.x_max);
        box.y_min = std::min(box.y_min, part.y_min);
        box.y_max = std::max(box.y_max, part.y_max);
        box.z_min = std::min(box.z_min, part.z_min);
        box.z_max = std::max(box.z_max, part.z_max);
    }
    bounds_ = box;
}

// ---------------------------------------------------------------------------------------
// Queries

void EmbreeSceneManager::throw_not_built_(const char* operation) const {
    if (const char* refusal = change_refusal())
        throw std::runtime_error(refusal);
    throw std::runtime_error(std::string("Embree: build the scene before ") + operation);
}

optics::SceneHeights EmbreeSceneManager::traced_heights() const {
    require_built_("reading its bounds");
    if (instance_info_.empty())
        return {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    RTCBounds box{};
    rtcGetSceneBounds(top_scene_.get(), &box);
    return {box.lower_z, box.upper_z};
}

backend::HitRecord EmbreeSceneManager::hit_record_without_instance_(const float3& origin, const float3& direction,
                                                                    EmbreeHit embree_hit) const {
    backend::HitRecord result;
    result.hit = true;
    result.t = embree_hit.t;
    result.position = {origin.x + result.t * direction.x, origin.y + result.t * direction.y,
                       origin.z + result.t * direction.z};
    result.primitive_id = static_cast<std::int32_t>(embree_hit.primitive);
    const backend::MeshGeometry& mesh = meshes()[0];
    float3 shading;
    const bool interpolated = detail::vertex_normal_at(
        mesh.triangles.data(), mesh.normals.empty() ? nullptr : mesh.normals.data(),
        static_cast<std::uint32_t>(mesh.triangles.size()), embree_hit.primitive, embree_hit.u, embree_hit.v, shading);
    const optics::HitNormals normals =
        optics::orient_hit_normals(direction, embree_hit.normal, interpolated ? &shading : nullptr);
    result.is_back_face = normals.back_face;
    result.geometric_normal = normals.geometric;
    result.normal = normals.shading;
    return result;
}

backend::HitRecord EmbreeSceneManager::trace_ray(const float3& origin, const float3& direction, float t_min,
                                                 float t_max) const {
    require_built_("tracing rays");
    backend::HitRecord result;
    if (!ray_traceable(origin, direction, t_min, t_max)) {
        result.t = t_max;
        return result;
    }
    RTCRayHit rayhit;
    set_embree_rayhit(rayhit, origin, direction, t_min, t_max);
    adapter::intersect1(top_scene_.get(), rayhit);
    const RTCHit& h = rayhit.hit;
    return hit_record(origin, direction, t_max,
                      {rayhit.ray.tfar, h.geomID, h.primID, h.instID[0], {h.Ng_x, h.Ng_y, h.Ng_z}, h.u, h.v});
}

bool EmbreeSceneManager::trace_shadow(const float3& origin, const float3& direction, float t_min,
                                       float t_max) const {
    require_built_("tracing rays");
    if (!ray_traceable(origin, direction, t_min, t_max))
        return false;
    RTCRay ray;
    set_embree_ray(ray, origin, direction, t_min, t_max);
    adapter::occluded1(top_scene_.get(), ray);
    return ray.tfar < 0.0f;
}

namespace {

// Marks which lanes Embree traces (-1) and fills the packet: a traced lane holds its ray, with
// no hit recorded yet, every other lane a harmless empty ray. The rays' coordinates are copied
// lane by lane; their checks, the empty rays and every other field are then done sixteen lanes
// at a time, without a branch. The rays' interval is the same for every lane: checked once.
template <typename Packet>
bool fill_packet(Packet& ray, int* valid, int count, const float3* origins, const float3* directions, float t_min,
                 float t_max, const bool* active) {
    constexpr int kWidth = EmbreeSceneManager::kPacketWidth;
    int wanted[kWidth]; // int, as the lanes' other fields: the second loop then runs on vectors
    for (int k = 0; k < kWidth; ++k) {
        wanted[k] = k < count && (active == nullptr || active[k]);
        const float3 origin = wanted[k] ? origins[k] : float3{0.0f, 0.0f, 0.0f};
        const float3 direction = wanted[k] ? directions[k] : float3{0.0f, 0.0f, 1.0f};
        ray.org_x[k] = origin.x;
        ray.org_y[k] = origin.y;
        ray.org_z[k] = origin.z;
        ray.dir_x[k] = direction.x;
        ray.dir_y[k] = direction.y;
        ray.dir_z[k] = direction.z;
    }
    const bool interval = ray_interval_traceable(t_min, t_max);
    int any = 0;
    for (int k = 0; k < kWidth; ++k) {
        // ray_coordinates_traceable of origin and direction, joined with & so that no lane branches.
        const bool traced = wanted[k] & interval & ray_coordinate_traceable(ray.org_x[k]) &
                            ray_coordinate_traceable(ray.org_y[k]) & ray_coordinate_traceable(ray.org_z[k]) &
                            ray_coordinate_traceable(ray.dir_x[k]) & ray_coordinate_traceable(ray.dir_y[k]) &
                            ray_coordinate_traceable(ray.dir_z[k]);
        valid[k] = traced ? -1 : 0;
        any |= valid[k];
        // A lane left out becomes the empty ray: at the origin, up, over [0, 0].
        ray.org_x[k] = traced ? ray.org_x[k] : 0.0f;
        ray.org_y[k] = traced ? ray.org_y[k] : 0.0f;
        ray.org_z[k] = traced ? ray.org_z[k] : 0.0f;
        ray.dir_x[k] = traced ? ray.dir_x[k] : 0.0f;
        ray.dir_y[k] = traced ? ray.dir_y[k] : 0.0f;
        ray.dir_z[k] = traced ? ray.dir_z[k] : 1.0f;
        ray.tnear[k] = traced ? t_min : 0.0f;
        ray.tfar[k] = traced ? t_max : 0.0f;
        ray.time[k] = 0.0f;
        ray.mask[k] = 0xFFFFFFFFu;
        ray.id[k] = 0;
        ray.flags[k] = 0;
    }
    return any != 0;
}

} // namespace

void EmbreeSceneManager::trace_packet(int count, const float3* origins, const float3* directions, float t_min,
                                      float t_max, backend::HitRecord* hits, const bool* active) const {
    require_built_("tracing rays");
    // A lone ray (the last of a beam, a pixel at the image's edge) is dearer as a packet.
    if (count == 1) {
        if (active == nullptr || active[0]) hits[0] = trace_ray(origins[0], directions[0], t_min, t_max);
        return;
    }
    alignas(64) int valid[kPacketWidth];
    RTCRayHit16 rayhit;
    const bool any = fill_packet(rayhit.ray, valid, count, origins, directions, t_min, t_max, active);
    for (int k = 0; k < kPacketWidth; ++k) {
        rayhit.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
        rayhit.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    }
    if (any)
        adapter::intersect16(valid, top_scene_.get(), rayhit);
    for (int k = 0; k < std::min(count, kPacketWidth); ++k) {
        if (active != nullptr && !active[k])
            continue;
        const RTCHit16& h = rayhit.hit;
        hits[k] = hit_record(origins[k], directions[k], t_max,
                             {rayhit.ray.tfar[k], valid[k] ? h.geomID[k] : RTC_INVALID_GEOMETRY_ID, h.primID[k],
                              h.instID[0][k], {h.Ng_x[k], h.Ng_y[k], h.Ng_z[k]}, h.u[k], h.v[k]});
    }
}

void EmbreeSceneManager::trace_shadow_packet(int count, const float3* origins, const float3* directions, float t_min,
                                             float t_max, bool* blocked, const bool* active) const {
    require_built_("tracing rays");
    alignas(64) int valid[kPacketWidth];
    RTCRay16 ray;
    if (fill_packet(ray, valid, count, origins, directions, t_min, t_max, active))
        adapter::occluded16(valid, top_scene_.get(), ray);
    for (int k = 0; k < std::min(count, kPacketWidth); ++k)
        if (active == nullptr || active[k])
            blocked[k] = valid[k] != 0 && ray.tfar[k] < 0.0f;
}

std::vector<backend::HitRecord> EmbreeSceneManager::trace_closest(const std::vector<backend::Ray>& rays) const {
    const auto query = begin_query("trace_closest");
    std::vector<backend::HitRecord> hits(rays.size());
    trace_batch(
        query, rays.size(), [&](std::size_t i) { return rays[i]; },
        [&](std::size_t i, const backend::HitRecord& hit) { hits[i] = hit; });
    return hits;
}

} // namespace dorv::embree
