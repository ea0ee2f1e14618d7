/*
 * Fills a SceneFile from one binary stream in a fixed order: the mesh count, then for each mesh
 * its vertex and triangle counts and both arrays, then the instance count and each mesh_id with
 * its twelve floats, then one ray count, all origins, all directions, t_min and t_max. Bytes are
 * copied raw, in the host's byte order, and any short read throws, so read_scene returns a whole
 * scene or throws.
 */
#pragma once
// Reader of the scene files that benchmarks/canopy.py writes: little-endian counts, then the
// raw mesh, instance and ray arrays.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorv::benchmarks {

struct SceneFile {
    struct Mesh {
        std::vector<float> vertices;           // 3 per vertex
        std::vector<std::uint32_t> triangles;  // 3 per triangle
    };
    struct Instance {
        std::int32_t mesh_id;
        float transform[12]; // row-major 3x4
    };
    std::vector<Mesh> meshes;
    std::vector<Instance> instances;
    std::vector<float> origins, directions; // 3 per ray
    float t_min = 0, t_max = 0;
};

// The buffer must already hold count elements; a count of zero reads nothing and succeeds.
template <typename T>
void read_into(std::ifstream& in, T* values, std::uint64_t count) {
    in.read(reinterpret_cast<char*>(values), static_cast<std::streamsize>(sizeof(T) * count));
    if (!in)
        throw std::runtime_error("scene file ends early");
}

inline std::uint64_t read_count(std::ifstream& in) {
    std::uint64_t count = 0;
    read_into(in, &count, 1);
    return count;
}

inline SceneFile read_scene(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot open ") + path);
    SceneFile scene;
    scene.meshes.resize(read_count(in));
    for (auto& mesh : scene.meshes) {
        const std::uint64_t vertices = read_count(in), triangles = read_count(in);
        // Counts are of items, so a mesh of 10 vertices and 4 triangles reads 30 floats and 12
        // indices.
        mesh.vertices.resize(3 * vertices);
        mesh.triangles.resize(3 * triangles);
        read_into(in, mesh.vertices.data(), mesh.vertices.size());
        read_into(in, mesh.triangles.data(), mesh.triangles.size());
    }
    scene.instances.resize(read_count(in));
    for (auto& instance : scene.instances) {
        read_into(in, &instance.mesh_id, 1);
        read_into(in, instance.transform, 12);
    }
    const std::uint64_t rays = read_count(in);
    scene.origins.resize(3 * rays);
    scene.directions.resize(3 * rays);
    read_into(in, scene.origins.data(), scene.origins.size());
    read_into(in, scene.directions.data(), scene.directions.size());
    read_into(in, &scene.t_min, 1);
    read_into(in, &scene.t_max, 1);
    return scene;
}

} // namespace dorv::benchmarks
