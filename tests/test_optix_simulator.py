"""The Simulator class as the module registers it (its runs are tested on the stand-in, tests/cpp)."""
import re

import pytest


def parameters(function):
    """Names and defaults of a bound method, from the signature pybind11 writes into __doc__."""
    signature = function.__doc__.split("\n", 1)[0]
    inner = signature[signature.index("(") + 1:signature.rindex(")")]
    result = []
    for part in re.split(r", (?=\w+: )", inner)[1:]:  # without self
        name, annotation = part.split(": ", 1)
        result.append((name, annotation.split(" = ", 1)[1] if " = " in annotation else None))
    return result


def test_methods_in_registration_order(dorv):
    assert [n for n in vars(dorv.Simulator) if not n.startswith("_")] == [
        "init", "simulate", "simulate_forward", "simulate_flux", "run_energy_balance", "run_energy_balance_multiband",
        "run_turbid_leaf_rrt", "simulate_lidar", "simulate_microwave", "simulate_active_microwave"]


@pytest.mark.parametrize(
    "method, expected",
    [
        ("simulate", [("scene", None), ("spp", "16"), ("max_depth", "16"), ("progress", "None")]),
        ("simulate_flux", [("scene", None), ("nx", None), ("ny", None), ("num_photons", None), ("num_bands", None),
                           ("prob_sun", "1.0"), ("max_bounces", "0"), ("max_depth", "16"), ("rr_depth", "3"),
                           ("decompose", "False"), ("progress", "None")]),
        ("run_energy_balance", [("scene", None), ("band_type", "0"), ("n_samples", "64"), ("sun_irradiance", "0.0"),
                                ("sky_diffuse_radiance", "0.0"), ("sky_lw_radiance", "0.0"), ("sun_dir_x", "0.0"),
                                ("sun_dir_y", "0.0"), ("sun_dir_z", "1.0"), ("two_sided", "True"),
                                ("sw_albedos", "None")]),
    ],
)
def test_keywords_and_defaults(dorv, method, expected):
    assert parameters(getattr(dorv.Simulator, method)) == expected


def test_forward_keywords(dorv):
    names = [name for name, _ in parameters(dorv.Simulator.simulate_forward)]
    assert names == ["scene", "nx", "ny", "layer_heights", "num_photons", "num_bands", "per_leaf", "brf_directions",
                     "num_brf_dirs", "prob_sun", "max_depth", "terrain_instance_id", "track_incident", "decompose",
                     "progress"]


def test_lidar_keywords_and_defaults_are_the_cpu_lidars(dorv):
    # parameters() drops the first parameter: self of the method, scene of the CPU function.
    assert parameters(dorv.Simulator.simulate_lidar) == [("scene", None)] + parameters(dorv.simulate_lidar_cpu)
    assert parameters(dorv.simulate_lidar_cpu)[:3] == [("pulse_origins", None), ("pulse_directions", None),
                                                      ("num_pulses", None)]


def test_constructor_needs_a_context(dorv):
    with pytest.raises(RuntimeError, match=r"^$"):
        dorv.Simulator(context=None, ptx_dir="/tmp")


def test_microwave_keywords_defaults_and_docstrings(dorv):
    empty = "array([], dtype=float32)"
    tables = [("mw_soil_params", empty), ("mw_veg_params", empty), ("mw_trunk_params", empty),
              ("material_map", "array([], dtype=int32)"), ("mw_veg_mueller_luts", "[]"),
              ("mw_trunk_mueller_luts", "[]")]
    assert parameters(dorv.Simulator.simulate_microwave) == [
        ("scene", None), ("frequency", "1400000000.0"), ("n_channels", "2"), ("spp", "64"), ("max_depth", "8"),
        ("air_temperature", "293.0"), ("include_atmosphere", "True"), ("atm_tau", "0.009999999776482582"),
        *tables, ("_mw_veg_lut_dims", "None")]
    assert parameters(dorv.Simulator.simulate_active_microwave) == [
        ("scene", None), ("frequency", "435000000.0"), ("n_channels", "4"), ("spp", "64"), ("max_depth", "1"),
        ("air_temperature", "293.0"), ("atm_tau", "0.004999999888241291"), *tables]
    passive = dorv.Simulator.simulate_microwave.__doc__.split("\n")
    assert passive[2:5] == ["Run passive microwave simulation.", "",
                            "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K)."]
    assert "material_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none)." in passive
    active = dorv.Simulator.simulate_active_microwave.__doc__.rstrip().split("\n")
    assert active[2] == "Run active monostatic-SAR sigma0 simulation."
    assert active[-1] == "T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons."


EMPTY = "array([], dtype=float32)"


def test_energy_balance_and_turbid_leaf_keywords(dorv):
    assert parameters(dorv.Simulator.run_energy_balance_multiband) == [
        ("scene", None), ("n_bands", None), ("n_samples", "64"), ("max_depth", "8"), ("sun_irradiance", EMPTY),
        ("sky_diffuse_radiance", EMPTY), ("sky_directional_table", "None"), ("sun_dir_x", "0.0"),
        ("sun_dir_y", "0.0"), ("sun_dir_z", "1.0"), ("two_sided", "True"), ("sw_albedos", "None"),
        ("sw_reflectance", "None"), ("sw_back_reflectance", "None"), ("sw_transmittance", "None")]
    assert parameters(dorv.Simulator.run_turbid_leaf_rrt) == [
        ("scene", None), ("positions", None), ("normals", None), ("medium_ids", None), ("instance_ids", None),
        ("active_medium_offsets", None), ("active_medium_ids", None), ("active_instance_ids", None),
        ("n_bands", None), ("rays_per_sample", "64"), ("max_depth", "8"), ("sun_irradiance", EMPTY),
        ("sky_diffuse_radiance", EMPTY), ("sky_directional_table", "None"), ("medium_reflectance", EMPTY),
        ("medium_back_reflectance", EMPTY), ("medium_transmittance", EMPTY), ("thermal_mode", "False"),
        ("instance_lw_radiance", EMPTY), ("instance_emissivity", EMPTY), ("sun_dir_x", "0.0"), ("sun_dir_y", "0.0"),
        ("sun_dir_z", "1.0")]
    docs = {name: getattr(dorv.Simulator, name).__doc__.split("\n", 1)[1].strip()
            for name in ("run_energy_balance", "run_energy_balance_multiband", "run_turbid_leaf_rrt")}
    assert docs["run_turbid_leaf_rrt"] == (
        "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
        "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.")
    assert docs["run_energy_balance"].startswith("Run the energy balance reverse RT kernel. Returns (top, bot)")
    assert docs["run_energy_balance_multiband"].endswith("sw_albedos is retained for legacy callers.")
