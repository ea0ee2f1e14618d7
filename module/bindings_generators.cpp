// make_ground_plane, make_sphere and make_cylinder: dicts of "vertices", "normals", "indices".
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/conversions.h"
#include "module/mesh_generators.h"
#include "module/registration.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// Collects the three lists a mesh builder fills, so each make_ function hands them to to_dict in
// one shape.
struct MeshLists {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    std::vector<int3> triangles;

    // Each list becomes its own numpy array under a fixed key; the triangles go out as "indices",
    // the name add_mesh reads.
    py::dict to_dict() const {
        py::dict result;
        result["vertices"] = to_numpy(vertices);
        result["normals"] = to_numpy(normals);
        result["indices"] = to_numpy(triangles);
        return result;
    }
};

// material_id is accepted but never read: the material is given to add_mesh instead.
py::dict make_ground_plane(float half_w, float half_h, int /*material_id*/, float max_tri_edge) {
    MeshLists mesh;
    build_ground_plane(half_w, half_h, max_tri_edge, mesh.vertices, mesh.normals, mesh.triangles);
    return mesh.to_dict();
}

// forcecast turns any numeric center into float32; unchecked<1> then refuses an array that is not
// one-dimensional.
py::dict make_sphere(float radius, const py::array_t<float, py::array::forcecast>& center, int subdivisions) {
    auto c = center.unchecked<1>();
    // Fewer than three values would leave the sphere's centre unread; more than three are accepted
    // and only the first three are used.
    if (c.shape(0) < 3)
        throw py::value_error("make_sphere: center must have 3 elements, got " + std::to_string(c.shape(0)));
    MeshLists mesh;
    // build_icosphere takes subdivisions first and the radius and centre after the output lists,
    // unlike this function's own argument order.
    build_icosphere(subdivisions, mesh.vertices, mesh.normals, mesh.triangles, radius, {c(0), c(1), c(2)});
    return mesh.to_dict();
}

py::dict make_cylinder(float radius, float height, int segments) {
    MeshLists mesh;
    // build_cylinder takes segments before radius and height, so the order here differs from
    // make_cylinder's own.
    build_cylinder(segments, radius, height, mesh.vertices, mesh.normals, mesh.triangles);
    return mesh.to_dict();
}

} // namespace

void register_mesh_generators(py::module_& m) {
    // The defaults give a 100 m by 100 m plane whose cells are at most 100 m on a side.
    m.def("make_ground_plane", &make_ground_plane, py::arg("half_w") = 50.0f, py::arg("half_h") = 50.0f,
          py::arg("material_id") = 0, py::arg("max_tri_edge") = 100.0f,
          "A flat grid in z = 0 over [-half_w, half_w] x [-half_h, half_h] (m), centred on the origin (over a "
          "periodic tile, place it at (half_w, half_h)), cut into cells whose sides are at most max_tri_edge. "
          "Returns a dict for add_mesh: \"vertices\" (N, 3) float32, \"normals\" (N, 3) all (0, 0, 1), \"indices\" "
          "(M, 3) int32. material_id is ignored: give the material to add_mesh.");
    m.def("make_sphere", &make_sphere, py::arg("radius"), py::arg("center"), py::arg("subdivisions") = 2,
          "A sphere of radius (m) around center (3 values): an icosahedron whose 20 triangles are split in four "
          "subdivisions times, with outward vertex normals. Returns the dict of make_ground_plane.");
    m.def("make_cylinder", &make_cylinder, py::arg("radius"), py::arg("height"), py::arg("segments") = 8,
          "An open tube (no caps) of radius (m) around the z axis from z = 0 to height, with segments sides and "
          "outward vertex normals. Returns the dict of make_ground_plane.");
}

} // namespace dorv::module
