"""The shaders' include library mirrors the physics headers file for file and function for function:
a header X.h in common/ or microwave/ whose twin vulkan/shaders/X.glsl exists is a mirrored
header, and each of its functions has a GLSL function of the same name in the twin, which a probe
shader of tests/cpp/probes/ calls and a Vulkan probe test compares with the C++ function.

What counts as a function: a definition or declaration at namespace scope, starting in the
first column (the headers do not indent namespace bodies), in the form
`[DORV_HD] [inline] [constexpr] type name(`, after an optional `template <...>` line. Member
functions, lambdas and operators do not count; overloads count once. In GLSL, a definition
starting in the first column, `type name(`.

What counts as a probe case: the GLSL name called in a probe shader (tests/cpp/probes/*.comp) and
the C++ name called in a probe test (tests/cpp/test_vulkan_*.cpp), comments aside. Functions
reached only through a caller's probe need their own case: a helper's edge cases are its own.
Names are matched, not signatures: functions of one name in two headers (emit_photon) each need
their case written by hand."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHADERS = ROOT / "vulkan" / "shaders"
PROBES = ROOT / "tests" / "cpp" / "probes"

BUILT_IN = "a GLSL built-in of the same name and meaning"
HOST_ONLY_CHECK = "a check the host makes before a run; the shaders read only what it has passed"
TRUNK_TABLES = "a CPU evaluator the host fills the trunk response tables with (microwave_response_tables.glsl)"

# Functions of a mirrored header with no GLSL twin, on purpose.
NO_TWIN = {
    **{("common/vec_math.h", name): BUILT_IN for name in ("dot", "cross", "length")},
    ("common/surface_frame.h", "float_bits"): "GLSL's floatBitsToUint",
    ("common/surface_frame.h", "bits_float"): "GLSL's uintBitsToFloat",
    ("common/ray_validity.h", "check_query_rows"): HOST_ONLY_CHECK,
    ("common/ray_validity.h", "check_query_interval"): HOST_ONLY_CHECK,
    ("common/spectral.h", "range_inside"): HOST_ONLY_CHECK,
    ("common/photon_source.h", "make_photon_domain"):
        "forward_flux.comp's flux_domain builds the domain from ForwardFluxParams, the photon area from the host's",
    ("common/photon_source.h", "grid_extent"): "the host passes the grid's extent in ForwardFluxParams",
    ("common/energy_balance.h", "sample_generator"):
        "the Vulkan energy balance draws from its own face_sample_generator, seeded by the run",
    ("common/energy_balance.h", "thermal_exitance"):
        "energy_balance.comp's emission multiplies eps sigma T^4 / pi out in its own order, which its results keep",
    ("common/photon_recorders.h", "view_intensity"): "the Vulkan flux run records no view directions",
    ("common/photon_recorders.h", "scatter_toward_views"): "the Vulkan flux run records no view directions",
    **{("microwave/trunk_models.h", name): TRUNK_TABLES
       for name in ("wood_permittivity", "trunk_emission_row", "azimuth", "propagation_vector", "global_polarisation",
                    "finite_length_factor", "trunk_bounce", "trunk_ground_row")},
}

# Twins under another name: GLSL's own normalize is undefined for a zero vector, and a built-in
# cannot be redefined.
GLSL_NAME = {("common/vec_math.h", "normalize"): "normalize_vec"}

# Twins still waiting for their probe case.
NO_PROBE_YET = set()

# Headers whose functions have twins outside the include library, in a program or a file of another
# name, and so no probe case yet. Giving such a header its X.glsl holds it to the rule above.
TWINS_OUTSIDE_THE_LIBRARY = {
    "common/camera_paths.h": "render_backward.glsl",
    "microwave/paths.h": "microwave_wavefront.comp",
}

_KEYWORDS = {"return", "namespace", "struct", "class", "union", "enum", "using", "typedef", "template", "layout",
             "if", "for", "while", "switch", "else", "do", "static_assert"}
_HEAD = re.compile(r"^([A-Za-z_][\w:<>,*& ]*?)\b(\w+) *\(")


def _code(path):
    text = path.read_text()
    return re.sub(r"//[^\n]*", "", re.sub(r"/\*.*?\*/", "", text, flags=re.S))


def functions(path):
    """Names of the functions defined or declared at namespace scope, in order, once each."""
    names = []
    for line in re.sub(r"^template *<[^\n]*> *\n", "", _code(path), flags=re.M).splitlines():
        head = _HEAD.match(line)
        if not head or "=" in head.group(1) or head.group(1).split()[0] in _KEYWORDS:
            continue
        if not head.group(2).startswith("operator"):
            names.append(head.group(2))
    return list(dict.fromkeys(names))


def _called(paths):
    return set(re.findall(r"\b(\w+)\s*\(", "".join(_code(p) for p in paths)))


def mirrored_headers():
    return [f"{folder}/{twin.stem}.h" for twin in sorted(SHADERS.glob("*.glsl")) for folder in ("common", "microwave")
            if (ROOT / folder / f"{twin.stem}.h").exists()]


def mirrored_functions():
    return [(header, name) for header in mirrored_headers() for name in functions(ROOT / header)]


def test_the_parser_finds_each_form():
    names = functions(ROOT / "common" / "periodic_tile.h")
    assert "tile_is_periodic" in names                      # DORV_HD inline
    assert "sun_occluded_periodic" in names                 # a template
    assert names.count("continue_missed_ray") == 1          # two overloads
    assert "normalized_or" in functions(ROOT / "common" / "vec_math.h")
    assert "material_row_count" in functions(ROOT / "common" / "bsdf.h")  # DORV_HD constexpr
    assert "ray_traceable" in functions(ROOT / "common" / "ray_validity.h")  # inline, host only
    assert "trunk_to_ground_direction" in functions(SHADERS / "trunk_models.glsl")
    assert "common/photon_tally.h" in mirrored_headers() and "microwave/volume_scattering.h" in mirrored_headers()


@pytest.mark.parametrize("header", mirrored_headers())
def test_every_function_of_a_mirrored_header_has_a_glsl_twin_with_a_probe_case(header):
    twin = SHADERS / (pathlib.Path(header).stem + ".glsl")
    glsl = set(functions(twin))
    probe_shaders = _called(sorted(PROBES.glob("*.comp")))
    probe_tests = _called(sorted((ROOT / "tests" / "cpp").glob("test_vulkan_*.cpp")))
    no_twin, no_probe, probed_yet_listed = [], [], []
    for name in functions(ROOT / header):
        if (header, name) in NO_TWIN:
            continue
        glsl_name = GLSL_NAME.get((header, name), name)
        probed = glsl_name in probe_shaders and name in probe_tests
        if glsl_name not in glsl:
            no_twin.append(name)
        elif not probed and (header, name) not in NO_PROBE_YET:
            no_probe.append(name)
        elif probed and (header, name) in NO_PROBE_YET:
            probed_yet_listed.append(name)
    assert not no_twin, f"{header}: no function of the same name in {twin.name}: {', '.join(no_twin)}"
    assert not no_probe, f"{header}: no probe case (tests/cpp/probes, test_vulkan_*.cpp) for {', '.join(no_probe)}"
    assert not probed_yet_listed, f"{header}: probed now, take off NO_PROBE_YET: {', '.join(probed_yet_listed)}"


def test_no_other_header_has_twins_outside_the_library():
    in_shaders = set().union(*(functions(p) for p in SHADERS.iterdir() if p.suffix in (".glsl", ".comp")))
    mirrored = set(mirrored_headers())
    twinned = {header for header in (f"{h.parent.name}/{h.name}" for folder in ("common", "microwave")
                                     for h in sorted((ROOT / folder).glob("*.h")))
               if header not in mirrored and in_shaders & set(functions(ROOT / header))}
    assert sorted(twinned - set(TWINS_OUTSIDE_THE_LIBRARY)) == [], "functions with GLSL twins the test cannot see"
    assert sorted(set(TWINS_OUTSIDE_THE_LIBRARY) - twinned) == [], "listed, but now mirrored or without twins"


def test_the_lists_name_only_mirrored_functions():
    present = set(mirrored_functions())
    stale = [entry for entry in [*NO_TWIN, *GLSL_NAME, *NO_PROBE_YET] if entry not in present]
    assert not stale, f"listed but no longer a mirrored function: {stale}"
    assert not NO_PROBE_YET & set(NO_TWIN)
