// Tables indexed by scene primitive (one triangle of one instance) and by instance. A
// primitive's global id is its instance's first primitive plus the triangle index in the
// instance's mesh, instances counted in order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "common/vec_math.h"
#include "optix/int32_count.h"
#include "optix/scene_manager.h"

namespace dorv {
namespace {

// Formats a count for the error messages below; callers widen sizes to std::int64_t first.
std::string count_text(std::int64_t n) { return std::to_string(n); }

} // namespace

// Switching from off to on marks the areas dirty, so the next refresh_primitive_areas recomputes
// them even if nothing else changed. Switching off leaves the flag as it is. The guard from
// begin_change is held until the method returns.
void SceneManager::set_populate_primitive_soa(bool on) {
    const auto change = begin_change("set_populate_primitive_soa");
    if (on && !populate_primitive_soa)
        primitive_areas_dirty = true;
    populate_primitive_soa = on;
}

// Builds a prefix sum with one entry per instance plus a final total: entry i is the global id of
// instance i's first primitive. Example: meshes of 3, 5 and 2 triangles give {0, 3, 8, 10}.
void SceneManager::populate_instance_prim_offsets() {
    std::vector<int> offsets;
    offsets.reserve(instances().size() + 1);
    offsets.push_back(0);
    // The sum runs in 64 bits, so only each stored total has to fit the int table, and each is
    // passed through int32_count first.
    std::int64_t running = 0;
    for (const backend::SceneInstance& instance : instances()) {
        running += static_cast<std::int64_t>(meshes()[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
        offsets.push_back(int32_count(running, "scene primitive count"));
    }
    // The member table is replaced only after the loop ends, so a loop left by an exception leaves
    // the previous table in place.
    instance_prim_offsets = std::move(offsets);
}

// Fills a world-space area and a unit normal for every primitive, reading the offsets from
// populate_instance_prim_offsets, which must run first. Each triangle's vertices are transformed
// by its instance, and the area is half the length of the edge cross product. Example: (0,0,0),
// (1,0,0), (0,1,0) under an identity transform give cross (0,0,1), area 0.5 and normal (0,0,1).
void SceneManager::populate_primitive_areas_mat_ids() {
    const std::size_t n = static_cast<std::size_t>(n_primitives());
    primitive_areas.clear();
    primitive_normals.clear();
    // assign overwrites every entry, so degenerate triangles and primitives not covered by the
    // offsets keep area 0 and the +z normal.
    primitive_areas.assign(n, 0.0f);
    primitive_normals.assign(n, float3{0.0f, 0.0f, 1.0f});
    // The offsets hold one entry more than the instances they describe; an empty table processes
    // no instance and leaves only the defaults.
    const std::int64_t described = instance_prim_offsets.empty() ? 0 : std::int64_t(instance_prim_offsets.size()) - 1;
    // Each instance writes only its own slice [offset(i), offset(i + 1)); dynamic chunks of
    // eight instances balance scenes of many small instances.
#pragma omp parallel for schedule(dynamic, 8)
    for (std::int64_t i = 0; i < described; ++i) {
        const backend::SceneInstance& instance = instances()[static_cast<std::size_t>(i)];
        const backend::MeshGeometry& mesh = meshes()[static_cast<std::size_t>(instance.mesh_id)];
        const std::size_t first = static_cast<std::size_t>(instance_prim_offsets[static_cast<std::size_t>(i)]);
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            const int3& tri = mesh.triangles[t];
            const float3 a = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.x)]);
            const float3 b = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.y)]);
            const float3 c = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.z)]);
            // The normal follows the winding a, b, c of the transformed vertices by the right-hand
            // rule.
            const float3 n = cross(b - a, c - a);
            const float len = length(n);
            primitive_areas[first + t] = 0.5f * len;
            // A zero-length cross product means a degenerate triangle, and dividing by it is
            // skipped; its normal stays +z.
            if (len > 0.0f)
                primitive_normals[first + t] = {n.x / len, n.y / len, n.z / len};
        }
    }
}

// Order matters: the area pass indexes its output through the offsets computed first.
void SceneManager::populate_primitive_buffers() {
    populate_instance_prim_offsets();
    populate_primitive_areas_mat_ids();
}

// Expands each instance's mesh material id over that instance's slice of primitive ids. Example:
// offsets {0, 3, 8} set ids 0 to 2 to instance 0's material and ids 3 to 7 to instance 1's.
// Entries outside every slice stay 0.
std::vector<int> SceneManager::materialize_primitive_mat_ids() const {
    std::vector<int> ids(static_cast<std::size_t>(n_primitives()), 0);
    const std::int64_t described = instance_prim_offsets.empty() ? 0 : std::int64_t(instance_prim_offsets.size()) - 1;
    // An even static split: no chunk size, so each thread takes one contiguous run of instances.
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < described; ++i) {
        const std::size_t index = static_cast<std::size_t>(i);
        const int material_id = meshes()[static_cast<std::size_t>(instances()[index].mesh_id)].material_id;
        for (int p = instance_prim_offsets[index]; p < instance_prim_offsets[index + 1]; ++p)
            ids[static_cast<std::size_t>(p)] = material_id;
    }
    return ids;
}

// The old device copy is dropped first, so an empty host table leaves no device buffer at all.
void SceneManager::upload_primitive_buffers() {
    clear_primitive_buffers();
    if (!instance_prim_offsets.empty())
        d_instance_prim_offsets.assign(instance_prim_offsets, "primitive int alloc", "primitive int upload");
}

void SceneManager::clear_primitive_buffers() { d_instance_prim_offsets.reset(); }

// Uploads an instance-to-mesh table and the instance transforms, plus per-mesh tables of vertex
// and index buffer addresses, triangle counts and material ids. With these the device can go from
// an instance to its mesh's geometry. The tables are cleared first, so the early return for no
// instances or no device meshes leaves them empty. meshes()[j] is read beside gpu_meshes[j], so
// both lists are taken as indexed alike.
void SceneManager::build_instance_lookup_tables() {
    clear_instance_lookup_tables();
    if (instances().empty() || gpu_meshes.empty())
        return;
    std::vector<int> mesh_ids;
    mesh_ids.reserve(instances().size());
    for (const backend::SceneInstance& instance : instances())
        mesh_ids.push_back(instance.mesh_id);
    // Twelve floats per instance, instance i starting at float 12 * i.
    const std::vector<float> transforms = instance_transform_table();
    std::vector<std::uint64_t> vertex_ptrs, index_ptrs;
    std::vector<int> tri_counts, material_ids;
    int largest = 0;
    for (std::size_t j = 0; j < gpu_meshes.size(); ++j) {
        vertex_ptrs.push_back(gpu_meshes[j].vertices.address());
        index_ptrs.push_back(gpu_meshes[j].indices.address());
        tri_counts.push_back(static_cast<int>(gpu_meshes[j].num_triangles));
        material_ids.push_back(meshes()[j].material_id);
        // The largest per-mesh triangle count is kept as max_mesh_triangles.
        largest = std::max(largest, tri_counts.back());
    }
    d_instance_mesh_ids.assign(mesh_ids, "instance mesh ids alloc", "instance mesh ids upload");
    d_instance_transforms.assign(transforms, "instance transforms alloc", "instance transforms upload");
    d_mesh_vertex_ptrs.assign(vertex_ptrs, "mesh vertex ptrs alloc", "mesh vertex ptrs upload");
    d_mesh_index_ptrs.assign(index_ptrs, "mesh index ptrs alloc", "mesh index ptrs upload");
    d_mesh_tri_counts.assign(tri_counts, "mesh tri counts alloc", "mesh tri counts upload");
    d_mesh_material_ids.assign(material_ids, "mesh material ids alloc", "mesh material ids upload");
    lookup_num_instances = int32_count(std::uint64_t{instances().size()}, "instance count");
    max_mesh_triangles = largest;
}

// Resets all six lookup buffers and zeroes both counts.
void SceneManager::clear_instance_lookup_tables() {
    d_instance_mesh_ids.reset();
    d_instance_transforms.reset();
    d_mesh_vertex_ptrs.reset();
    d_mesh_index_ptrs.reset();
    d_mesh_tri_counts.reset();
    d_mesh_material_ids.reset();
    lookup_num_instances = 0;
    max_mesh_triangles = 0;
}

std::vector<float> SceneManager::instance_transform_table() const {
    std::vector<float> transforms;
    // Twelve floats per instance, copied in instance order.
    transforms.reserve(12 * instances().size());
    for (const backend::SceneInstance& instance : instances())
        transforms.insert(transforms.end(), instance.transform, instance.transform + 12);
    return transforms;
}

// Recomputes only when marked dirty; the flag is cleared only after the recompute returns.
void SceneManager::refresh_primitive_areas() {
    if (!primitive_areas_dirty)
        return;
    populate_primitive_areas_mat_ids();
    primitive_areas_dirty = false;
}

// Updates what depends on instance transforms: the bounds, then the primitive areas and normals
// when those tables are enabled and built, then the device transform table. The areas are
// recomputed only when primitive_areas_dirty is set. The transform table is overwritten in place
// with upload, without a new allocation.
void SceneManager::follow_transforms() {
    compute_bounds();
    if (populate_primitive_soa && !instance_prim_offsets.empty())
        refresh_primitive_areas();
    // A refit keeps the instance count, so the table keeps its size.
    if (d_instance_transforms) {
        const std::vector<float> transforms = instance_transform_table();
        d_instance_transforms.upload(transforms.data(), transforms.size() * sizeof(float),
                                     "instance transforms refit");
    }
}

// Thermal and fluorescence modes need the offsets and lookup tables even when the area tables are
// off; in that case primitive_areas is emptied. The offsets are rebuilt every time, while areas
// and normals are recomputed only when dirty.
void SceneManager::fill_primitive_tables() {
    if (populate_primitive_soa || thermal_mode() || sif_only_mode()) {
        populate_instance_prim_offsets();
        if (populate_primitive_soa) {
            refresh_primitive_areas();
        } else {
            primitive_areas.clear(); // the normals are kept
        }
        upload_primitive_buffers();
        build_instance_lookup_tables();
    } else {
        // With every mode off, device and host tables are torn down, so a later
        // check_primitive_table that needs offsets throws.
        clear_primitive_buffers();
        clear_instance_lookup_tables();
        instance_prim_offsets.clear();
        primitive_areas.clear();
    }
}

// The per-primitive tables are indexed by the primitives of the last build.
void SceneManager::check_primitive_table(const char* operation, std::size_t size, bool needs_offsets) const {
    // A scene of zero primitives counts as not populated when offsets are needed. Otherwise the
    // length must equal n_primitives() exactly: with 120 primitives, an array of 119 fails with
    // "array length 119 does not match n_primitives() = 120".
    if (needs_offsets && (instance_prim_offsets.empty() || n_primitives() == 0))
        throw std::runtime_error(std::string(operation) +
                                 ": per-instance prefix sum not populated. Build the scene "
                                 "in thermal/SIF mode, or call set_populate_primitive_soa(true) before build().");
    const std::size_t n = static_cast<std::size_t>(n_primitives());
    if (size != n)
        throw std::runtime_error(std::string(operation) + ": array length " + count_text(std::int64_t(size)) +
                                 " does not match n_primitives() = " + count_text(std::int64_t(n)));
}

// The host's table as the device's copy: absent when the table was cleared.
void SceneManager::upload_primitive_table(DeviceBuffer& buffer, const std::vector<float>& values,
                                          const char* alloc_label, const char* upload_label) {
    // An empty host table frees the device buffer, so no stale data stays behind.
    if (values.empty()) {
        buffer.reset();
        return;
    }
    const std::size_t bytes = values.size() * sizeof(float);
    // A new allocation is made only when the buffer is absent or its byte size differs;
    // equal-sized updates reuse it.
    if (!buffer || buffer.bytes() != bytes)
        buffer.allocate(bytes, alloc_label);
    buffer.upload(values.data(), bytes, upload_label);
}

// The device reads every fluorescence array with the one band count n_sif_bands, so arrays of
// different band counts cannot be present together.
void SceneManager::refuse_sif_band_mismatch(const char* operation, int bands, int other_bands) const {
    // Equal counts pass silently; any difference throws with both counts in the message.
    if (bands != other_bands)
        throw std::runtime_error(std::string(operation) + ": n_sif_bands " + std::to_string(bands) +
                                 " differs from the " + std::to_string(other_bands) +
                                 " bands of the fluorescence data already set; clear that first");
}

// The length must be bands times primitives: with 3 bands and 100 primitives, exactly 300. A
// negative band count is rejected outright. Zero bands with an empty array passes. The band count
// is then compared with whichever instance spectra or source fields are present.
void SceneManager::check_primitive_sif_spectra(std::size_t size, int bands) const {
    const std::int64_t n = n_primitives();
    const std::int64_t expected = std::int64_t(bands) * n;
    if (bands < 0 || std::int64_t(size) != expected)
        throw std::runtime_error("set_primitive_sif_spectra: array length " + count_text(std::int64_t(size)) +
                                 " != n_sif_bands * n_primitives = " + std::to_string(bands) + " * " + count_text(n) +
                                 " = " + count_text(expected));
    if (d_instance_sif_spectra)
        refuse_sif_band_mismatch("set_primitive_sif_spectra", bands, instance_sif_bands);
    if (d_sif_spatial_spectra)
        refuse_sif_band_mismatch("set_primitive_sif_spectra", bands, sif_field_bands);
}

// Copies the host spectra to a fresh device buffer and records the band and primitive counts that
// check_device_current compares against.
void SceneManager::upload_primitive_sif_spectra() {
    const std::vector<float>& spectra = primitive_sif_spectra();
    n_sif_bands = sif_band_count();
    // The label is chosen before the reset, while it can still tell whether a buffer existed.
    const char* alloc_label = d_primitive_sif_spectra ? "primitive sif spectra realloc" : "primitive sif spectra alloc";
    d_primitive_sif_spectra.reset();
    // Zeroed before the allocation and set again only after the upload, so a throw in between
    // leaves no buffer and a band count of 0.
    primitive_sif_bands = 0;
    d_primitive_sif_spectra.allocate(spectra.size() * sizeof(float), alloc_label);
    d_primitive_sif_spectra.upload(spectra.data(), spectra.size() * sizeof(float), "primitive sif spectra upload");
    primitive_sif_bands = sif_band_count();
    primitive_sif_primitives = static_cast<std::size_t>(n_primitives());
}

// The length must be bands times instances. An empty array clears the instance spectra, and in
// that case no band-count conflict is checked. The validation runs before anything is dropped, so
// a rejected call keeps the previous spectra.
void SceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, int bands) {
    const auto change = begin_change("set_instance_sif_spectra");
    const std::int64_t count = std::int64_t(instances().size());
    const std::int64_t expected = std::int64_t(bands) * count;
    if (bands < 0 || std::int64_t(spectra.size()) != expected)
        throw std::runtime_error("set_instance_sif_spectra: array length " + count_text(std::int64_t(spectra.size())) +
                                 " != n_sif_bands * num_instances = " + count_text(expected));
    if (!spectra.empty() && d_primitive_sif_spectra)
        refuse_sif_band_mismatch("set_instance_sif_spectra", bands, primitive_sif_bands);
    if (!spectra.empty() && d_sif_spatial_spectra)
        refuse_sif_band_mismatch("set_instance_sif_spectra", bands, sif_field_bands);
    // Set here, then possibly overridden by sync_sif_band_count from the arrays still present.
    n_sif_bands = bands;
    d_instance_sif_spectra.reset();
    instance_sif_bands = 0;
    if (!spectra.empty()) {
        d_instance_sif_spectra.assign(spectra, "instance sif spectra alloc", "instance sif spectra upload");
        instance_sif_bands = bands;
        instance_sif_instances = static_cast<std::size_t>(count);
    }
    sync_sif_band_count();
}

// After a clear, or an empty instance upload, the band count follows the arrays still present.
void SceneManager::sync_sif_band_count() {
    if (d_primitive_sif_spectra)
        n_sif_bands = primitive_sif_bands;
    else if (d_instance_sif_spectra)
        n_sif_bands = instance_sif_bands;
    else if (d_sif_spatial_spectra)
        n_sif_bands = sif_field_bands;
}

// Zeroing n_sif_bands first makes it 0 when no fluorescence array remains.
void SceneManager::clear_primitive_sif_spectra_on_device() {
    d_primitive_sif_spectra.reset();
    primitive_sif_bands = 0;
    n_sif_bands = 0;
    sync_sif_band_count();
}

void SceneManager::clear_instance_sif_spectra() {
    const auto change = begin_change("clear_instance_sif_spectra");
    d_instance_sif_spectra.reset();
    instance_sif_bands = 0;
    sync_sif_band_count();
}

// Materials and turbid media first: they need build() whatever the geometry did.
const char* SceneManager::change_refusal() const {
    if (materials().size() != built_material_count || turbid_media_changed)
        return kSceneChangedSinceBuild;
    return geometry_change_refusal(geometry_change());
}

// After the build-level refusal, checks that each optional per-material, per-primitive or
// per-instance dataset still matches the current counts. An absent dataset always passes. Example:
// temperatures set for 100 primitives in a 120-primitive scene throw "primitive temperatures were
// set for 100 primitives but the scene has 120; set them again or clear them".
void SceneManager::check_device_current() const {
    if (const char* refusal = change_refusal())
        throw std::runtime_error(refusal);
    const std::size_t n = static_cast<std::size_t>(n_primitives());
    const auto require = [](bool matches, const char* what, std::size_t held, std::size_t needed, const char* unit) {
        if (!matches)
            throw std::runtime_error(std::string(what) + " were set for " + std::to_string(held) + " " + unit +
                                     " but the scene has " + std::to_string(needed) +
                                     "; set them again or clear them");
    };
    // The device looks up every material id it meets in the medium map, which has no count of its own.
    require(material_medium_ids.empty() || material_medium_ids.size() == materials().size(), "material_medium_ids",
            material_medium_ids.size(), materials().size(), "materials");
    require(primitive_temperatures().empty() || primitive_temperatures().size() == n, "primitive temperatures",
            primitive_temperatures().size(), n, "primitives");
    require(primitive_emissivities().empty() || primitive_emissivities().size() == n, "primitive emissivities",
            primitive_emissivities().size(), n, "primitives");
    // Device buffers do not carry their element counts, so the counts recorded at upload time are
    // compared instead.
    require(!d_primitive_sif_spectra || primitive_sif_primitives == n, "primitive SIF spectra",
            primitive_sif_primitives, n, "primitives");
    const std::size_t count = instances().size();
    require(!d_instance_sif_spectra || instance_sif_instances == count, "instance SIF spectra", instance_sif_instances,
            count, "instances");
    require(turbid_thermal_instances == 0 || turbid_thermal_instances == count, "instance turbid thermal states",
            turbid_thermal_instances, count, "instances");
    require(!d_sif_spatial_spectra || sif_field_instances == count, "instance SIF source fields", sif_field_instances,
            count, "instances");
}

} // namespace dorv
