// The caller's numbering of the triangles the driver reports. build() hands the driver each
// mesh's triangles in a spatial order (vulkan/spatial_order.h) and each instance record carries
// its mesh id in its shader-binding-table offset, which a ray query reads but no shader binding
// table uses. Every shader reads a hit's triangle only through caller_triangle, from the
// includer's TriangleOrder buffer: word m is where mesh m's order starts, followed by each
// mesh's caller numbers in the driver's order.
#ifndef DORV_PRIMITIVE_ORDER_GLSL
#define DORV_PRIMITIVE_ORDER_GLSL

// The caller's number, within its mesh, of the candidate (committed false) or committed
// triangle of the query; a number outside the table reads as the table's last word.
int caller_triangle(rayQueryEXT query, bool committed) {
    const int last = max(int(triangle_order.length()) - 1, 0);
    // The queries take only a constant for `committed`.
    const int mesh = int(committed ? rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(query, true)
                                   : rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(query, false));
    const int start = int(triangle_order[clamp(mesh, 0, last)]);
    const int driver = committed ? rayQueryGetIntersectionPrimitiveIndexEXT(query, true)
                                 : rayQueryGetIntersectionPrimitiveIndexEXT(query, false);
    return int(triangle_order[clamp(start + driver, 0, last)]);
}

#endif
