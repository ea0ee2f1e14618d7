/*
 * Tests shared backend types and their checks: default HitRecord and Ray values, validate_mesh's
 * exact messages and the order of its checks, validate_instance and validate_instances errors,
 * make_scaled_instance's transform, and spectral index arithmetic. one_triangle gives a valid mesh
 * that each mesh case alters in one way.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "common/backend_types.h"
#include "common/scene_types.h"
#include "common/spectral.h"
#include "common/validation.h"

namespace {

using dorv::backend::MeshGeometry;

// Three vertices and one triangle over them, which validate_mesh accepts, as the last check of
// MessagesInOrder shows.
MeshGeometry one_triangle() {
    MeshGeometry mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.triangles = {{0, 1, 2}};
    return mesh;
}

TEST(SharedTypes, DefaultsMatchTheConventions) {
    // A default hit record means no hit: both ids are -1, hit is false and the normal points along
    // +z.
    const dorv::backend::HitRecord hit;
    EXPECT_EQ(hit.instance_id, -1);
    EXPECT_EQ(hit.global_primitive_id, -1);
    EXPECT_FALSE(hit.hit);
    EXPECT_EQ(hit.normal.z, 1.0f);
    const dorv::backend::Ray ray;
    EXPECT_EQ(ray.mask, 255u);
    EXPECT_EQ(ray.direction.z, 1.0f);
    EXPECT_FLOAT_EQ(ray.t_min, 1e-4f);
}

TEST(MeshValidation, MessagesInOrder) {
    struct Case {
        MeshGeometry mesh;
        const char* message;
    };
    MeshGeometry no_vertex = one_triangle();
    no_vertex.vertices.clear();
    MeshGeometry no_triangle = one_triangle();
    no_triangle.triangles.clear();
    MeshGeometry bad_normals = one_triangle();
    bad_normals.normals = {{0, 0, 1}};
    MeshGeometry bad_index = one_triangle();
    // Triangles 0 and 1 are valid and triangle 2 holds -1, so the message names triangle 2:
    // negative indices are refused as well as indices past the end.
    bad_index.triangles.push_back({0, 1, 2});
    bad_index.triangles.push_back({0, -1, 2});
    MeshGeometry past_end = one_triangle();
    // Index 3 is one past the last of three vertices.
    past_end.triangles = {{0, 1, 3}};
    MeshGeometry not_finite = one_triangle();
    // The NaN vertex, at index 3, is used by no triangle, yet it is still refused.
    not_finite.vertices.push_back({0, 0, std::numeric_limits<float>::quiet_NaN()});
    MeshGeometry infinite = one_triangle();
    infinite.vertices[1].y = std::numeric_limits<float>::infinity();
    MeshGeometry index_first = past_end; // the index check runs first
    index_first.vertices[0].x = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {no_vertex, "mesh must contain at least one vertex"},
        {no_triangle, "mesh must contain at least one triangle"},
        {bad_normals, "mesh normals must be empty or have one entry per vertex"},
        {bad_index, "mesh triangle 2 references a vertex outside the vertex buffer"},
        {past_end, "mesh triangle 0 references a vertex outside the vertex buffer"},
        {not_finite, "mesh vertex 3 is not finite"},
        {infinite, "mesh vertex 1 is not finite"},
        {index_first, "mesh triangle 0 references a vertex outside the vertex buffer"},
    };
    // Each mesh must throw invalid_argument with exactly its text; one that is accepted records a
    // failure and the loop goes on to the next case.
    for (const Case& c : cases) {
        try {
            dorv::backend::validate_mesh(c.mesh);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_NO_THROW(dorv::backend::validate_mesh(one_triangle()));
}

TEST(InstanceValidation, MeshIdAndTransform) {
    // Mesh ids must lie in [0, mesh count): 3 of 2 and -1 both throw out_of_range. The zeroed
    // transform only needs to be non-null here.
    const float transform[12] = {};
    try {
        dorv::backend::validate_instance(3, 2, transform);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "instance mesh id 3 is outside [0, 2)");
    }
    EXPECT_THROW(dorv::backend::validate_instance(-1, 2, transform), std::out_of_range);
    try {
        // With a valid id, a null transform throws invalid_argument instead.
        dorv::backend::validate_instance(0, 2, nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "instance transform must not be null");
    }
    try {
        // The plural form checks its transforms pointer the same way, with its own message.
        dorv::backend::validate_instances(0, 2, nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "instance transforms must not be null");
    }
}

TEST(InstanceValidation, ShortFormTransform) {
    const auto instance = dorv::backend::make_scaled_instance(1, 2, 3, 4, 0.5f);
    // Row-major 3x4: 0.5 on the diagonal, with 2, 3 and 4 in the last column.
    const float expected[12] = {0.5f, 0, 0, 2, 0, 0.5f, 0, 3, 0, 0, 0.5f, 4};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(instance.transform[i], expected[i]);
}

TEST(SpectralAddressing, TablesAndRanges) {
    // 10 + 2 * 4 + 3 = 21.
    EXPECT_EQ(dorv::spectral::material_index(10, 2, 4, 3), 10 + 8 + 3);
    EXPECT_EQ(dorv::spectral::directional_sky_index(5, 1, 15, 31), 5 + 512 + 480 + 31);
    EXPECT_EQ(dorv::spectral::hosek_wilkie_index(0, 2, 9), 29);
    // Widened arithmetic: no wrap for large offsets and band counts.
    EXPECT_EQ(dorv::spectral::material_index(2147483647, 1, 2147483647, 0), 4294967294LL);
    // 2 + 3 = 5 ends at the size and fits, 3 + 3 = 6 runs past it, and a start of -1 is refused.
    EXPECT_TRUE(dorv::spectral::range_inside(2, 3, 5));
    EXPECT_FALSE(dorv::spectral::range_inside(3, 3, 5));
    EXPECT_FALSE(dorv::spectral::range_inside(-1, 1, 5));
}

} // namespace
