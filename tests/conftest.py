import importlib

import pytest


@pytest.fixture(scope="session")
def dorv():
    return importlib.import_module("dorv_gpu")
