/*
 * Forward photon tracing for absorption. Each photon emitted by index is transported through the
 * scene, and at every hit a ForwardRecorder adds its absorbed power to the worker's slice of a
 * column-and-layer grid. When per-leaf output is on, it also adds to a per-primitive row of one
 * shared tally, and when view directions are given, it adds the power scattered toward each
 * visible view. With views, photons escaping upward also add to the albedo tally. Settings are
 * checked and the scene's query guard is taken before the tallies are sized, and the per-worker
 * slices are merged into the result after all chunks have run.
 */
#include "cpu/render_forward.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/memory_limit.h"
#include "common/photon_recorders.h"
#include "common/rpv_albedo_table.h"
#include "common/validation.h"
#include "common/depth_override.h"
#include "cpu/entry_check.h"
#include "common/photon_arguments.h"
#include "cpu/photon_engine.h"
#include "cpu/workers.h"

namespace dorv::embree {

namespace {

// Borrows the caller's heights and view directions; render_forward keeps both arguments alive
// until it returns, past every use.
struct ForwardSettings {
    int nx = 1;
    int ny = 1;
    const std::vector<float>* layer_heights = nullptr;
    int nz = 1;
    int bands = 1;
    std::span<const float> view_directions; // 3 floats per direction
    int num_view_directions = 0;
    int terrain_instance_id = -1;
    int max_depth = 0;
    int rr_depth = 0;
};

void check_forward_arguments(int nx, int ny, std::int64_t num_photons, float prob_sun,
                             std::span<const float> brf_directions, int num_brf_dirs) {
    require_grid_columns(nx, ny);
    require_at_least_one(num_photons, "num_photons");
    require_not_negative(num_brf_dirs, "num_brf_dirs");
    require_probability(prob_sun);
    // Values beyond the first 3 * num_brf_dirs are ignored, as with the LiDAR pulse arrays.
    if (num_brf_dirs > 0 && brf_directions.size() < 3 * static_cast<std::size_t>(num_brf_dirs))
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs = " +
                                    std::to_string(3 * static_cast<std::int64_t>(num_brf_dirs)) +
                                    " floats, got " + std::to_string(brf_directions.size()));
}

// The tallies of one run: per-worker slices, plus the shared per-leaf array.
struct ForwardTallies {
    PerWorkerTally grid;
    PerWorkerTally view;
    PerWorkerTally albedo;
    PerWorkerTally terrain;
    std::unique_ptr<SharedTally> leaf;
    std::int64_t leaf_rows = 0; // one per primitive of the scene when per-leaf output is on

    // The albedo and terrain tallies get bands elements only when views or a terrain instance are
    // asked for, zero otherwise. The leaf tally is a single array shared by all workers, not one
    // per worker.
    ForwardTallies(int workers, const ForwardSettings& s, std::int64_t leaf_primitives)
        : grid(workers, tally_size({s.nx, s.ny, s.nz, s.bands}, "the absorption grid")),
          view(workers, tally_size({s.num_view_directions, s.bands}, "the view-direction tally")),
          albedo(workers, s.num_view_directions > 0 ? static_cast<std::size_t>(s.bands) : 0),
          terrain(workers, s.terrain_instance_id >= 0 ? static_cast<std::size_t>(s.bands) : 0) {
        if (leaf_primitives > 0)
            leaf = std::make_unique<SharedTally>(tally_size({leaf_primitives, s.bands}, "the per-leaf tally"));
        // Kept even when zero; on_hit accepts only primitive ids below it.
        leaf_rows = leaf_primitives;
    }
};

// One worker's slices of the tallies, and the shared per-leaf array.
struct ForwardSlices {
    double* grid_slice;
    double* view_slice;
    double* terrain_slice;
    SharedTally* leaf_rows;

    // The flag the recorder passes is ignored here.
    void grid(std::int64_t element, double amount, bool) { grid_slice[element] += amount; }
    void terrain(int band, double amount) { terrain_slice[band] += amount; }
    // Goes through the shared array rather than a worker slice, so concurrent workers add into the
    // same rows.
    void leaf(std::int64_t element, double amount) { leaf_rows->add_positive(static_cast<std::size_t>(element), &amount, 1); }
    void view(std::int64_t element, double amount) { view_slice[element] += amount; }
};

class ForwardRecorder {
public:
    // Holds references to the scene, grid, settings and tallies, which all outlive the chunk run
    // that creates it.
    ForwardRecorder(const PhotonScene& scene, const photons::ForwardGrid& grid, const ForwardSettings& settings,
                    ForwardTallies& tallies, int worker)
        : scene_(scene), grid_(grid), s_(settings), leaf_rows_(tallies.leaf_rows),
          slices_{tallies.grid.slice(worker), tallies.view.slice(worker), tallies.terrain.slice(worker),
                  tallies.leaf.get()},
          albedo_(tallies.albedo.slice(worker)) {}

    bool on_hit(const backend::HitRecord& hit, const optics::ShadingFrame& frame, float3 wo,
                const PhotonState& photon) {
        // The triangle's row of the shared leaf tally is fetched while the views are traced.
        // Hits only come from instances of the last build, which precede any added since.
        const std::int64_t primitive =
            slices_.leaf_rows != nullptr && hit.global_primitive_id >= 0 && hit.global_primitive_id < leaf_rows_
                ? hit.global_primitive_id
                : -1;
        // primitive is -1 when per-leaf output is off, the id is negative or it reaches past the
        // rows counted at the start. For example, with 1000 rows id 1000 gets no leaf row, yet
        // absorb_at_hit is still called, with -1. The prefetch targets the row start at primitive
        // * bands.
        if (primitive >= 0)
            slices_.leaf_rows->prefetch(static_cast<std::size_t>(primitive * s_.bands));
        const photons::ForwardHit forward_hit{hit.position,    hit.normal,      hit.geometric_normal,
                                              hit.material_id, hit.instance_id, hit.is_back_face};
        if (s_.num_view_directions > 0) {
            // A view counts only if a ray from the hit, offset along the geometric normal toward d
            // so it does not strike its own triangle, is not occluded.
            const auto visible = [this](const photons::ForwardHit& h, float3 d) {
                return !scene_.occluded(optics::offset_ray_origin_toward(h.position, h.geometric_normal, d), d);
            };
            // Views are scored from the same photon state that absorb_at_hit then uses, since the
            // photon is passed unchanged to both.
            photons::scatter_toward_views(scene_, s_.view_directions.data(), s_.num_view_directions, s_.bands,
                                          forward_hit, frame, wo, photon, visible, slices_);
        }
        photons::absorb_at_hit(scene_, grid_, forward_hit, wo, primitive, photon, slices_);
        // Always true: the recorder never stops a path; depth and roulette are left to
        // transport_photon.
        return true;
    }

    void on_escape(const PhotonState& photon) {
        // Only with views requested and only for photons leaving upward; the negated comparison
        // also turns away a NaN z. Non-positive band powers are skipped.
        if (s_.num_view_directions <= 0 || !(photon.direction.z > 0.0f))
            return;
        for (int b = 0; b < s_.bands; ++b) {
            const double power = photon.power(b);
            if (power > 0.0)
                albedo_[b] += power;
        }
    }

private:
    const PhotonScene& scene_;
    const photons::ForwardGrid& grid_;
    const ForwardSettings& s_;
    std::int64_t leaf_rows_;
    ForwardSlices slices_;
    double* albedo_;
};

backend::ForwardResult assemble(const ForwardSettings& s, const ForwardTallies& tallies) {
    backend::ForwardResult result;
    result.nx = s.nx;
    result.ny = s.ny;
    result.nz = s.nz;
    result.bands = s.bands;
    // Each output is filled only when its tally exists: an empty grid or view tally, no leaf
    // array, no views or no terrain instance leave that field empty.
    if (tallies.grid.length() > 0)
        result.grid = tallies.grid.merged();
    // The single shared per-leaf array needs no merge, only conversion to floats.
    if (tallies.leaf)
        result.leaf = tallies.leaf->to_float();
    if (tallies.view.length() > 0)
        result.brf = tallies.view.merged();
    if (s.num_view_directions > 0)
        result.albedo = tallies.albedo.merged();
    if (s.terrain_instance_id >= 0)
        result.terrain = tallies.terrain.merged();
    return result;
}

} // namespace

backend::ForwardResult render_forward(const EmbreeSceneManager& scene, int nx, int ny,
                                      const std::vector<float>& layer_heights,
                                      std::int64_t num_photons, int bands, bool per_leaf,
                                      float prob_sun, std::span<const float> brf_directions,
                                      int num_brf_dirs, int max_depth, int rr_depth, int threads,
                                      ProgressCallback progress, int terrain_instance_id) {
    max_depth = apply_max_depth_override(max_depth, "[CPU fwd]");
    // Two heights bound one layer, so nz is the count minus one; e.g. heights {0, 5, 20} give nz =
    // 2. The next check makes the cast to int below fit.
    if (layer_heights.size() < 2)
        throw std::runtime_error("layer_heights must have at least 2 entries");
    if (layer_heights.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error("layer_heights holds more layers than a 32-bit count allows");
    check_forward_arguments(nx, ny, num_photons, prob_sun, brf_directions, num_brf_dirs);
    require_increasing_heights(layer_heights);
    require_at_least_one(max_depth, "max_depth");
    // Held for the whole run, from the first read of the scene on (the caller has released the
    // interpreter lock, so other threads may try to change it): a progress callback or another
    // thread that tried to change the scene would otherwise free what the next chunk reads.
    const auto query = scene.begin_query("simulate_forward_cpu");
    // Checked under the guard, so the instance count cannot change before the run.
    backend::check_terrain_instance(terrain_instance_id, scene.num_instances());
    check_simulation_entry(scene, bands);

    ForwardSettings settings;
    settings.nx = nx;
    settings.ny = ny;
    settings.layer_heights = &layer_heights;
    settings.nz = static_cast<int>(layer_heights.size() - 1);
    settings.bands = bands;
    settings.num_view_directions = num_brf_dirs;
    if (num_brf_dirs > 0)
        settings.view_directions = brf_directions.first(3 * static_cast<std::size_t>(num_brf_dirs));
    settings.terrain_instance_id = terrain_instance_id;
    settings.max_depth = max_depth;
    settings.rr_depth = rr_depth;

    const PhotonScene photon_scene(scene);
    const photons::PhotonDomain domain = make_photon_domain(scene, nx, ny, num_photons);
    // Counted once here; on_hit uses it to bound the per-leaf rows.
    const std::int64_t leaf_primitives = per_leaf ? scene.n_primitives() : 0;
    const int workers = resolve_thread_count(threads);
    // Every worker's tallies, then the merged results and the copies handed to numpy.
    require_memory_for(bytes_for({nx, ny, settings.nz, bands}, sizeof(double) * (workers + 1) + 2 * sizeof(float)),
                       "a " + extents_text({nx, ny, settings.nz, bands}) +
                           " absorption grid (nx x ny x layers x num_bands)");
    // The shared leaf tally needs one double per element rather than one per worker, plus two
    // floats for the copies. With 4 workers a grid element reserves 5 * 8 + 8 = 48 bytes, a leaf
    // element 16. With per-leaf output off its extents hold zero primitives.
    require_memory_for(bytes_for({leaf_primitives, bands}, sizeof(double) + 2 * sizeof(float)),
                       "a " + extents_text({leaf_primitives, bands}) + " per-leaf tally (scene primitives x num_bands)");

    console::out_format("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads",
                        static_cast<long long>(num_photons), nx, ny, settings.nz, bands, workers);

    ForwardTallies tallies(workers, settings, leaf_primitives);
    // Each worker's photon weights, rewritten at every bounce, on blocks of their own: small
    // vectors made one after another sit side by side and would share lines between workers.
    PerWorkerTally weights(workers, static_cast<std::size_t>(bands));
    photons::ForwardGrid grid;
    grid.dx = domain.dx;
    grid.dy = domain.dy;
    grid.nx = nx;
    grid.ny = ny;
    grid.nz = settings.nz;
    grid.heights = layer_heights.data();
    grid.bands = bands;
    grid.terrain_instance_id = terrain_instance_id;
    // The run traces its first `bands` bands: the table holds those alone.
    const photons::RpvAlbedoTable rpv_albedo = photons::RpvAlbedoTable::of_run(scene, bands);
    // The view borrows from rpv_albedo, a local that lives until render_forward returns, after all
    // chunks.
    grid.rpv_albedo = rpv_albedo.view();

    run_photon_chunks(num_photons, workers, progress, [&](int worker, std::int64_t index) {
        PhotonState photon;
        photon.weights = weights.slice(worker);
        photon.bands = bands;
        // Rejected photons add nothing to any tally.
        if (!emit_photon(photon_scene, domain, index, prob_sun, photon))
            return;
        // One recorder per photon, bound to this worker's slices and the shared leaf array.
        ForwardRecorder recorder(photon_scene, grid, settings, tallies, worker);
        transport_photon(
            photon_scene, photon, settings.max_depth, settings.rr_depth,
            [&](const backend::HitRecord& hit, const optics::ShadingFrame& frame, float3 wo,
                const PhotonState& p) { return recorder.on_hit(hit, frame, wo, p); },
            [&](const PhotonState& p) { recorder.on_escape(p); });
    });
    return assemble(settings, tallies);
}

} // namespace dorv::embree
