import atexit
import gc
import glob
import importlib
import os
import select
import threading

import pytest

from scene_helpers import SCENE_BACKENDS, backend_param

# Vulkan tests run under the Khronos validation layer, and anything the layer reports during a
# test fails it. DORV_REQUIRE_VULKAN=1 (scripts/test.sh sets it) turns a skipped Vulkan test
# into a failure: they may skip only where no ray-query device exists at all.
REQUIRE_VULKAN = os.environ.get("DORV_REQUIRE_VULKAN") == "1"
VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation"
_LAYER_MANIFEST_DIRS = [
    "/usr/share/vulkan/explicit_layer.d",
    "/usr/local/share/vulkan/explicit_layer.d",
    "/etc/vulkan/explicit_layer.d",
]


class _ValidationPipe:
    """Collects what the layer writes. A pipe, not a file: the layer truncates its log file at
    every new instance. A thread drains it so the layer can never block on a full pipe."""

    def __init__(self):
        self._read_end, self._write_end = os.pipe()
        os.set_blocking(self._read_end, False)
        self._lock = threading.Lock()
        self._messages = []
        threading.Thread(target=self._drain_forever, daemon=True).start()

    @property
    def write_path(self):
        # Through this process's id, so that a child process (which inherits the settings)
        # writes into the same pipe rather than into its own descriptor of that number.
        return f"/proc/{os.getpid()}/fd/{self._write_end}"

    def _drain_available(self):
        while True:
            try:
                chunk = os.read(self._read_end, 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self._messages.append(chunk)

    def _drain_forever(self):
        while True:
            select.select([self._read_end], [], [], 0.1)
            with self._lock:
                self._drain_available()

    def take(self):
        # The layer flushes each message before the call that caused it returns, so
        # everything reported so far is in the pipe now.
        with self._lock:
            self._drain_available()
            text = b"".join(self._messages).decode("utf-8", "replace")
            self._messages.clear()
        return text


def _validation_layer_installed():
    return any(
        glob.glob(os.path.join(directory, "VkLayer_khronos_validation.json")) for directory in _LAYER_MANIFEST_DIRS
    )


def _install_validation_layer(settings_dir):
    # Runs at import of this file, before the module creates any Vulkan instance.
    if not _validation_layer_installed():
        return None
    pipe = _ValidationPipe()
    settings = os.path.join(settings_dir, f"dorv_vk_layer_settings_{os.getpid()}.txt")
    with open(settings, "w") as f:
        f.write("khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n")
        f.write("khronos_validation.report_flags = error,warn,perf\n")
        # Synchronisation validation reports missing barriers (a hazard between two writes, a
        # read of an acceleration structure before its build is visible).
        f.write("khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n")
        f.write(f"khronos_validation.log_filename = {pipe.write_path}\n")
    os.environ["VK_LAYER_SETTINGS_PATH"] = settings
    atexit.register(os.remove, settings)
    os.environ["VK_INSTANCE_LAYERS"] = VALIDATION_LAYER
    return pipe


_VALIDATION = _install_validation_layer(os.environ.get("TMPDIR", "/tmp"))


def pytest_configure(config):
    config.addinivalue_line("markers", "vulkan: needs a Vulkan ray-query device; runs under the validation layer")
    config.addinivalue_line("markers", "realtime: waits on the clock (a signal, other threads); a second or two")
    if REQUIRE_VULKAN and _VALIDATION is None:
        raise pytest.UsageError(
            "DORV_REQUIRE_VULKAN=1 but the Khronos validation layer is not installed (vulkan-validationlayers)"
        )


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "vulkan_context" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.vulkan)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if REQUIRE_VULKAN and report.skipped and item.get_closest_marker("vulkan") is not None:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"DORV_REQUIRE_VULKAN=1 but this Vulkan test was skipped: {reason}"


def pytest_sessionfinish(session):
    # Objects of session fixtures go last; what the layer says then still fails the run.
    if _VALIDATION is None:
        return
    gc.collect()
    messages = _VALIDATION.take()
    if messages:
        print(f"\nVulkan validation layer reported after the last test:\n{messages}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def _vulkan_validation(request):
    if _VALIDATION is None:
        yield
        return
    earlier = _VALIDATION.take()
    if earlier:
        pytest.fail(f"Vulkan validation layer reported between tests (a module fixture's teardown?):\n{earlier}",
                    pytrace=False)
    yield
    # Free what the test made, so objects left alive at device destruction are reported now.
    request.node.funcargs.clear()
    gc.collect()
    messages = _VALIDATION.take()
    if messages:
        pytest.fail(f"Vulkan validation layer reported:\n{messages}", pytrace=False)


@pytest.fixture(scope="session")
def dorv():
    return importlib.import_module("dorv_gpu")


@pytest.fixture(scope="session")
def vulkan_unavailable(dorv):
    """None when a ray-query device exists, else why not."""
    try:
        devices = dorv.list_vulkan_devices()
    except RuntimeError as error:
        return str(error)
    if not any(device["compatible"] for device in devices):
        return "no Vulkan device supports acceleration structures and ray query"
    return None


@pytest.fixture
def vulkan_context(dorv, vulkan_unavailable):
    """A fresh VulkanContext on the first ranked device, for one test."""
    if vulkan_unavailable is not None:
        pytest.skip(f"no Vulkan ray-query device: {vulkan_unavailable}")
    return dorv.VulkanContext(0)


@pytest.fixture
def trace_shader(dorv):
    """The installed trace shader, beside the module."""
    return os.path.join(os.path.dirname(dorv.__file__), "trace.spv")


@pytest.fixture
def vk(dorv, vulkan_context, trace_shader):
    """An empty VulkanSceneManager on a fresh context."""
    return dorv.VulkanSceneManager(vulkan_context, trace_shader)


@pytest.fixture(params=[backend_param(b, id=b) for b in SCENE_BACKENDS])
def new_manager(request, dorv):
    """A function making a fresh, empty scene manager of each backend."""
    if request.param == "cpu":
        return dorv.EmbreeSceneManager
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("trace_shader")
    return lambda: dorv.VulkanSceneManager(context, shader)


@pytest.fixture
def manager(new_manager):
    """A fresh, empty scene manager of each backend."""
    return new_manager()
