#pragma once
// A context on the stand-in for every test, small meshes, and the ledger checked after each
// test: once the test's scenes and the context are gone, no device memory, stream or OptiX
// object may remain.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "optix/context.h"
#include "optix/scene_manager.h"
#include "optix_standin/standin_fixture.h"

namespace dorv::optix_test {

struct Mesh {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    std::vector<int3> triangles;
};

// The unit square [0, 1]^2 at z = 0, two triangles facing +z.
inline Mesh unit_quad(bool with_normals = false) {
    Mesh mesh{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}};
    if (with_normals)
        mesh.normals.assign(4, float3{0, 0, 1});
    return mesh;
}

// The unit cube [0, 1]^3, twelve triangles.
inline Mesh unit_cube() {
    Mesh mesh;
    for (int i = 0; i < 8; ++i)
        mesh.vertices.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    mesh.triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                      {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return mesh;
}

inline int add(SceneManager& scene, const Mesh& mesh, int material_id = 0) {
    return scene.add_mesh(mesh.vertices, mesh.normals, mesh.triangles, material_id);
}

class OptixSceneTest : public standin::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        context = std::make_unique<OptiXContext>(0);
    }
    void TearDown() override {
        context.reset();
        EXPECT_EQ(standin::live_allocation_count(), 0u) << "device memory left after destruction";
        EXPECT_EQ(standin::live_stream_count(), 0u);
        EXPECT_EQ(standin::live_optix_object_count(), 0u);
        StandinTest::TearDown();
    }

    std::unique_ptr<OptiXContext> context;
};

} // namespace dorv::optix_test
