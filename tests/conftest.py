import importlib
import os

import pytest


@pytest.fixture(scope="session")
def dorv():
    return importlib.import_module("dorv_gpu")


# scripts/sanitized_tests.sh sets DORV_SANITIZED: tests that cannot run under the sanitizers
# (a driver that is not built for them, say) carry this marker and are left out of that run.
def pytest_configure(config):
    config.addinivalue_line("markers", "not_under_sanitizers: left out of the sanitizer run")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("DORV_SANITIZED"):
        return
    left_out = [item for item in items if item.get_closest_marker("not_under_sanitizers")]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if not item.get_closest_marker("not_under_sanitizers")]
