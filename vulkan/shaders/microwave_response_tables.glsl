// Soil and trunk responses of the microwave wavefront, looked up in the caller's tables: the
// host fills them from the CPU evaluators of microwave/soil_models.h and trunk_models.h, which
// have no GLSL form. Each soil and trunk table holds, per soil or trunk, response_table_size rows
// at the incidence cosines j / (size - 1), j = 0 .. size - 1, and the shader interpolates
// linearly between the two rows around a cosine. The rows are what the CPU evaluators give at
// those cosines, so a cosine on a node returns them.
// Needs the soil and trunk buffers and the push constants `pc` declared before it is included.

#include "vec_math.glsl"

// Row j0 and weight f of the cosine |c| among `size` rows (size >= 2).
void cosine_node(float c, int size, out int j0, out float f) {
    const float x = clamp(abs(c), 0.0, 1.0) * float(size - 1);
    j0 = min(int(floor(x)), size - 2);
    f = x - float(j0);
}

// (T_B,H, T_B,V, R_H, R_V) of the rough soil: emission and reflectivities.
vec4 soil_passive_response(int soil, float c) {
    int j; float f;
    cosine_node(c, pc.response_table_size, j, f);
    const int base = (clamp(soil, 0, pc.soil_count - 1) * pc.response_table_size + j) * 4;
    const vec4 a = vec4(passive_soil[base], passive_soil[base + 1], passive_soil[base + 2], passive_soil[base + 3]);
    const vec4 b = vec4(passive_soil[base + 4], passive_soil[base + 5], passive_soil[base + 6], passive_soil[base + 7]);
    return mix(a, b, f);
}

// (sigma_HH, sigma_HV, sigma_VH, sigma_VV) of the rough soil, linear.
vec4 soil_active_response(int soil, float c) {
    int j; float f;
    cosine_node(c, pc.response_table_size, j, f);
    const int base = (clamp(soil, 0, pc.soil_count - 1) * pc.response_table_size + j) * 4;
    const vec4 a = vec4(active_soil[base], active_soil[base + 1], active_soil[base + 2], active_soil[base + 3]);
    const vec4 b = vec4(active_soil[base + 4], active_soil[base + 5], active_soil[base + 6], active_soil[base + 7]);
    return mix(a, b, f);
}

// (Gamma_H, Gamma_V) of the smooth interface.
vec2 soil_smooth_reflectivity(int soil, float c) {
    int j; float f;
    cosine_node(c, pc.response_table_size, j, f);
    const int base = (clamp(soil, 0, pc.soil_count - 1) * pc.response_table_size + j) * 2;
    return mix(vec2(smooth_soil[base], smooth_soil[base + 1]), vec2(smooth_soil[base + 2], smooth_soil[base + 3]), f);
}

// (Gamma_H,c, Gamma_V,c): the coherent reflectivities of the ground under a trunk.
vec2 soil_coherent_reflectivity(int soil, float c) {
    int j; float f;
    cosine_node(c, pc.response_table_size, j, f);
    const int base = (clamp(soil, 0, pc.soil_count - 1) * pc.response_table_size + j) * 2;
    return mix(vec2(dihedral_ground[base], dihedral_ground[base + 1]),
               vec2(dihedral_ground[base + 2], dihedral_ground[base + 3]), f);
}

const int kDihedralCosines = 257;
const int kDihedralAzimuths = 256;

// (T_B,H, T_B,V, Gamma_H, Gamma_V) of the trunk surface at the cosine between ray and normal.
vec4 trunk_response(int trunk, float c) {
    int j; float f;
    cosine_node(c, pc.response_table_size, j, f);
    const int base = (clamp(trunk, 0, pc.trunk_count - 1) * pc.response_table_size + j) * 4;
    const vec4 a = vec4(trunk_table[base], trunk_table[base + 1], trunk_table[base + 2], trunk_table[base + 3]);
    const vec4 b = vec4(trunk_table[base + 4], trunk_table[base + 5], trunk_table[base + 6], trunk_table[base + 7]);
    return mix(a, b, f);
}

// The trunk's axis (record values 4, 5, 6), as the CPU trunk-ground model reads it.
vec3 trunk_axis(int trunk) {
    const int base = clamp(trunk, 0, pc.trunk_count - 1) * 8;
    return vec3(trunk_records[base + 4], trunk_records[base + 5], trunk_records[base + 6]);
}

// Axis azimuth psi, 0 for an axis within 1e-6 of vertical.
float trunk_axis_azimuth(vec3 axis) {
    return sqrt(max(1.0 - axis.z * axis.z, 0.0)) >= 1e-6 ? atan(axis.y, axis.x) : 0.0;
}

float dihedral_value(int trunk, int i, int j, int p) {
    return trunk_dihedral[((trunk * kDihedralCosines + i) * kDihedralAzimuths + j) * 2 + p];
}

// (HH, VV) of the trunk's share of the trunk-ground double bounce for a wave travelling along
// d: the CPU trunk-ground backscatter divided by the ground's coherent reflectivities. The
// table is indexed by |d.z| at 257 nodes i / 256 and by the azimuth of d less the axis azimuth
// at 256 nodes 2 pi j / 256, periodic.
vec2 trunk_dihedral_response(int trunk, vec3 d) {
    const int k = clamp(trunk, 0, pc.trunk_count - 1);
    const float x = clamp(abs(d.z), 0.0, 1.0) * float(kDihedralCosines - 1);
    const int i = min(int(floor(x)), kDihedralCosines - 2);
    const float fi = x - float(i);
    float phi = atan(d.y, d.x) - trunk_axis_azimuth(trunk_axis(k));
    phi = mod(phi, kTwoPi);
    const float y = phi / kTwoPi * float(kDihedralAzimuths);
    const int j = clamp(int(floor(y)), 0, kDihedralAzimuths - 1);
    const int j1 = (j + 1) % kDihedralAzimuths;
    const float fj = clamp(y - float(j), 0.0, 1.0);
    vec2 result;
    for (int p = 0; p < 2; ++p) {
        const float low = mix(dihedral_value(k, i, j, p), dihedral_value(k, i, j1, p), fj);
        const float high = mix(dihedral_value(k, i + 1, j, p), dihedral_value(k, i + 1, j1, p), fj);
        result[p] = mix(low, high, fi);
    }
    return result;
}
