// Python function simulate_cpu: the camera image of an EmbreeSceneManager scene.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cpu/render_backward.h"
#include "module/conversions.h"
#include "module/interruptible.h"
#include "module/light_warnings.h"
#include "module/progress.h"
#include "module/registration.h"
#include "module/thermal_warning.h"
#include "module/tile_warning.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// Russian roulette starts after the third interaction; one worker per CPU of the affinity mask.
constexpr int kRouletteDepth = 3;
// Zero is the thread count passed to render_backward; per the comment above, it stands for one
// worker per CPU of the affinity mask.
constexpr int kAllHardwareThreads = 0;

// spp and max_depth reach render_backward unchanged, so any DORV_MAX_DEPTH override is not applied
// in this function.
py::array_t<float> simulate_cpu(const embree::EmbreeSceneManager& scene, int spp, int max_depth,
                                const py::object& progress) {
    warn_if_scene_outside_tile(scene, scene.bounds(), "simulate_cpu");
    // Wrapped once, before tracing, and captured by reference in the lambda below; a None progress
    // is the binding's default.
    const ProgressCallback report = wrap_progress(progress);
    warn_if_materials_create_energy(scene, scene.num_bands(), "simulate_cpu", scene.thermal_mode());
    warn_if_thermal_image_unclosed(scene, "simulate_cpu");
    warn_if_nothing_lights(scene, "simulate_cpu");
    // Default-constructed here and assigned inside the lambda, which captures it by reference.
    backend::ImageResult result;
    run_interruptible([&] {
        result = embree::render_backward(scene, spp, max_depth, kRouletteDepth, kAllHardwareThreads, report);
    });
    // The flat image is read in row-major (height, width, bands) order: in a 4 x 3 image with 2
    // bands, row 1, column 2, band 0 is element (1*3+2)*2 = 10.
    return to_numpy(result.image, {result.height, result.width, result.bands});
}

} // namespace

void register_simulate_cpu(py::module_& m) {
    m.def("simulate_cpu", &simulate_cpu, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(),
          "Render the scene's camera (set_sensor): spp samples per pixel, paths followed through at most "
          "max_depth surfaces (DORV_MAX_DEPTH overrides). progress(done, total, elapsed_ms) is called as the "
          "image fills. Returns float32 (height, width, bands) radiance, the sun row's unit per steradian.");
}

} // namespace dorv::module
