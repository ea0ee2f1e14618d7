#pragma once
// Simple meshes for add_mesh: a subdivided icosahedron, an open tube and a gridded plane.
// All arithmetic is single precision.
#include <vector>

#include "common/vector_types.h"

namespace dorv::module {

// Appends to the three lists; indices are offset by the vertices already present.
void build_icosphere(int subdivisions, std::vector<float3>& vertices, std::vector<float3>& normals,
                     std::vector<int3>& triangles, float radius, float3 center);

void build_cylinder(int segments, float radius, float height, std::vector<float3>& vertices,
                    std::vector<float3>& normals, std::vector<int3>& triangles);

void build_ground_plane(float half_w, float half_h, float max_tri_edge, std::vector<float3>& vertices,
                        std::vector<float3>& normals, std::vector<int3>& triangles);

} // namespace dorv::module
