#pragma once
// The CPU scene: host copies of everything a caller sets, Embree scenes built from the
// meshes and instances, single-ray queries for the CPU tracers and the per-triangle tables.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/backend_types.h"
#include "common/hit_normals.h"
#include "common/periodic_tile.h"
#include "common/ray_validity.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "common/sky.h"
#include "common/vec_math.h"
#include "cpu/embree_handles.h"
#include "cpu/embree_rays.h"
#include "cpu/parallel_chunks.h"
#include "common/scene_use_guard.h"

namespace dorv::embree {

// The query-ray rule is shared with the other backends: a ray outside it is a miss.
using backend::kRayCoordinateLimit;
using backend::ray_coordinate_traceable;
using backend::ray_coordinates_traceable;
using backend::ray_interval_traceable;
using backend::ray_traceable;

class EmbreeSceneManager : public SceneDescription {
public:
    // One per instance of the last build (or refit), in instance order.
    struct InstanceInfo {
        std::int32_t mesh_id = -1;
        std::int32_t material_id = -1;
        std::int32_t first_primitive = 0;
        // False for an instance whose transform Embree cannot invert safely (singular, nearly
        // so, or mapping rays beyond its bound): it stays attached, so that geometry id =
        // instance id, but disabled, and rays pass through it.
        bool traceable = true;
    };

    // Everything hit_record reads of the instance a ray hit, in one cache line, so that a hit
    // costs one look-up instead of a walk through the instance, its mesh and the mesh's arrays.
    // The arrays are the mesh's own: a mesh never changes once added, and its vectors keep
    // their storage when meshes_ grows.
    struct alignas(64) HitInstance {
        const int3* triangles = nullptr;
        const float3* normals = nullptr; // null for a mesh without vertex normals
        std::uint32_t triangle_count = 0;
        std::int32_t material_id = -1;
        std::int32_t first_primitive = 0;
        // Maps mesh-space normals to world space, onto the front that the world winding gives:
        // the cofactor matrix det(M) M^-T of the linear part (optics::face_normal_matrix).
        float normal_matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    };
    static_assert(sizeof(HitInstance) == 64);

    EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;
    ~EmbreeSceneManager();

    void set_populate_primitive_soa(bool) {} // the CPU manager always keeps its per-primitive data

    // Building.
    void build();
    void build_scene();
    void build_reuse_gas();
    void refit_ias();

    // Queries: const and safe on many threads at once on a built manager. trace_ray and
    // trace_shadow throw std::runtime_error on an unbuilt one. A ray that fails
    // ray_traceable is a miss (t = t_max), respectively not occluded.
    backend::HitRecord trace_ray(const float3& origin, const float3& direction, float t_min, float t_max) const;
    bool trace_shadow(const float3& origin, const float3& direction, float t_max) const {
        return trace_shadow(origin, direction, optics::kRayTMin, t_max);
    }
    // From t_min: 0 for a ray continued through a tile wall, which starts on no surface.
    bool trace_shadow(const float3& origin, const float3& direction, float t_min, float t_max) const;
    // Packets of rays that run side by side (a camera tile, a beam cone), traced together.
    // Lane k < count is traced when active is null or active[k] is set; inactive lanes are
    // left untouched. An active lane gets what trace_ray, respectively trace_shadow, gives for
    // its ray; one that fails ray_traceable is a miss, respectively not blocked, untraced.
    static constexpr int kPacketWidth = 16;
    void trace_packet(int count, const float3* origins, const float3* directions, float t_min, float t_max,
                      backend::HitRecord* hits, const bool* active = nullptr) const;
    void trace_shadow_packet(int count, const float3* origins, const float3* directions, float t_min, float t_max,
                             bool* blocked, const bool* active = nullptr) const;
    // Bottom and top (smallest and largest z) of the geometry as the queries see it: current
    // after refit_ias, unlike the scene box, and {+infinity, -infinity} when nothing is placed.
    // A ray above the top that does not descend, or below the bottom that does not climb, hits
    // nothing. Throws std::runtime_error on an unbuilt manager.
    optics::SceneHeights traced_heights() const;
    // Spreads the batch over one worker per CPU of the affinity mask; results in ray order.
    std::vector<backend::HitRecord> trace_closest(const std::vector<backend::Ray>& rays) const;
    // The same batch query without the two intermediate vectors, for a caller that already
    // holds a query on this manager: ray_at(i) returns ray i and store(i, hit) takes its
    // closest hit. Both run on worker threads, once per index, so they must be safe to call
    // concurrently for different indices.
    template <typename RayAt, typename Store>
    void trace_batch(const SceneUseGuard::QueryScope& query, std::size_t count, const RayAt& ray_at,
                     const Store& store) const;
    // The lowest row of each array that ray_coordinates_traceable refuses, or -1.
    struct UntraceableRows {
        std::int64_t origin = -1;
        std::int64_t direction = -1;
        bool any() const { return origin >= 0 || direction >= 0; }
    };
    // The batch query of rows read in place: ray i runs from origins[i] along directions[i] over
    // [t_min, t_max], an interval that ray_interval_traceable accepts. The rows are checked on
    // the workers as they are traced; a refused row is not traced and reads as a miss. Hits go
    // out in blocks, store_block(first, hits, count) for rays [first, first + count): written
    // column by column from a block, the caller's many output columns are not interleaved
    // ray by ray, whose streams would evict one another from the cache.
    template <typename StoreBlock>
    UntraceableRows trace_rows(const SceneUseGuard::QueryScope& query, std::size_t count, const float3* origins,
                               const float3* directions, float t_min, float t_max,
                               const StoreBlock& store_block) const;

    // What Embree reports of one closest-hit query, from a single ray or a lane of a packet.
    struct EmbreeHit {
        float t;                 // tfar
        std::uint32_t geometry;  // geomID; RTC_INVALID_GEOMETRY_ID for a miss
        std::uint32_t primitive; // primID
        std::uint32_t instance;  // instID[0]
        float3 normal;           // Ng, in the mesh's own space
        float u, v;
    };
    // The hit record of a traced ray from Embree's answer.
    backend::HitRecord hit_record(const float3& origin, const float3& direction, float t_max,
                                  const EmbreeHit& hit) const;
    // The top-level Embree scene, for the tracers' packet queries; null unless built.
    RTCScene traced_scene() const { return built_ ? top_scene_.get() : nullptr; }

    // State. A geometry change since the last build (add_mesh, add_instance*, or a moved
    // instance) leaves the scene unbuilt until build(), or refit_ias() for moved instances:
    // the Embree scenes still place the old geometry, and no run may trace them.
    bool is_built() const { return built_; }
    // Why a run must refuse the scene although Embree scenes exist, or null.
    const char* change_refusal() const { return top_scene_ ? geometry_change_refusal(geometry_change()) : nullptr; }
    float max_height() const { return bounds_.z_max; }
    float min_height() const { return bounds_.z_min; }
    const SceneBox& bounds() const { return bounds_; } // of the placed meshes, as the last build or refit left it
    bool is_populate_primitive_soa() const { return true; }
    const std::vector<InstanceInfo>& instance_info() const { return instance_info_; }

protected:
    void scene_changed(const SceneEdit& edit) override;

private:
    void build_unguarded_();
    void build_scene_unguarded_();
    void compute_aabb_();
    void discard_scenes_();
    void check_device_(const char* label) const;
    // Inline: every query asks.
    void require_built_(const char* operation) const {
        if (!built_ || !top_scene_) [[unlikely]]
            throw_not_built_(operation);
    }
    [[noreturn]] void throw_not_built_(const char* operation) const;
    // A hit Embree reports outside every instance: mesh 0's normals, untransformed, no ids.
    backend::HitRecord hit_record_without_instance_(const float3& origin, const float3& direction,
                                                    EmbreeHit hit) const;

    DeviceHandle device_;
    SceneHandle top_scene_;
    std::vector<std::uint32_t> geometry_ids_; // in the top scene, one per instance once built
    bool built_ = false;
    SceneBox bounds_{};
    std::vector<InstanceInfo> instance_info_;
    std::vector<HitInstance> hit_instances_; // one per entry of instance_info_
    std::vector<SceneHandle> mesh_scenes_;
};

namespace detail {

inline float3 apply_3x3(const float* n, float3 v) {
    return {n[0] * v.x + n[1] * v.y + n[2] * v.z, n[3] * v.x + n[4] * v.y + n[5] * v.z,
            n[6] * v.x + n[7] * v.y + n[8] * v.z};
}

// A mesh's vertex normals interpolated at a hit, in the mesh's own space; false for a mesh
// without vertex normals (null) or a primitive beyond its triangles.
inline bool vertex_normal_at(const int3* triangles, const float3* normals, std::uint32_t triangle_count,
                             std::uint32_t primitive, float u, float v, float3& normal) {
    if (normals == nullptr || primitive >= triangle_count) return false;
    const int3 tri = triangles[primitive];
    normal = optics::interpolate_normal(normals[static_cast<std::size_t>(tri.x)],
                                        normals[static_cast<std::size_t>(tri.y)],
                                        normals[static_cast<std::size_t>(tri.z)], u, v);
    return true;
}

} // namespace detail

// Inline, always: every query of every tracer goes through it, and inlined it writes its
// record straight into the caller's, from Embree's answer in registers.
[[gnu::always_inline]] inline backend::HitRecord EmbreeSceneManager::hit_record(const float3& origin,
                                                                               const float3& direction, float t_max,
                                                                               const EmbreeHit& embree_hit) const {
    if (embree_hit.geometry == RTC_INVALID_GEOMETRY_ID) {
        backend::HitRecord miss;
        miss.t = t_max;
        return miss;
    }
    const std::uint32_t k = embree_hit.instance;
    if (k >= hit_instances_.size()) [[unlikely]]
        return hit_record_without_instance_(origin, direction, embree_hit);
    const HitInstance& instance = hit_instances_[k];
    const float t = embree_hit.t;
    const auto primitive = static_cast<std::int32_t>(embree_hit.primitive);

    // Embree reports Ng in the mesh's own space.
    const float3 geometric = detail::apply_3x3(instance.normal_matrix, embree_hit.normal);
    float3 shading;
    const float3* interpolated = nullptr;
    if (detail::vertex_normal_at(instance.triangles, instance.normals, instance.triangle_count, embree_hit.primitive,
                                 embree_hit.u, embree_hit.v, shading)) {
        shading = detail::apply_3x3(instance.normal_matrix, shading);
        interpolated = &shading;
    }
    const optics::HitNormals normals = optics::orient_hit_normals(direction, geometric, interpolated);
    return {.t = t,
            .position = {origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z},
            .normal = normals.shading,
            .geometric_normal = normals.geometric,
            .material_id = instance.material_id,
            .primitive_id = primitive,
            .global_primitive_id = instance.first_primitive + primitive,
            .instance_id = static_cast<std::int32_t>(k),
            .hit = true,
            .is_back_face = normals.back_face};
}

template <typename RayAt, typename Store>
void EmbreeSceneManager::trace_batch(const SceneUseGuard::QueryScope& query, std::size_t count, const RayAt& ray_at,
                                     const Store& store) const {
    if (!holds(query))
        throw std::logic_error("trace_batch: the query scope belongs to another scene");
    require_built_("tracing rays");
    constexpr std::size_t kRaysPerChunk = 1024;
    parallel_chunks(count, kRaysPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const backend::Ray ray = ray_at(i);
            store(i, trace_ray(ray.origin, ray.direction, ray.t_min, ray.t_max));
        }
    });
}

template <typename StoreBlock>
EmbreeSceneManager::UntraceableRows EmbreeSceneManager::trace_rows(const SceneUseGuard::QueryScope& query,
                                                                  std::size_t count, const float3* origins,
                                                                  const float3* directions, float t_min, float t_max,
                                                                  const StoreBlock& store_block) const {
    if (!holds(query))
        throw std::logic_error("trace_rows: the query scope belongs to another scene");
    require_built_("tracing rays");
    constexpr std::size_t kRaysPerChunk = 1024;
    constexpr std::size_t kRaysPerBlock = 256; // its hit records stay in the first-level cache
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> bad_origin{kNone}, bad_direction{kNone};
    auto lower_to = [](std::atomic<std::int64_t>& lowest, std::int64_t row) {
        for (std::int64_t seen = lowest.load(); row < seen && !lowest.compare_exchange_weak(seen, row);) {
        }
    };
    // Neighbouring rows go to Embree sixteen at a time: even rows with little in common share
    // enough of the upper hierarchy for a packet to beat sixteen single queries.
    WorkerPool pool(parallel_chunk_workers(count, kRaysPerChunk));
    interruptible_chunks(pool, count, kRaysPerChunk, [&](std::size_t chunk_begin, std::size_t chunk_end) {
        backend::HitRecord hits[kRaysPerBlock];
        for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kRaysPerBlock) {
            const std::size_t end = std::min(chunk_end, begin + kRaysPerBlock);
            for (std::size_t first = begin; first < end; first += kPacketWidth) {
                const int lanes = static_cast<int>(std::min<std::size_t>(kPacketWidth, end - first));
                float3 lane_origins[kPacketWidth], lane_directions[kPacketWidth];
                bool traced[kPacketWidth];
                backend::HitRecord* records = hits + (first - begin);
                for (int k = 0; k < lanes; ++k) {
                    const std::size_t i = first + std::size_t(k);
                    lane_origins[k] = origins[i];
                    lane_directions[k] = directions[i];
                    const bool origin_ok = ray_coordinates_traceable(lane_origins[k]);
                    const bool direction_ok = ray_coordinates_traceable(lane_directions[k]);
                    traced[k] = origin_ok && direction_ok;
                    if (traced[k]) [[likely]]
                        continue;
                    if (!origin_ok) lower_to(bad_origin, std::int64_t(i));
                    if (!direction_ok) lower_to(bad_direction, std::int64_t(i));
                    records[k] = backend::HitRecord{};
                    records[k].t = t_max;
                }
                trace_packet(lanes, lane_origins, lane_directions, t_min, t_max, records, traced);
            }
            store_block(begin, static_cast<const backend::HitRecord*>(hits), end - begin);
        }
    });
    UntraceableRows rows;
    if (bad_origin.load() != kNone) rows.origin = bad_origin.load();
    if (bad_direction.load() != kNone) rows.direction = bad_direction.load();
    return rows;
}

} // namespace dorv::embree
