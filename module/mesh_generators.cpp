/*
 * Builds three meshes into caller-supplied vertex, normal and triangle lists: a sphere made by
 * splitting each face of a unit icosahedron into four a given number of times, an open tube of
 * quads around the z axis, and a flat grid in the z = 0 plane. Each builder works out its final
 * vertex count in 64-bit arithmetic and throws std::invalid_argument before appending anything if
 * an index would not fit int32. The tube and the plane also call require_memory_for before
 * writing. All three append to the lists rather than replacing them, and only the sphere offsets
 * its indices by the vertices already present.
 */
#include "module/mesh_generators.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/memory_limit.h"
#include "common/number_text.h"

namespace dorv::module {
namespace {

// Vertex totals are computed as int64 and compared with this, so the comparison cannot itself
// overflow; a mesh may hold at most this many vertices, which keeps the largest index at or below
// int32 max.
constexpr std::int64_t kMaxIndexCount = std::numeric_limits<std::int32_t>::max();

// Every pass adds three vertices per triangle, so after k passes there are
// 12 + 20 * (4^k - 1) vertices; 13 passes is the most that int32 indices can address.
constexpr int kMaxSubdivisions = 13;

// Plain division by the Euclidean length; a zero vector gives 0/0, so NaN components.
float3 normalised(float3 v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

// Midpoint of the chord, pushed back onto the unit sphere so that every subdivided vertex stays at
// distance 1 from the origin.
float3 unit_midpoint(float3 a, float3 b) {
    return normalised({(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f});
}

void base_icosahedron(std::vector<float3>& unit, std::vector<int3>& faces) {
    // The twelve points (0, ±1, ±phi) in cyclic order are the icosahedron's corners, each at
    // length sqrt(1 + phi^2), about 1.902, so dividing by norm puts them on the unit sphere.
    const float phi = static_cast<float>(1.6180339887498949);
    const float norm = std::sqrt(1.0f + phi * phi);
    const float3 corners[12] = {{-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0},
                                {0, -1, phi}, {0, 1, phi}, {0, -1, -phi}, {0, 1, -phi},
                                {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1}};
    for (const float3& c : corners)
        unit.push_back({c.x / norm, c.y / norm, c.z / norm});
    // Twenty faces over the twelve corners; subdivide keeps each face's vertex order, so every
    // finer triangle inherits the winding given here.
    faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
             {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
             {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
}

// Midpoints are not shared between neighbours: each triangle adds its own three.
void subdivide(std::vector<float3>& unit, std::vector<int3>& faces) {
    // One pass turns V vertices and F faces into V + 3F and 4F: 12 and 20 become 72 and 80, then
    // 312 and 320.
    std::vector<int3> finer;
    finer.reserve(faces.size() * 4);
    // Reserving the three new vertices per face up front means the push_backs below never
    // reallocate unit during the loop.
    unit.reserve(unit.size() + faces.size() * 3);
    for (const int3& f : faces) {
        // The three midpoints of this face take the next three indices, in the order they are
        // pushed below.
        const int m1 = static_cast<int>(unit.size());
        const int m2 = m1 + 1;
        const int m3 = m1 + 2;
        // Corners are copied by value before the pushes, so they stay valid whatever push_back
        // does to the vector.
        const float3 pa = unit[f.x], pb = unit[f.y], pc = unit[f.z];
        unit.push_back(unit_midpoint(pa, pb));
        unit.push_back(unit_midpoint(pb, pc));
        unit.push_back(unit_midpoint(pc, pa));
        // The three corner triangles keep the parent's orientation: (x, m1, m3) runs corner x,
        // then the midpoint toward y, then the midpoint toward z, just as x, y, z does. The fourth
        // is the centre triangle.
        finer.push_back({f.x, m1, m3});
        finer.push_back({f.y, m2, m1});
        finer.push_back({f.z, m3, m2});
        finer.push_back({m1, m2, m3});
    }
    faces = std::move(finer);
}

// Number of cells along one side, ceil(extent / max_edge), so no cell is wider than max_edge: an
// extent of 10 with max_edge 3 gives ceil(3.33) = 4 cells of 2.5.
int grid_cells(float extent, float max_edge, const char* name) {
    // A zero max_edge makes this +inf, or NaN when the extent is also 0; the negated comparison
    // below rejects both, since NaN compares false.
    const float cells = std::ceil(extent / max_edge);
    // 2^31 is the first float that no longer converts to int32.
    if (!(cells < 2147483648.0f))
        throw std::invalid_argument(std::string("make_ground_plane: ") + name + " / max_tri_edge = " +
                                    number_text(cells) + " cells, outside [1, 2147483647]");
    // A zero or negative extent clamps to a single cell.
    return cells < 1.0f ? 1 : static_cast<int>(cells);
}

} // namespace

// A negative subdivision count skips the loop and leaves the bare icosahedron.
void build_icosphere(int subdivisions, std::vector<float3>& vertices, std::vector<float3>& normals,
                     std::vector<int3>& triangles, float radius, float3 center) {
    if (subdivisions > kMaxSubdivisions)
        throw std::invalid_argument("make_sphere: subdivisions=" + std::to_string(subdivisions) +
                                    " exceeds " + std::to_string(kMaxSubdivisions) +
                                    ", the most that int32 vertex indices can address");
    std::vector<float3> unit;
    std::vector<int3> faces;
    base_icosahedron(unit, faces);
    for (int pass = 0; pass < subdivisions; ++pass)
        subdivide(unit, faces);

    // Vertices already in the list; the new block must end within int32 range, since its indices
    // are shifted by this much.
    const std::int64_t base = static_cast<std::int64_t>(vertices.size());
    if (base + static_cast<std::int64_t>(unit.size()) > kMaxIndexCount)
        throw std::invalid_argument("make_sphere: vertex count exceeds the int32 index range");
    for (const float3& u : unit) {
        // Each unit point is scaled by radius and moved to center; its unit vector is the radial
        // normal.
        vertices.push_back({center.x + radius * u.x, center.y + radius * u.y, center.z + radius * u.z});
        normals.push_back(u);
    }
    // Safe narrowing: base plus the new vertices was checked against int32 max above.
    const int offset = static_cast<int>(base);
    for (const int3& f : faces)
        triangles.push_back({f.x + offset, f.y + offset, f.z + offset});
}

// A negative segment count appends nothing, and zero throws.
void build_cylinder(int segments, float radius, float height, std::vector<float3>& vertices,
                    std::vector<float3>& normals, std::vector<int3>& triangles) {
    if (segments < 0)
        return;
    if (segments == 0)
        throw std::invalid_argument("make_cylinder: segments must be at least 1 (or negative for an empty mesh)");
    // There are segments + 1 angle steps, each with a bottom and a top vertex. The first and last
    // steps both sit at angle 0, so the seam has its own vertices.
    if (2 * (static_cast<std::int64_t>(segments) + 1) > kMaxIndexCount)
        throw std::invalid_argument("make_cylinder: segments=" + std::to_string(segments) +
                                    " gives more vertices than int32 indices can address");
    // Vertices and normals, triangles, and the copies handed to numpy.
    require_memory_for(bytes_for({2 * (static_cast<std::int64_t>(segments) + 1)}, 2 * 2 * sizeof(float3)) +
                           bytes_for({2 * static_cast<std::int64_t>(segments)}, 2 * sizeof(int3)),
                       "a cylinder of " + std::to_string(segments) + " segments");
    // Vertex 2i lies on the z = 0 ring and 2i + 1 on the z = height ring, at angle
    // 2*pi*i/segments; the normals are radial with no z part.
    const float s = static_cast<float>(segments);
    for (int i = 0; i <= segments; ++i) {
        const float angle = (static_cast<float>(i) * 6.2831855f) / s;
        const float c = std::cos(angle);
        const float n = std::sin(angle);
        vertices.push_back({radius * c, radius * n, 0.0f});
        normals.push_back({c, n, 0.0f});
        vertices.push_back({radius * c, radius * n, height});
        normals.push_back({c, n, 0.0f});
    }
    // One quad per segment, as two triangles: segments = 4 gives 10 vertices, j = 0, 2, 4, 6, and
    // 8 triangles. The last quad uses vertices 2*segments and 2*segments + 1, the duplicated seam.
    for (int j = 0; j <= 2 * segments - 2; j += 2) {
        triangles.push_back({j, j + 2, j + 1});
        triangles.push_back({j + 1, j + 2, j + 3});
    }
}

void build_ground_plane(float half_w, float half_h, float max_tri_edge, std::vector<float3>& vertices,
                        std::vector<float3>& normals, std::vector<int3>& triangles) {
    // grid_cells catches a NaN or infinite ratio, but a finite max_tri_edge alone does not guard
    // against inf / finite; this check rejects non-finite inputs outright.
    if (!std::isfinite(half_w) || !std::isfinite(half_h) || !std::isfinite(max_tri_edge))
        throw std::invalid_argument("make_ground_plane: half_w, half_h and max_tri_edge must be finite");
    const int nx = grid_cells(half_w + half_w, max_tri_edge, "2 * half_w");
    const int ny = grid_cells(half_h + half_h, max_tri_edge, "2 * half_h");
    const std::int64_t row = static_cast<std::int64_t>(nx) + 1;
    // For example, half_w 5, half_h 2 and max_tri_edge 2 give nx = 5 and ny = 2: 6 * 3 = 18
    // vertices and 2 * 5 * 2 = 20 triangles.
    const std::int64_t vertex_count = row * (static_cast<std::int64_t>(ny) + 1);
    if (vertex_count > kMaxIndexCount)
        throw std::invalid_argument("make_ground_plane: " + std::to_string(nx) + " x " + std::to_string(ny) +
                                    " cells give more vertices than int32 indices can address");
    require_memory_for(bytes_for({vertex_count}, 2 * 2 * sizeof(float3)) + bytes_for({nx, ny}, 2 * 2 * sizeof(int3)),
                       "a ground plane of " + extents_text({nx, ny}) +
                           " cells (2 * half_w / max_tri_edge x 2 * half_h / max_tri_edge)");
    // Reserving relative to the current sizes keeps any earlier contents and avoids regrowth
    // during the loops.
    vertices.reserve(vertices.size() + static_cast<std::size_t>(vertex_count));
    normals.reserve(normals.size() + static_cast<std::size_t>(vertex_count));
    triangles.reserve(triangles.size() + 2 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (int i = 0; i <= ny; ++i) {
        for (int j = 0; j <= nx; ++j) {
            // Row-major grid: vertex i * (nx + 1) + j sits at x = -half_w + j * (2 * half_w / nx),
            // so j = 0 and j = nx land on the two edges.
            const float x = (static_cast<float>(j) / static_cast<float>(nx)) * (half_w + half_w) - half_w;
            const float y = (static_cast<float>(i) / static_cast<float>(ny)) * (half_h + half_h) - half_h;
            vertices.push_back({x, y, 0.0f});
            normals.push_back({0.0f, 0.0f, 1.0f});
        }
    }
    // Fits int because the vertex count, which is at least row, passed the int32 check.
    const int w = static_cast<int>(row);
    for (int i = 0; i < ny; ++i) {
        for (int j = 0; j < nx; ++j) {
            const int a = i * w + j;
            // With positive half extents, a is the cell's lower-left corner, a + 1 lies one step
            // in +x and a + w one step in +y. Both triangles then run counter-clockwise seen from
            // +z, matching the (0, 0, 1) normals.
            triangles.push_back({a, a + 1, a + w});
            triangles.push_back({a + 1, a + w + 1, a + w});
        }
    }
}

} // namespace dorv::module
