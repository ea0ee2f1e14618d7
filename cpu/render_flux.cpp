/*
 * Forward photon tracing of flux maps. Photons are emitted by index over the domain, and each
 * worker transports its photons. For every photon a FluxRecorder adds powers into that worker's
 * own slices of the downwelling and upwelling maps, and of the direct and diffuse maps when
 * decomposing. After every chunk has run, the slices are summed into the result. Arguments are
 * checked, the scene's query guard is taken and memory is checked for all maps before any tally is
 * allocated.
 */
#include "cpu/render_flux.h"

#include <cstdio>
#include <vector>

#include "common/console.h"
#include "common/memory_limit.h"
#include "common/photon_recorders.h"
#include "common/depth_override.h"
#include "cpu/entry_check.h"
#include "common/photon_arguments.h"
#include "cpu/photon_engine.h"
#include "cpu/workers.h"

namespace dorv::embree {

namespace {

// Extents and recording choices of one run, copied both into the result and into the recorder's
// grid.
struct FluxSettings {
    int nx = 1;
    int ny = 1;
    int bands = 1;
    int max_bounces_record = 0;
    bool decompose = false;
};

struct FluxTallies {
    PerWorkerTally downwelling;
    PerWorkerTally upwelling;
    PerWorkerTally direct;
    PerWorkerTally diffuse;

    // The direct and diffuse tallies get zero elements unless decompose is set, so a plain run
    // pays for two maps only.
    FluxTallies(int workers, const FluxSettings& s, std::size_t map_size)
        : downwelling(workers, map_size), upwelling(workers, map_size),
          direct(workers, s.decompose ? map_size : 0), diffuse(workers, s.decompose ? map_size : 0) {}
};

// One worker's slices of the maps.
struct FluxSlices {
    double* down_map;
    double* up_map;
    double* direct_map;
    double* diffuse_map;

    // Plain additions with no locking: each worker writes only the slice handed to it, and the
    // slices are summed only after run_photon_chunks has returned.
    void down(std::int64_t element, double amount) { down_map[element] += amount; }
    void up(std::int64_t element, double amount) { up_map[element] += amount; }
    void direct(std::int64_t element, double amount) { direct_map[element] += amount; }
    void diffuse(std::int64_t element, double amount) { diffuse_map[element] += amount; }
};

backend::FluxResult assemble(const FluxSettings& s, const FluxTallies& tallies) {
    backend::FluxResult result;
    result.nx = s.nx;
    result.ny = s.ny;
    result.bands = s.bands;
    // An empty grid leaves every map of the result empty; the direct and diffuse maps are merged
    // only when they were tallied.
    if (tallies.downwelling.length() > 0) {
        result.downwelling = tallies.downwelling.merged();
        result.upwelling = tallies.upwelling.merged();
        if (s.decompose) {
            result.downwelling_direct = tallies.direct.merged();
            result.downwelling_diffuse = tallies.diffuse.merged();
        }
    }
    return result;
}

} // namespace

backend::FluxResult render_flux(const EmbreeSceneManager& scene, int nx, int ny,
                                std::int64_t num_photons, int bands, float prob_sun,
                                int max_bounces_record, int max_depth, int rr_depth, int threads,
                                ProgressCallback progress, bool decompose) {
    // Applied first, so the value checked below and used for transport is the overridden one.
    max_depth = apply_max_depth_override(max_depth, "[CPU flux]");
    require_grid_columns(nx, ny);
    require_at_least_one(num_photons, "num_photons");
    require_probability(prob_sun);
    require_at_least_one(max_depth, "max_depth");
    require_flux_limits(max_bounces_record, rr_depth);
    // Held for the whole run: a progress callback that tried to change the scene would
    // otherwise free what the next chunk reads.
    const auto query = scene.begin_query("simulate_flux_cpu");
    check_simulation_entry(scene, bands);

    const FluxSettings settings{nx, ny, bands, max_bounces_record, decompose};
    const PhotonScene photon_scene(scene);
    const photons::PhotonDomain domain = make_photon_domain(scene, nx, ny, num_photons);
    const int workers = resolve_thread_count(threads);
    // Every worker's tallies, then each merged map and the copy handed to numpy.
    const int maps = decompose ? 4 : 2;
    // Per map and grid element: one double per worker, one for the merged map and two floats for
    // the copies; e.g. 8 workers with decompose reserve 4 * (9 * 8 + 2 * 4) = 320 bytes per
    // element.
    require_memory_for(bytes_for({nx, ny, bands}, maps * (sizeof(double) * (workers + 1) + 2 * sizeof(float))),
                       "a " + extents_text({nx, ny, bands}) + " flux grid (nx x ny x num_bands)");

    console::out_format("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads",
                        static_cast<long long>(num_photons), nx, ny, bands, max_bounces_record, workers);

    FluxTallies tallies(workers, settings, tally_size({nx, ny, bands}, "the flux maps"));
    // Each worker's photon weights, rewritten at every bounce, on blocks of their own: small
    // vectors made one after another sit side by side and would share lines between workers.
    PerWorkerTally weights(workers, static_cast<std::size_t>(bands));

    photons::FluxGrid grid;
    grid.dx = domain.dx;
    grid.dy = domain.dy;
    grid.nx = nx;
    grid.ny = ny;
    grid.bands = bands;
    grid.max_bounces_record = max_bounces_record;
    grid.decompose = decompose;
    run_photon_chunks(num_photons, workers, progress, [&](int worker, std::int64_t index) {
        PhotonState photon;
        photon.weights = weights.slice(worker);
        photon.bands = bands;
        // A photon that emit_photon rejects adds nothing to any map.
        if (!emit_photon(photon_scene, domain, index, prob_sun, photon))
            return;
        FluxSlices slices{tallies.downwelling.slice(worker), tallies.upwelling.slice(worker),
                          tallies.direct.slice(worker), tallies.diffuse.slice(worker)};
        // Built for each photon over the same worker slices, so nothing it holds carries over from
        // the previous photon.
        photons::FluxRecorder<FluxSlices> recorder(grid, slices);
        transport_photon(
            photon_scene, photon, max_depth, rr_depth,
            [&](const backend::HitRecord& hit, const optics::ShadingFrame&, float3, const PhotonState& p) {
                // The recorder's answer is handed back to transport_photon as the hit callback's
                // result.
                return recorder.on_hit(hit.position, p);
            },
            [&](const PhotonState& p) { recorder.on_escape(p); });
    });
    return assemble(settings, tallies);
}

} // namespace dorv::embree
