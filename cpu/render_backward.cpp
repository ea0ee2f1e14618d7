#include "cpu/render_backward.h"

#include "common/memory_limit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/camera_paths.h"
#include "common/optics.h"
#include "common/spectral.h"
#include "common/depth_override.h"
#include "common/photon_arguments.h"
#include "common/rpv_albedo_table.h"
#include "common/thermal_values.h"
#include "cpu/entry_check.h"
#include "cpu/parallel_chunks.h"
#include "cpu/run_progress.h"
#include "cpu/workers.h"

namespace dorv::embree {
namespace {

using optics::CameraHit;
using optics::CameraStep;

// One path between its queries (rows of the worker's path tables).
using PathState = optics::CameraPath<double>;

// Everything a path reads, taken from the scene once per render so that the inner loop
// touches plain values and pointers only. The box top is as the last build or refit left it.
struct ImageScene : optics::CameraScene {
    const EmbreeSceneManager* manager = nullptr;
    std::int64_t param_count = 0;

    std::vector<double> wavelength_m, wavelength_m5; // per band: lambda and lambda^5

    // Lambertian materials scatter with one value per band throughout each lobe, so each
    // lobe's values are formed once per render: [material][thermal][row][band], then one block
    // of zeros. lambertian[m] tells whether material m's lobes are in the table.
    std::vector<float> lobes;
    std::vector<unsigned char> lambertian;

    // What the RPV materials reflect by cosine, for their thermal emission; none in optical images.
    std::optional<photons::RpvAlbedoTable> rpv_table;
};

using optics::kLambertianRows;
constexpr int kLobesPerMaterial = 2 * kLambertianRows;

void tabulate_lobes(ImageScene& s) {
    const auto materials = std::size_t(s.material_count);
    const auto bands = std::size_t(s.bands);
    s.lobes.assign((materials * kLobesPerMaterial + 1) * bands, 0.0f);
    s.lambertian.assign(materials, 0);
    for (std::size_t m = 0; m < materials; ++m) {
        const MaterialData& material = s.materials[m];
        if (!optics::is_lambertian(material.type)) continue;
        // Materials no instance uses were never checked against the spectral array.
        const int rows = optics::material_row_count(material.type);
        if (!spectral::range_inside(material.spectral_offset, std::int64_t(rows) * s.bands, s.param_count)) continue;
        float* lobe = &s.lobes[m * kLobesPerMaterial * bands];
        for (int thermal = 0; thermal < 2; ++thermal)
            for (int r = 0; r < rows; ++r)
                for (int b = 0; b < s.bands; ++b) {
                    auto row = [&](int i) {
                        return s.params[spectral::material_index(material.spectral_offset, i, s.bands, b)];
                    };
                    lobe[std::size_t(thermal * kLambertianRows + r) * bands + std::size_t(b)] =
                        optics::lambertian_value(material.type, r, row, thermal != 0);
                }
        s.lambertian[m] = 1;
    }
}

// What eval_bsdf gives in every band for these directions (local z components), read from
// the lobe table; null where it must be evaluated band by band (other material types, and
// NaN directions, whose NaN it passes on).
const float* lobe_values(const ImageScene& s, const CameraHit& hit, const MaterialData& material, float wo_z,
                         float wi_z, bool thermal) {
    const auto m = std::size_t(hit.material_id);
    if (!s.lambertian[m] || wo_z != wo_z || wi_z != wi_z) return nullptr;
    const auto bands = std::size_t(s.bands);
    const int row = optics::lambertian_row(material.type, wo_z, wi_z, hit.back_face);
    if (row < 0) return &s.lobes[std::size_t(s.material_count) * kLobesPerMaterial * bands];
    return &s.lobes[(m * kLobesPerMaterial + std::size_t((thermal ? kLambertianRows : 0) + row)) * bands];
}

ImageScene snapshot(const EmbreeSceneManager& scene, int max_depth, int rr_depth) {
    ImageScene s;
    s.manager = &scene;
    s.params = scene.spectral_params().data();
    s.param_count = std::int64_t(scene.spectral_params().size());
    s.materials = scene.materials().data();
    s.material_count = std::int64_t(scene.materials().size());
    s.bands = s.row_bands = scene.num_bands();
    s.max_depth = max_depth;
    s.rr_depth = rr_depth;

    s.camera = optics::camera_model(scene.sensor());
    s.terrain_following = scene.terrain_following();

    s.sun = scene.emitter().direction;
    // The entry check has placed the sun spectrum and every sky that is on inside the array.
    s.sun_irradiance = s.params + scene.emitter().spectral_offset;
    s.sky = scene.sky();

    s.tile = {scene.repetition_count(), scene.scene_x_size(), scene.scene_y_size()};
    s.box_top = scene.max_height();
    const optics::SceneHeights heights = scene.traced_heights();
    s.top = heights.top;
    s.bottom = heights.bottom;

    s.n_primitives = scene.n_primitives();
    s.thermal = scene.thermal_mode();
    if (s.thermal) {
        for (int b = 0; b < s.bands; ++b) {
            const double lambda = double(scene.thermal_wavelengths()[std::size_t(b)]) * 1e-9;
            s.wavelength_m.push_back(lambda);
            s.wavelength_m5.push_back(lambda * lambda * lambda * lambda * lambda);
        }
    }
    if (s.thermal) {
        s.rpv_table.emplace(photons::RpvAlbedoTable::of_run(scene, s.bands));
        s.rpv_albedo = s.rpv_table->view();
    }
    if (std::int64_t(scene.primitive_temperatures().size()) == s.n_primitives)
        s.temperatures = scene.primitive_temperatures().data();
    s.sif_only = scene.sif_only_mode();
    const auto& sif = scene.primitive_sif_spectra();
    if (s.sif_only && !sif.empty() && scene.sif_band_count() == s.bands &&
        std::int64_t(sif.size()) == std::int64_t(s.bands) * s.n_primitives)
        s.sif = sif.data();

    tabulate_lobes(s);
    return s;
}

constexpr int kPacket = EmbreeSceneManager::kPacketWidth;

// Passes whose paths a tile traces together, as one wavefront: the more paths, the fuller the
// packets of the later bounces, most of whose paths have left the scene. Many bands make
// fewer passes, so that a worker's per-band path tables stay within kWavefrontValues doubles
// (beyond 4,096 bands, one pass of a tile: 16 values a band, as the pixel sums).
constexpr int kMostPassesPerGroup = 32;
constexpr std::int64_t kWavefrontValues = std::int64_t(1) << 16;

int passes_per_group(int n_bands) {
    const std::int64_t fitting = kWavefrontValues / (std::int64_t(kPacket) * n_bands);
    return int(std::clamp<std::int64_t>(fitting, 1, kMostPassesPerGroup));
}

// Paths of a wavefront: a tile's pixels over a group of passes.
std::size_t wavefront_paths(int n_bands) { return std::size_t(kPacket) * std::size_t(passes_per_group(n_bands)); }

// A wavefront's paths that are still traced, in path order, with the answers of this depth's
// queries: the closest hit, and, for a camera ray's hit that asks, whether the sun is hidden
// (the first query of its test).
struct Wave {
    explicit Wave(std::size_t paths) : path(paths), hits(paths), tested(paths), blocked(paths) {}
    int live = 0;
    std::vector<int> path;
    std::vector<backend::HitRecord> hits;
    std::vector<unsigned char> tested;
    std::vector<unsigned char> blocked;
};

// Per-worker state kept across all samples and passes of a render: the paths of a wavefront
// (the first also serves a path traced alone), the pixel sums and the query counts. Aligned
// to a cache line so that workers' counters never share one.
struct alignas(64) PathScratch {
    explicit PathScratch(int n_bands)
        : throughput(wavefront_paths(n_bands) * std::size_t(n_bands)),
          radiance(wavefront_paths(n_bands) * std::size_t(n_bands)), paths(wavefront_paths(n_bands)),
          started(wavefront_paths(n_bands)), wave(wavefront_paths(n_bands)),
          pixel_sum(std::size_t(kPacket) * std::size_t(n_bands)), planck(std::size_t(n_bands)) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            paths[p].throughput = &throughput[p * std::size_t(n_bands)];
            paths[p].radiance = &radiance[p * std::size_t(n_bands)];
        }
    }
    PathScratch(const PathScratch&) = delete; // the paths point into the tables
    PathScratch& operator=(const PathScratch&) = delete;

    std::vector<double> throughput; // [path][band]
    std::vector<double> radiance;   // [path][band]
    std::vector<PathState> paths;
    std::vector<unsigned char> started; // per path: its camera sample sees the scene
    Wave wave;
    std::vector<double> pixel_sum;
    // Black-body radiance per band (as float) at planck_temperature: hits of one material
    // mostly share a temperature, and exp is the dearest step of their emission.
    std::vector<float> planck;
    float planck_temperature = 0.0f; // 0: nothing kept yet
    std::uint64_t closest_rays = 0;
    std::uint64_t shadow_rays = 0;
    std::vector<LoggedRay>* log = nullptr; // the current work item's queries, when logged
};

void log_ray(PathScratch& scratch, float3 origin, float3 direction, float t_min, float t_max, bool shadow) {
    if (scratch.log != nullptr) [[unlikely]]
        scratch.log->push_back({origin, direction, t_min, t_max, shadow});
}

// Counted wrappers of the two scene queries. The counts also pace the looks at the run's stop
// flag that let a stopping run leave a long walk through the tile walls at once.
backend::HitRecord closest_hit(const ImageScene& s, PathScratch& scratch, float3 origin, float3 direction,
                               float t_min = optics::kRayTMin) {
    end_chunk_if_run_stopping(++scratch.closest_rays);
    log_ray(scratch, origin, direction, t_min, optics::kRayTMax, false);
    return s.manager->trace_ray(origin, direction, t_min, optics::kRayTMax);
}

CameraHit camera_hit(const backend::HitRecord& hit) {
    return {hit.hit,         hit.position,           hit.normal,        hit.geometric_normal,
            hit.material_id, hit.global_primitive_id, hit.is_back_face, false};
}

// Where the sun test of a hit starts.
float3 sun_ray_origin(const ImageScene& s, float3 position, float3 geometric_normal) {
    return optics::offset_ray_origin_toward(position, geometric_normal, s.sun);
}

// first_answer, when given, is the answer of the test's first query, already traced (and
// counted) in a packet.
bool sun_hidden(const ImageScene& s, PathScratch& scratch, float3 position, float3 geometric_normal,
                const bool* first_answer = nullptr) {
    // A blocked first query, or one that no tile wall continues, is the whole test.
    if (first_answer != nullptr && (*first_answer || !optics::tile_is_periodic(s.tile))) return *first_answer;
    auto occluded = [&](float3 origin, float3 direction, float t_min, float t_max) {
        if (first_answer != nullptr) return std::exchange(first_answer, nullptr)[0];
        end_chunk_if_run_stopping(++scratch.shadow_rays);
        log_ray(scratch, origin, direction, t_min, t_max, true);
        return s.manager->trace_shadow(origin, direction, t_min, t_max);
    };
    return optics::sun_occluded_periodic(occluded, s.tile, sun_ray_origin(s, position, geometric_normal), s.sun,
                                         s.top);
}

// ---------------------------------------------------------------------------------------
// Light gathered along a path.

// The black-body radiances of every band at a temperature above 0, as float.
const float* planck_radiances(const ImageScene& s, PathScratch& scratch, float temperature) {
    if (temperature != scratch.planck_temperature) {
        for (std::size_t b = 0; b < std::size_t(s.bands); ++b)
            scratch.planck[b] = float(optics::planck_radiance(s.wavelength_m[b], s.wavelength_m5[b], temperature));
        scratch.planck_temperature = temperature;
    }
    return scratch.planck.data();
}

// The step's hooks. sun_answer, when given, is the first answer of the hit's sun test, traced
// in a packet.
struct PathLights {
    const ImageScene& s;
    PathScratch& scratch;
    const bool* sun_answer;

    void emit(PathState& path, const CameraHit& hit, const MaterialData& material) {
        auto black_body = [&](int b, float temperature) { return planck_radiances(s, scratch, temperature)[b]; };
        optics::add_surface_emission(s, path, hit, material, black_body, [&] {
            return embree::sun_hidden(s, scratch, hit.position, hit.geometric_normal);
        });
    }
    bool sun_hidden(const CameraHit& hit, float&) {
        return embree::sun_hidden(s, scratch, hit.position, hit.geometric_normal, sun_answer);
    }
    const float* lobe(const CameraHit& hit, const MaterialData& material, float wo_z, float wi_z, bool thermal) {
        return lobe_values(s, hit, material, wo_z, wi_z, thermal);
    }
};

// ---------------------------------------------------------------------------------------
// One sample of one pixel.

// The start of the path of pixel (x, y) in sample pass `pass`; false when the sample sees
// nothing.
bool start_path(const ImageScene& s, PathScratch& scratch, int x, int y, int pass, PathState& path) {
    auto ground_distance = [&](float3 from, float& t) {
        const backend::HitRecord ground = closest_hit(s, scratch, from, {0.0f, 0.0f, -1.0f});
        t = ground.t;
        return ground.hit;
    };
    return optics::start_camera_path(s, ground_distance, x, y, pass, path);
}

void add_radiance(const ImageScene& s, const PathState& path, double* pixel_sum) {
    for (int b = 0; b < s.bands; ++b) pixel_sum[b] += path.radiance[b];
}

// Traces the path of pixel (x, y) in sample pass `pass`, a query at a time, and adds its
// radiance to pixel_sum.
void trace_backward_pixel(const ImageScene& s, PathScratch& scratch, int x, int y, int pass, double* pixel_sum) {
    PathState& path = scratch.paths[0];
    if (!start_path(s, scratch, x, y, pass, path)) return;
    PathLights lights{s, scratch, nullptr};
    auto trace = [&](const PathState& p) {
        return camera_hit(closest_hit(s, scratch, p.origin, p.direction, p.t_min));
    };
    optics::trace_camera_path(s, path, trace, lights);
    add_radiance(s, path, pixel_sum);
}

// ---------------------------------------------------------------------------------------
// A wavefront: the paths of a tile's pixels over a group of passes advance together, a query
// each at a time. Each depth's closest hits are traced in packets of the paths still live
// (bounces scatter apart, but sixteen rays from one small patch of the scene still share much
// of the hierarchy), then the first queries of the camera rays' sun tests, then each path
// takes its step exactly as a path traced alone does: every path draws, traces and sums as if
// it ran alone. A pixel's passes are neighbours in the wave, so a packet of camera rays, and
// of their sun tests, holds rays that nearly coincide.

// The closest hits of the wave's rays, in packets.
void trace_wave_rays(const ImageScene& s, PathScratch& scratch) {
    Wave& wave = scratch.wave;
    float3 origins[kPacket], directions[kPacket];
    for (int first = 0; first < wave.live; first += kPacket) {
        const int lanes = std::min(kPacket, wave.live - first);
        for (int k = 0; k < lanes; ++k) {
            const PathState& path = scratch.paths[std::size_t(wave.path[std::size_t(first + k)])];
            origins[k] = path.origin;
            directions[k] = path.direction;
            log_ray(scratch, origins[k], directions[k], optics::kRayTMin, optics::kRayTMax, false);
        }
        scratch.closest_rays += std::uint64_t(lanes);
        s.manager->trace_packet(lanes, origins, directions, optics::kRayTMin, optics::kRayTMax,
                                &wave.hits[std::size_t(first)]);
    }
}

// The first query of the sun test of every camera ray's hit that asks for one, in packets.
// Hits after a bounce lie too far apart for a packet to beat single queries: their tests are
// traced alone, in the paths' steps.
void trace_wave_sun_tests(const ImageScene& s, PathScratch& scratch, int depth) {
    Wave& wave = scratch.wave;
    std::fill(wave.tested.begin(), wave.tested.begin() + wave.live, 0);
    if (!s.sun_lit() || depth > 0) return;
    float3 origins[kPacket], directions[kPacket];
    int asking[kPacket];
    bool blocked[kPacket];
    int lanes = 0;
    auto trace = [&] {
        s.manager->trace_shadow_packet(lanes, origins, directions, optics::kRayTMin, optics::kShadowRayTMax, blocked);
        for (int k = 0; k < lanes; ++k) wave.blocked[std::size_t(asking[k])] = blocked[k];
        lanes = 0;
    };
    for (int j = 0; j < wave.live; ++j) {
        const backend::HitRecord& hit = wave.hits[std::size_t(j)];
        const MaterialData* material = hit.hit ? s.material(hit.material_id) : nullptr;
        if (material == nullptr || !optics::sun_test_needed(hit.normal, s.sun, material->type)) continue;
        wave.tested[std::size_t(j)] = 1;
        asking[lanes] = j;
        origins[lanes] = sun_ray_origin(s, hit.position, hit.geometric_normal);
        directions[lanes] = s.sun;
        log_ray(scratch, origins[lanes], s.sun, optics::kRayTMin, optics::kShadowRayTMax, true);
        ++scratch.shadow_rays;
        if (++lanes == kPacket) trace();
    }
    if (lanes > 0) trace();
}

// One step of a wave's path from its hit; rays continued through a tile wall are traced
// alone here, as for a path traced alone. True while the path goes on.
bool advance_in_wave(const ImageScene& s, PathScratch& scratch, PathState& path, int j) {
    const Wave& wave = scratch.wave;
    const bool sun_answer = wave.blocked[std::size_t(j)] != 0;
    PathLights lights{s, scratch, wave.tested[std::size_t(j)] ? &sun_answer : nullptr};
    CameraStep step = optics::camera_path_step(s, path, camera_hit(wave.hits[std::size_t(j)]), lights);
    lights.sun_answer = nullptr;
    while (step == CameraStep::CrossedWall)
        step = optics::camera_path_step(
            s, path, camera_hit(closest_hit(s, scratch, path.origin, path.direction, path.t_min)), lights);
    return step == CameraStep::Bounced;
}

// Follows the first `count` paths, of which those started, to their ends.
void trace_wavefront(const ImageScene& s, PathScratch& scratch, int count) {
    Wave& wave = scratch.wave;
    wave.live = 0;
    if (s.max_depth > 0)
        for (int p = 0; p < count; ++p)
            if (scratch.started[std::size_t(p)]) wave.path[std::size_t(wave.live++)] = p;
    for (int depth = 0; wave.live > 0; ++depth) {
        trace_wave_rays(s, scratch);
        trace_wave_sun_tests(s, scratch, depth);
        int going_on = 0;
        for (int j = 0; j < wave.live; ++j) {
            const int p = wave.path[std::size_t(j)];
            if (advance_in_wave(s, scratch, scratch.paths[std::size_t(p)], j)) wave.path[std::size_t(going_on++)] = p;
        }
        wave.live = going_on;
    }
}

// ---------------------------------------------------------------------------------------
// Rendering. The workers take items from a shared counter. An item is either a run of pixel
// tiles, each traced through every pass (a wavefront per group of passes, whose radiances join
// the pixels' sums in pass order), or, when the image has too few pixels to keep every worker
// busy, one pixel over a block of passes, whose radiances are kept apart per pass and added to
// the pixel's sum in pass order once the phase is done (phases bound the radiances kept).
// Either way each pixel's sum is formed in the same order, so the image depends neither on the
// thread count nor on progress reports. Progress counts the samples traced: the workers add
// theirs as they go, and the calling thread reports passes' worth of them, stopping no one.

constexpr std::int64_t kItemsPerWorker = 16; // every core stays busy to the end
constexpr std::int64_t kLongestPixelRun = 256;
constexpr std::int64_t kKeptRadianceLimit = std::int64_t(1) << 22; // doubles per phase (32 MiB)

// Rectangles of neighbouring pixels whose camera rays fill a packet: 4 x 4, or as close to
// 16 pixels as a narrow image allows. Tiles are numbered row by row.
struct TileGrid {
    int width = 4, height = 4;    // pixels of a tile
    std::int64_t across = 0;      // tiles per row of the image
    std::int64_t count = 0;

    TileGrid() = default;
    TileGrid(int image_width, int image_height) {
        constexpr int kPixels = EmbreeSceneManager::kPacketWidth;
        height = std::min(4, image_height);
        width = std::min(image_width, kPixels / height);
        height = std::min(image_height, kPixels / width);
        across = (std::int64_t(image_width) + width - 1) / width;
        count = across * ((std::int64_t(image_height) + height - 1) / height);
    }
};

struct WorkPlan {
    std::int64_t pixels = 0;
    TileGrid tiles;
    std::int64_t tile_run = 1;  // tiles per item, when items are runs of tiles
    int pass_block = 0;         // passes per item, when items are (pixel, block of passes); else 0
    int phase_passes = 1;       // passes of a phase (the last may be shorter)
    std::int64_t items_wanted = 1;

    // Passes per item of a phase of this length, when items are (pixel, block of passes).
    int pass_block_for(int phase_length) const {
        return int(std::max<std::int64_t>(1, pixels * phase_length / items_wanted));
    }
};

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

WorkPlan plan_work(int width, int height, int bands, int spp, int workers) {
    const std::int64_t pixels = std::int64_t(width) * height;
    const std::int64_t wanted = std::int64_t(workers) * kItemsPerWorker;
    WorkPlan plan;
    plan.pixels = pixels;
    plan.items_wanted = wanted;
    if (workers <= 1 || pixels >= wanted) {
        plan.tiles = TileGrid(width, height);
        plan.tile_run = std::clamp<std::int64_t>(plan.tiles.count / wanted, 1,
                                                 kLongestPixelRun / EmbreeSceneManager::kPacketWidth);
        plan.phase_passes = spp;
        return plan;
    }
    // Few pixels: items are (pixel, block of passes), in phases that bound the radiances kept
    // per pass.
    const std::int64_t keepable = std::max<std::int64_t>(1, kKeptRadianceLimit / (pixels * bands));
    plan.phase_passes = int(std::min<std::int64_t>(keepable, spp));
    plan.pass_block = plan.pass_block_for(plan.phase_passes);
    return plan;
}

// Each worker's scratch, made on the worker's own thread at its first item and kept for the
// whole render.
class WorkerScratch {
public:
    WorkerScratch(int workers, int bands) : slots_(std::size_t(workers)), bands_(bands) {}

    PathScratch& of(int worker) {
        std::optional<PathScratch>& slot = slots_[std::size_t(worker)];
        if (!slot) slot.emplace(bands_);
        return *slot;
    }

    void count_rays(BackwardStats& stats) const {
        stats = BackwardStats{};
        for (const auto& slot : slots_) {
            if (!slot) continue;
            stats.closest_rays += slot->closest_rays;
            stats.shadow_rays += slot->shadow_rays;
        }
        stats.rays_traced = stats.closest_rays + stats.shadow_rays;
    }

private:
    std::vector<std::optional<PathScratch>> slots_;
    int bands_;
};

class ImageRender {
public:
    ImageRender(const ImageScene& s, const WorkPlan& plan, int spp, int workers, std::vector<float>& image,
                RunProgress& progress)
        : s_(s), plan_(plan), spp_(spp), bands_(s.bands), image_(image), progress_(progress), pool_(workers),
          scratch_(workers, s.bands),
          // One phase of tile runs finishes each pixel within its item: no image of sums.
          sum_in_place_(plan.pass_block == 0 && plan.phase_passes >= spp),
          group_passes_(passes_per_group(s.bands)) {
        if (!sum_in_place_) accumulators_.assign(image.size(), 0.0);
    }

    void run_phase(int first_pass, int end_pass) {
        if (plan_.pass_block > 0)
            run_pass_blocks(first_pass, end_pass);
        else
            run_tile_runs(first_pass, end_pass);
    }

    void finish(BackwardStats* stats) {
        if (!sum_in_place_)
            for (std::size_t i = 0; i < accumulators_.size(); ++i) image_[i] = float(accumulators_[i] * (1.0 / spp_));
        if (stats == nullptr) return;
        std::vector<LoggedRay>* rays = stats->rays;
        scratch_.count_rays(*stats);
        stats->rays = rays;
        if (rays != nullptr)
            for (const auto& item : item_logs_) rays->insert(rays->end(), item.begin(), item.end());
    }

    // With logging on, each work item keeps its queries; finish hands them over in item order,
    // phase after phase.
    void log_queries(bool on) { logging_ = on; }

private:
    void run_tile_runs(int first_pass, int end_pass) {
        const std::int64_t items = ceil_div(plan_.tiles.count, plan_.tile_run);
        open_item_logs(std::size_t(items));
        interruptible_chunks(
            pool_, std::size_t(items), 1,
            [&](int worker, std::size_t begin, std::size_t end) {
                PathScratch& scratch = scratch_.of(worker);
                for (std::size_t item = begin; item < end; ++item) {
                    scratch.log = log_of(item);
                    const std::int64_t first = std::int64_t(item) * plan_.tile_run;
                    const std::int64_t last = std::min(plan_.tiles.count, first + plan_.tile_run);
                    for (std::int64_t tile = first; tile < last; ++tile)
                        trace_tile(scratch, tile, first_pass, end_pass);
                }
            },
            &progress_);
    }

    // Every pass of the phase for the pixels of a tile, a wavefront per group of passes; each
    // pixel's sum still takes its passes in order.
    void trace_tile(PathScratch& scratch, std::int64_t tile, int first_pass, int end_pass) {
        const TileGrid& grid = plan_.tiles;
        const int x0 = int(tile % grid.across) * grid.width;
        const int y0 = int(tile / grid.across) * grid.height;
        int xs[kPacket], ys[kPacket];
        double* sums[kPacket];
        int count = 0;
        for (int y = y0; y < std::min(y0 + grid.height, s_.camera.sensor.height); ++y)
            for (int x = x0; x < std::min(x0 + grid.width, s_.camera.sensor.width); ++x) {
                const std::size_t element = (std::size_t(y) * std::size_t(s_.camera.sensor.width) + std::size_t(x)) *
                                            std::size_t(bands_);
                xs[count] = x;
                ys[count] = y;
                sums[count] = sum_in_place_ ? &scratch.pixel_sum[std::size_t(count) * std::size_t(bands_)]
                                            : &accumulators_[element];
                ++count;
            }
        if (sum_in_place_) std::fill(scratch.pixel_sum.begin(), scratch.pixel_sum.end(), 0.0);
        // The paths of a group of passes run as one wavefront, numbered pixel by pixel; each
        // pixel's sum still takes its passes in order.
        for (int group = first_pass, passes = 0; group < end_pass; group += passes) {
            // An item may span many passes: a run that is stopping ends it here.
            if (chunk_run_stopping()) return;
            passes = std::min(group_passes_, end_pass - group);
            for (int k = 0; k < count; ++k)
                for (int i = 0; i < passes; ++i) {
                    const std::size_t p = std::size_t(k * passes + i);
                    scratch.started[p] = start_path(s_, scratch, xs[k], ys[k], group + i, scratch.paths[p]);
                }
            trace_wavefront(s_, scratch, passes * count);
            for (int k = 0; k < count; ++k)
                for (int i = 0; i < passes; ++i) {
                    const std::size_t p = std::size_t(k * passes + i);
                    if (scratch.started[p]) add_radiance(s_, scratch.paths[p], sums[k]);
                }
            progress_.advance(std::int64_t(count) * passes);
        }
        if (!sum_in_place_) return;
        for (int k = 0; k < count; ++k) {
            const std::size_t element =
                (std::size_t(ys[k]) * std::size_t(s_.camera.sensor.width) + std::size_t(xs[k])) * std::size_t(bands_);
            for (int b = 0; b < bands_; ++b) image_[element + std::size_t(b)] = float(sums[k][b] * (1.0 / spp_));
        }
    }

    void run_pass_blocks(int first_pass, int end_pass) {
        const int phase_length = end_pass - first_pass;
        const int pass_block = plan_.pass_block_for(phase_length);
        const std::int64_t blocks = ceil_div(phase_length, pass_block);
        // Every kept value is written before it is read; the buffer grows with the phases.
        const auto kept = std::size_t(plan_.pixels * phase_length * bands_);
        if (kept_.size() < kept) kept_.resize(kept);
        open_item_logs(std::size_t(plan_.pixels * blocks));
        interruptible_chunks(
            pool_, std::size_t(plan_.pixels * blocks), 1,
            [&](int worker, std::size_t begin, std::size_t end) {
                PathScratch& scratch = scratch_.of(worker);
                for (std::size_t item = begin; item < end; ++item) {
                    scratch.log = log_of(item);
                    const std::int64_t pixel = std::int64_t(item) / blocks;
                    const int block_first = first_pass + int(std::int64_t(item) % blocks) * pass_block;
                    const int block_end = std::min(end_pass, block_first + pass_block);
                    const int x = int(pixel % s_.camera.sensor.width);
                    const int y = int(pixel / s_.camera.sensor.width);
                    for (int pass = block_first; pass < block_end; ++pass) {
                        if (chunk_run_stopping()) return;
                        double* radiance = kept_radiance(pixel, phase_length, pass - first_pass);
                        std::fill(radiance, radiance + bands_, 0.0);
                        trace_backward_pixel(s_, scratch, x, y, pass, radiance);
                    }
                    progress_.advance(block_end - block_first);
                }
            },
            &progress_);
        // In pass order, exactly as one worker tracing the pixel's passes one by one sums them.
        for (std::int64_t pixel = 0; pixel < plan_.pixels; ++pixel) {
            double* sum = &accumulators_[std::size_t(pixel) * std::size_t(bands_)];
            for (int k = 0; k < phase_length; ++k) {
                const double* radiance = kept_radiance(pixel, phase_length, k);
                for (int b = 0; b < bands_; ++b) sum[b] += radiance[b];
            }
        }
    }

    // Called before a phase's workers start: one log per item of the phase, after those of the
    // phases before.
    void open_item_logs(std::size_t items) {
        phase_log_base_ = item_logs_.size();
        if (logging_) item_logs_.resize(phase_log_base_ + items);
    }

    std::vector<LoggedRay>* log_of(std::size_t item) {
        return logging_ ? &item_logs_[phase_log_base_ + item] : nullptr;
    }

    double* kept_radiance(std::int64_t pixel, int phase_length, int pass_in_phase) {
        return &kept_[std::size_t((pixel * phase_length + pass_in_phase) * bands_)];
    }

    const ImageScene& s_;
    const WorkPlan plan_;
    const int spp_;
    const int bands_;
    std::vector<float>& image_;
    RunProgress& progress_;
    // One set of threads for every phase of the render.
    WorkerPool pool_;
    WorkerScratch scratch_;
    const bool sum_in_place_;
    const int group_passes_; // of a tile's wavefront
    std::vector<double> accumulators_; // per image element, across phases
    std::vector<double> kept_;         // [pixel][pass of the phase][band], with few pixels only
    bool logging_ = false;
    std::size_t phase_log_base_ = 0;
    std::vector<std::vector<LoggedRay>> item_logs_;
};

std::size_t image_elements(int width, int height, int bands) {
    const auto pixels = std::uint64_t(width) * std::uint64_t(height);
    const std::uint64_t limit = std::vector<double>().max_size();
    if (pixels > limit / std::uint64_t(bands))
        throw std::length_error("cannot create std::vector larger than max_size()");
    // The image, its double accumulators and the copy handed to numpy.
    require_memory_for(bytes_for({height, width, bands}, sizeof(float) + sizeof(double) + sizeof(float)),
                       "a " + extents_text({height, width, bands}) + " image (set_sensor height x width x bands)");
    return std::size_t(pixels * std::uint64_t(bands));
}

void check_arguments(const SensorData& sensor, int spp) {
    if (sensor.width < 1 || sensor.height < 1)
        throw std::invalid_argument("sensor width and height must be at least 1, got " +
                                    std::to_string(sensor.width) + " x " + std::to_string(sensor.height) +
                                    " (set_sensor)");
    require_at_least_one(spp, "spp");
}

} // namespace

backend::ImageResult render_backward(const EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth,
                                     int threads, const ProgressCallback& progress, BackwardStats* stats) {
    // Held for the whole run, from the entry check on: what is checked is what the workers
    // read, and a progress callback that tries to change the scene is refused.
    const auto query = scene.begin_query("render_backward");
    check_image_entry(scene);
    thermal_values::check_camera_emission(scene);
    check_arguments(scene.sensor(), spp);
    max_depth = apply_max_depth_override(max_depth, "[CPU bwd]");
    require_at_least_one(max_depth, "max_depth");

    const ImageScene s = snapshot(scene, max_depth, rr_depth);
    backend::ImageResult result;
    result.image.assign(image_elements(s.camera.sensor.width, s.camera.sensor.height, s.bands), 0.0f);
    result.width = s.camera.sensor.width;
    result.height = s.camera.sensor.height;
    result.bands = s.bands;
    if (stats != nullptr) {
        std::vector<LoggedRay>* log = stats->rays;
        *stats = BackwardStats{};
        stats->rays = log;
    }

    const int workers = resolve_thread_count(threads);
    // Neither progress reports nor Ctrl-C checks change the plan: both come from the calling
    // thread while the workers go on.
    const WorkPlan plan = plan_work(s.camera.sensor.width, s.camera.sensor.height, s.bands, spp, workers);
    RunProgress reports(progress, long(spp), plan.pixels);
    ImageRender render(s, plan, spp, workers, result.image, reports);
    render.log_queries(stats != nullptr && stats->rays != nullptr);
    for (int first = 0; first < spp; first += plan.phase_passes)
        render.run_phase(first, first + std::min(plan.phase_passes, spp - first));
    render.finish(stats);
    reports.report_end();
    return result;
}

} // namespace dorv::embree
