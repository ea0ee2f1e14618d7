"""A scene changed after build(): on every manager, is_built() is False exactly when a run refuses,
the refusal names the change, and what a fix-up accepts is traced where the geometry now is. The
table is changed_scene_cases.py's, which the OptiX managers meet on the stand-in
(tests/cpp/test_optix_run_safety.cpp)."""
import numpy as np
import pytest

import changed_scene_cases as cases
from scene_helpers import F32


def run_on(dorv, manager):
    def run(scene):
        hit = scene.trace_closest(np.array([[5, 5, cases.CAMERA_HEIGHT]], F32), np.array([[0, 0, -1]], F32))
        if manager == "cpu":
            image = dorv.simulate_cpu(scene, spp=1, max_depth=1)
            forward = dorv.simulate_forward_cpu(scene, 1, 1, [-10.0, 10.0], cases.PHOTONS, per_leaf=True)
        else:
            image = scene.simulate_backward(1, 1)
            forward = scene.simulate_forward_radiation(1, 1, [-10.0, 10.0], cases.PHOTONS, 1, per_leaf=True)
        return float(hit["t"][0]), cases.reflectance(image), cases.photon_reflectance(forward)
    return run


@pytest.mark.parametrize("fixup", cases.FIXUPS)
@pytest.mark.parametrize("steps", cases.SEQUENCES.values(), ids=cases.SEQUENCES.keys())
def test_is_built_is_false_exactly_while_runs_refuse_the_changed_scene(dorv, new_manager, request, steps, fixup):
    manager = "cpu" if new_manager is dorv.EmbreeSceneManager else "vulkan"
    assert cases.check(new_manager(), manager, steps, fixup, run_on(dorv, manager)) == []
