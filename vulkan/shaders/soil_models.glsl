// Soil responses of the microwave wavefront, looked up in the caller's tables. Each soil table
// holds, per soil, response_table_size rows at the incidence cosines j / (size - 1), j = 0 ..
// size - 1, and the shader interpolates linearly between the two rows around a cosine. The rows
// are what the CPU soil evaluators give at those cosines, so a cosine on a node returns them.
// Needs the soil buffers and the push constants `pc` declared before it is included.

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
