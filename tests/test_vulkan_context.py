"""VulkanContext and list_vulkan_devices on the machine's Vulkan devices (lavapipe in CI)."""
import os
import subprocess
import sys
import textwrap

import pytest

LISTING_KEYS = [
    "device_index",
    "physical_index",
    "name",
    "vendor_id",
    "device_id",
    "device_type",
    "is_discrete",
    "api_version",
    "device_local_memory_mb",
    "has_compute_queue",
    "has_acceleration_structure",
    "has_ray_query",
    "has_buffer_device_address",
    "compatible",
    "unavailable_reason",
]
VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU = 2


def test_context_opens_the_first_listed_device(dorv, vulkan_context):
    first = dorv.list_vulkan_devices()[0]
    assert first["compatible"] and first["device_index"] == 0
    assert vulkan_context.device_name() == first["name"]
    assert vulkan_context.device_index() == 0
    assert vulkan_context.physical_device_index() == first["physical_index"]
    assert vulkan_context.total_vram_mb() == first["device_local_memory_mb"]
    assert vulkan_context.api_version() == first["api_version"]
    assert vulkan_context.api_version() >= (1 << 22) | (2 << 12)  # 1.2.0 packed
    assert isinstance(vulkan_context.queue_family_index(), int) and vulkan_context.queue_family_index() >= 0


def test_listing_numbers_compatible_devices_in_ranked_order(dorv, vulkan_context):
    assert dorv.list_vulkan_devices.__doc__.startswith("list_vulkan_devices() -> list\n")
    devices = dorv.list_vulkan_devices()
    for entry in devices:
        assert list(entry) == LISTING_KEYS
        assert entry["is_discrete"] == (entry["device_type"] == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        assert entry["compatible"] == (entry["unavailable_reason"] == "")
        if entry["compatible"]:
            assert entry["has_compute_queue"] and entry["has_acceleration_structure"]
            assert entry["has_ray_query"] and entry["has_buffer_device_address"]
    compatible = [entry for entry in devices if entry["compatible"]]
    assert devices[: len(compatible)] == compatible  # compatible devices first
    assert [entry["device_index"] for entry in devices] == list(range(len(compatible))) + [-1] * (
        len(devices) - len(compatible)
    )
    assert sorted(entry["physical_index"] for entry in devices) == list(range(len(devices)))
    # Each listed index opens that very device.
    for entry in compatible:
        context = dorv.VulkanContext(device=entry["device_index"])
        assert (context.device_name(), context.physical_device_index()) == (entry["name"], entry["physical_index"])


def test_device_index_errors(dorv, vulkan_context):
    count = sum(entry["compatible"] for entry in dorv.list_vulkan_devices())
    cases = [
        (-1, IndexError, "Vulkan device index must be non-negative"),
        (count, IndexError, f"Vulkan compatible device index {count} is outside [0, {count})"),
        (2**31 - 1, IndexError, f"Vulkan compatible device index {2**31 - 1} is outside [0, {count})"),
    ]
    for device, error, text in cases:
        with pytest.raises(error) as raised:
            dorv.VulkanContext(device)
        assert str(raised.value) == text
    for bad in ("0", 0.0, None, 2**31):
        with pytest.raises(TypeError):
            dorv.VulkanContext(bad)


def test_without_a_driver_every_entry_point_says_so():
    # A fresh interpreter whose loader finds no driver (and no layer, whose log is this
    # process's pipe).
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VK_", "DORV_"))}
    env["VK_ICD_FILENAMES"] = env["VK_DRIVER_FILES"] = "/nonexistent/dorv_no_driver.json"
    code = textwrap.dedent(
        """
        import dorv_gpu
        for call in (dorv_gpu.list_vulkan_devices, dorv_gpu.VulkanContext, lambda: dorv_gpu.VulkanContext(-1)):
            try:
                call()
            except Exception as error:
                print(type(error).__name__, error)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RuntimeError Vulkan: vkCreateInstance failed (-9)",
        "RuntimeError Vulkan: vkCreateInstance failed (-9)",
        "IndexError Vulkan device index must be non-negative",
    ]
