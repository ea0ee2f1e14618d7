#pragma once
// What a simulation reads of the spectral parameter array, checked on the host before it
// starts: each refusal names the item and the elements it would read. Each backend throws the
// text with its own exception type. Host code only.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bsdf.h"
#include "common/number_text.h"
#include "common/rpv_albedo_table.h"
#include "common/scene_types.h"
#include "common/spectral.h"

namespace dorv::spectral {

// Elements [offset, offset + count) that `item` reads.
struct SpectralRead {
    std::string item;
    std::int64_t offset = 0;
    std::int64_t count = 0;
};

// Empty when the read lies inside an array of size values.
inline std::string read_refusal(const SpectralRead& read, std::int64_t size) {
    if (range_inside(read.offset, read.count, size))
        return {};
    return read.item + " reads spectral parameters [" + std::to_string(read.offset) + ", " +
           std::to_string(read.offset + read.count) + ") outside the uploaded array of " + std::to_string(size) +
           " values";
}

// Values [first, first + count) of a read, counted from its offset, that the run never reads
// although they lie among those it does.
struct UnreadSpan {
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// Empty when every value the read takes is finite (a read outside the array is read_refusal's
// to refuse). A NaN or infinite spectral value would come out of a run as a plausible number:
// a NaN transmittance as an absorption of 0, an infinite sun as finite maps.
inline std::string value_refusal(const SpectralRead& read, std::span<const float> values, UnreadSpan unread = {}) {
    if (!range_inside(read.offset, read.count, static_cast<std::int64_t>(values.size())))
        return {};
    for (std::int64_t i = read.offset; i < read.offset + read.count; ++i) {
        const bool unread_value = i - read.offset >= unread.first && i - read.offset < unread.first + unread.count;
        if (!unread_value && !std::isfinite(values[static_cast<std::size_t>(i)]))
            return read.item + " reads spectral_params[" + std::to_string(i) +
                   "] = " + number_text(values[static_cast<std::size_t>(i)]) + " (its rows start at offset " +
                   std::to_string(read.offset) + "); every spectral value a simulation reads must be finite";
    }
    return {};
}

// The rows of a material that a run never reads although they lie within its read: a thermal
// image takes a two-sided material's emissivity (row 0) and transmittance (row 2), never its
// back reflectance (row 1).
inline UnreadSpan unread_rows(const MaterialData& material, std::int64_t scene_bands, bool thermal_image) {
    if (thermal_image && material.type == MaterialType::DiffuseTransmitting)
        return {scene_bands, scene_bands};
    return {};
}

// Empty when a material's rows are values its type can use: finite (value_refusal), and for an
// RPV material a Theta inside (-1, 1), where the Henyey-Greenstein factor has a value (at -1 or 1
// it is 0 / 0 toward the lobe's axis, and every view there would read NaN). thermal_image: the
// run reads the rows as a thermal image does (unread_rows).
inline std::string material_value_refusal(const SpectralRead& read, const MaterialData& material,
                                          std::int64_t scene_bands, std::span<const float> values,
                                          bool thermal_image = false) {
    if (std::string refusal = value_refusal(read, values, unread_rows(material, scene_bands, thermal_image));
        !refusal.empty())
        return refusal;
    if (material.type != MaterialType::RPV || scene_bands < 1 ||
        !range_inside(read.offset, 4 * scene_bands, static_cast<std::int64_t>(values.size())))
        return {};
    for (std::int64_t b = 0; b < scene_bands; ++b) {
        const float asymmetry = values[static_cast<std::size_t>(read.offset + 2 * scene_bands + b)];
        if (!(std::fabs(asymmetry) < 1.0f))
            return read.item + ", band " + std::to_string(b) + ": the RPV row Theta " + number_text(asymmetry) +
                   " must lie inside (-1, 1), where the Henyey-Greenstein factor has a value";
    }
    return {};
}

// A material's rows, read with the scene's band count. A thermal image reads row 0 of every
// material it meets as emissivity, whatever its type.
inline SpectralRead material_read(int id, const MaterialData& material, std::int64_t scene_bands, bool thermal_mode) {
    const std::int64_t rows = std::max<std::int64_t>(optics::material_row_count(material.type), thermal_mode ? 1 : 0);
    return {"material " + std::to_string(id), material.spectral_offset, rows * scene_bands};
}

// Albedos above 1 by less than this are the quadrature's error, not the lobe's.
inline constexpr double kAlbedoTolerance = 1e-4;

// An RPV lobe that scatters more than arrives: one whose directional albedo passes 1 at one of
// the table's incidences, and any lobe with k <= 0 that reflects at all, whose albedo grows as
// mu^(k - 1) toward the horizon and so passes 1 short of the table's lowest cosine however small
// rho0 is.
inline std::string rpv_energy_creation(const SpectralRead& read, const MaterialData& material,
                                       std::int64_t scene_bands, std::int64_t read_bands,
                                       std::span<const float> values) {
    // Only the bands the run reads: their lobes are the ones its own table integrates next.
    const std::int64_t bands = std::min(read_bands, scene_bands);
    const photons::RpvAlbedoTable table({&material, 1}, static_cast<int>(scene_bands), values,
                                        static_cast<int>(bands), {});
    const std::vector<float>& albedos = table.values();
    if (static_cast<std::int64_t>(albedos.size()) < bands * photons::kAlbedoCosines)
        return {};
    for (std::int64_t b = 0; b < bands; ++b) {
        const auto value = [&](int r) { return values[static_cast<std::size_t>(read.offset + r * scene_bands + b)]; };
        const float* row = albedos.data() + b * photons::kAlbedoCosines;
        const float* largest = std::max_element(row, row + photons::kAlbedoCosines);
        const bool past_one = double(*largest) > 1.0 + kAlbedoTolerance;
        const bool toward_horizon = value(1) <= 0.0f && *largest > 0.0f;
        if (!past_one && !toward_horizon)
            continue;
        const std::string rows = read.item + ", band " + std::to_string(b) + ": the RPV rows rho0 " +
                                 number_text(value(0)) + ", k " + number_text(value(1)) + ", Theta " +
                                 number_text(value(2)) + ", rho_c " + number_text(value(3)) + " reflect ";
        if (!past_one)
            return rows + "without bound the light arriving near the horizon (k <= 0)";
        // A quadrature's albedo, to the digits it has.
        char albedo[32];
        std::snprintf(albedo, sizeof albedo, "%.3g times", double(*largest));
        const float cosine = (float(largest - row) + 0.5f) / float(photons::kAlbedoCosines);
        return rows + (*largest < FLT_MAX ? std::string(albedo) : std::string("without bound")) +
               " the light arriving at incidence cosine " + number_text(cosine);
    }
    return {};
}

// What makes a material scatter more light than arrives: a reflectance or transmittance outside
// [0, 1], a side whose reflectance and transmittance add up to more than 1, or an RPV lobe whose
// directional albedo passes 1 at some incidence, in the first read_bands bands (those the run
// reads). Empty for rows that make no light, and for rows outside the array or not finite, which
// the entry check refuses.
inline std::string energy_creation(int id, const MaterialData& material, std::int64_t scene_bands,
                                   std::int64_t read_bands, std::span<const float> values) {
    const bool two_sided = material.type == MaterialType::DiffuseTransmitting;
    if (material.type != MaterialType::Diffuse && !two_sided && material.type != MaterialType::RPV)
        return {};
    const SpectralRead read = material_read(id, material, scene_bands, false);
    if (!read_refusal(read, static_cast<std::int64_t>(values.size())).empty() ||
        !material_value_refusal(read, material, scene_bands, values).empty())
        return {};
    if (material.type == MaterialType::RPV)
        return rpv_energy_creation(read, material, scene_bands, read_bands, values);
    const auto row = [&](int r, std::int64_t band) {
        return double(values[static_cast<std::size_t>(read.offset + r * scene_bands + band)]);
    };
    const char* const names[] = {two_sided ? "front reflectance" : "reflectance", "back reflectance", "transmittance"};
    const std::string lead = read.item + ", band ";
    for (std::int64_t b = 0; b < std::min(read_bands, scene_bands); ++b) {
        for (int r = 0; r < optics::material_row_count(material.type); ++r)
            if (row(r, b) < 0.0 || row(r, b) > 1.0)
                return lead + std::to_string(b) + ": " + names[r] + " " + number_text(float(row(r, b))) +
                       " lies outside [0, 1]";
        for (int side = 0; two_sided && side < 2; ++side)
            if (row(side, b) + row(2, b) > 1.0 + 1e-6)
                return lead + std::to_string(b) + ": " + names[side] + " " + number_text(float(row(side, b))) +
                       " + transmittance " + number_text(float(row(2, b))) + " is above 1";
    }
    return {};
}

// What makes a material create energy in a thermal image, where row 0 of a Lambertian material is
// the emissivity of both sides and each side reflects what it neither emits nor transmits: an
// emissivity or transmittance outside [0, 1], or the two adding up to more than 1, where a side
// would reflect less than nothing. An RPV lobe as energy_creation finds it. The back reflectance
// (row 1) of a two-sided material is not read: thermal mode never uses it.
inline std::string thermal_energy_creation(int id, const MaterialData& material, std::int64_t scene_bands,
                                           std::span<const float> values) {
    const bool two_sided = material.type == MaterialType::DiffuseTransmitting;
    if (material.type != MaterialType::Diffuse && !two_sided)
        return energy_creation(id, material, scene_bands, scene_bands, values);
    const SpectralRead read = material_read(id, material, scene_bands, false);
    if (!read_refusal(read, static_cast<std::int64_t>(values.size())).empty() ||
        !material_value_refusal(read, material, scene_bands, values, true).empty())
        return {};
    const auto row = [&](int r, std::int64_t band) {
        return values[static_cast<std::size_t>(read.offset + r * scene_bands + band)];
    };
    const std::string lead = read.item + ", band ";
    for (std::int64_t b = 0; b < scene_bands; ++b) {
        for (int r : {0, 2}) {
            if (r == 2 && !two_sided)
                continue;
            if (row(r, b) < 0.0f || row(r, b) > 1.0f)
                return lead + std::to_string(b) + ": " + (r == 0 ? "emissivity " : "transmittance ") +
                       number_text(row(r, b)) + " lies outside [0, 1]";
        }
        if (two_sided && double(row(0, b)) + double(row(2, b)) > 1.0 + 1e-6)
            return lead + std::to_string(b) + ": emissivity " + number_text(row(0, b)) + " + transmittance " +
                   number_text(row(2, b)) + " is above 1, where its sides would reflect 1 - emissivity - "
                   "transmittance (they reflect nothing)";
    }
    return {};
}

// An RPV amplitude rho0 below 0 in some band, which no surface has. The lobe is clamped at 0,
// so such rows reflect only where the hot-spot factor is negative as well (rho_c > 2): a soil
// given a negative rho0 by mistake renders black, or shows a ring about the hot spot alone.
// Empty for other types and for rows the entry check refuses. read_bands: the bands the run reads.
inline std::string negative_rpv_amplitude(int id, const MaterialData& material, std::int64_t scene_bands,
                                          std::int64_t read_bands, std::span<const float> values) {
    if (material.type != MaterialType::RPV)
        return {};
    const SpectralRead read = material_read(id, material, scene_bands, false);
    if (!read_refusal(read, static_cast<std::int64_t>(values.size())).empty() ||
        !material_value_refusal(read, material, scene_bands, values).empty())
        return {};
    for (std::int64_t b = 0; b < std::min(read_bands, scene_bands); ++b) {
        const float rho0 = values[static_cast<std::size_t>(read.offset + b)];
        if (rho0 < 0.0f)
            return read.item + ", band " + std::to_string(b) + ": the RPV row rho0 " + number_text(rho0) +
                   " lies below 0, so the lobe, clamped at 0, reflects only where its hot-spot factor is negative "
                   "too (nowhere unless rho_c > 2)";
    }
    return {};
}

// Sky offsets as stored, -1 for a sky that is off.
struct LightSourceOffsets {
    std::int64_t sun = 0;
    std::int64_t sky = -1;
    std::int64_t directional_sky = -1;
    std::int64_t hw_sky = -1;
};

// The sun spectrum and every sky that is on, for the bands a simulation addresses.
inline std::vector<SpectralRead> light_source_reads(const LightSourceOffsets& offsets, std::int64_t bands) {
    std::vector<SpectralRead> reads{{"the sun spectrum", offsets.sun, bands}};
    if (offsets.sky != -1)
        reads.push_back({"the isotropic sky", offsets.sky, bands});
    if (offsets.directional_sky != -1)
        reads.push_back({"the directional sky table", offsets.directional_sky, bands * kSkyTablePerBand});
    if (offsets.hw_sky != -1)
        reads.push_back({"the Hosek-Wilkie sky", offsets.hw_sky, bands * kHosekWilkieCoefficients});
    return reads;
}

inline std::string light_source_refusal(const LightSourceOffsets& offsets, std::int64_t bands, std::int64_t size) {
    for (const SpectralRead& read : light_source_reads(offsets, bands))
        if (std::string refusal = read_refusal(read, size); !refusal.empty())
            return refusal;
    return {};
}

inline std::string light_source_value_refusal(const LightSourceOffsets& offsets, std::int64_t bands,
                                              std::span<const float> values) {
    for (const SpectralRead& read : light_source_reads(offsets, bands))
        if (std::string refusal = value_refusal(read, values); !refusal.empty())
            return refusal;
    return {};
}

// A run in thermal mode that is not an image reads at most one wavelength per band it addresses.
inline std::string thermal_wavelength_refusal(bool thermal_mode, std::size_t wavelengths, int bands) {
    if (!thermal_mode || wavelengths >= static_cast<std::size_t>(std::max(bands, 0)))
        return {};
    return "thermal mode has " + std::to_string(wavelengths) + " wavelengths but the simulation uses " +
           std::to_string(bands) + " bands";
}

// A thermal image takes one wavelength per band, and no more: a wavelength past the bands would
// be dropped in silence, and the bands read as the caller may not have meant.
inline std::string thermal_image_wavelength_refusal(bool thermal_mode, std::size_t wavelengths, int bands) {
    if (!thermal_mode || wavelengths == static_cast<std::size_t>(std::max(bands, 0)))
        return {};
    return "thermal mode requires one wavelength per band: set_thermal_mode gave " + std::to_string(wavelengths) +
           " wavelengths for the scene's " + std::to_string(bands) + " bands";
}

} // namespace dorv::spectral
