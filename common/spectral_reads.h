#pragma once
// What a simulation reads of the spectral parameter array, checked on the host before it
// starts: each refusal names the item and the elements it would read. Each backend throws the
// text with its own exception type. Host code only.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/bsdf.h"
#include "common/scene_types.h"
#include "common/spectral.h"

namespace dorv::spectral {

// Empty when elements [offset, offset + count) lie inside an array of size values.
inline std::string read_refusal(const std::string& item, std::int64_t offset, std::int64_t count, std::int64_t size) {
    if (range_inside(offset, count, size))
        return {};
    return item + " reads spectral parameters [" + std::to_string(offset) + ", " + std::to_string(offset + count) +
           ") outside the uploaded array of " + std::to_string(size) + " values";
}

// A material's rows, read with the scene's band count. A thermal image reads row 0 of every
// material it meets as emissivity, whatever its type.
inline std::string material_read_refusal(int id, const MaterialData& material, std::int64_t scene_bands,
                                         bool thermal_mode, std::int64_t size) {
    const std::int64_t rows = std::max<std::int64_t>(optics::material_row_count(material.type), thermal_mode ? 1 : 0);
    return read_refusal("material " + std::to_string(id), material.spectral_offset, rows * scene_bands, size);
}

// Sky offsets as stored, -1 for a sky that is off.
struct LightSourceOffsets {
    std::int64_t sun = 0;
    std::int64_t sky = -1;
    std::int64_t directional_sky = -1;
    std::int64_t hw_sky = -1;
};

// The sun spectrum and every sky that is on, for the bands a simulation addresses.
inline std::string light_source_refusal(const LightSourceOffsets& offsets, std::int64_t bands, std::int64_t size) {
    std::string refusal = read_refusal("the sun spectrum", offsets.sun, bands, size);
    if (refusal.empty() && offsets.sky != -1)
        refusal = read_refusal("the isotropic sky", offsets.sky, bands, size);
    if (refusal.empty() && offsets.directional_sky != -1)
        refusal = read_refusal("the directional sky table", offsets.directional_sky, bands * kSkyTablePerBand, size);
    if (refusal.empty() && offsets.hw_sky != -1)
        refusal = read_refusal("the Hosek-Wilkie sky", offsets.hw_sky, bands * kHosekWilkieCoefficients, size);
    return refusal;
}

// Thermal mode reads one wavelength per band.
inline std::string thermal_wavelength_refusal(bool thermal_mode, std::size_t wavelengths, int bands) {
    if (!thermal_mode || wavelengths >= static_cast<std::size_t>(std::max(bands, 0)))
        return {};
    return "thermal mode has " + std::to_string(wavelengths) + " wavelengths but the simulation uses " +
           std::to_string(bands) + " bands";
}

} // namespace dorv::spectral
