// Device compatibility and ranking as plain functions of a device record, so that devices this
// machine does not have (discrete boards, old drivers, compute-less devices) are covered.
#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vulkan/check_vk.h"
#include "vulkan/device_info.h"

namespace {

using namespace dorv::vulkan;

// Builds a device record that meets every requirement, with 8 GiB (8 << 30 bytes) of device-local
// memory, so each test can break exactly one property. The physical_index lets a test tell devices
// apart after ranking or selection.
DeviceInfo capable_device(std::uint32_t physical_index = 0) {
    DeviceInfo info;
    info.physical_index = physical_index;
    info.name = "board";
    info.device_type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    info.api_version = VK_MAKE_API_VERSION(0, 1, 3, 0);
    info.device_local_memory = 8ull << 30;
    info.has_compute_queue = info.has_acceleration_structure = info.has_ray_query =
        info.has_buffer_device_address = true;
    // The compatible flag and unavailable_reason are derived here, so any later change to a field
    // needs another decide_compatibility call before ranking or selection sees it.
    decide_compatibility(info);
    return info;
}

// The checks run in a fixed order: the API version, then the compute queue, acceleration
// structures, ray query, and buffer device address. The reason names only the first check that
// fails. For example, the compute-queue case also clears ray query, but the earlier compute check
// decides the reason.
TEST(VulkanRanking, FirstUnmetRequirementIsTheReason) {
    struct Case {
        const char* what;
        void (*change)(DeviceInfo&);
        const char* reason;
    };
    const Case cases[] = {
        {"capable", [](DeviceInfo&) {}, ""},
        {"Vulkan 1.1", [](DeviceInfo& d) { d.api_version = VK_MAKE_API_VERSION(0, 1, 1, 300); }, "requires Vulkan 1.2"},
        {"Vulkan 1.1 lacking everything",
         [](DeviceInfo& d) {
             // A 1.1 device missing every feature still reports only the version, so the version
             // check comes before all the others. The case before it shows that a 1.1 patch level
             // of 300 does not reach the 1.2 minimum.
             d.api_version = VK_API_VERSION_1_1;
             d.has_compute_queue = d.has_acceleration_structure = d.has_ray_query = d.has_buffer_device_address = false;
         },
         "requires Vulkan 1.2"},
        {"exactly 1.2.0", [](DeviceInfo& d) { d.api_version = VK_API_VERSION_1_2; }, ""},
        {"no compute queue", [](DeviceInfo& d) { d.has_compute_queue = d.has_ray_query = false; }, "no compute queue"},
        {"no acceleration structures",
         [](DeviceInfo& d) { d.has_acceleration_structure = d.has_ray_query = false; },
         "acceleration structures unavailable"},
        {"no ray query", [](DeviceInfo& d) { d.has_ray_query = false; }, "ray query unavailable"},
        {"no buffer device address", [](DeviceInfo& d) { d.has_buffer_device_address = false; },
         "buffer device address unavailable"},
    };
    for (const Case& c : cases) {
        DeviceInfo info = capable_device();
        c.change(info);
        // The flags are recorded before the call so the checks below can show that
        // decide_compatibility sets only compatible and unavailable_reason.
        const bool flags_before[] = {info.has_compute_queue, info.has_ray_query};
        decide_compatibility(info);
        EXPECT_EQ(info.unavailable_reason, c.reason) << c.what;
        // A device is compatible exactly when its reason is empty. The "exactly 1.2.0" case shows
        // the version bound is inclusive.
        EXPECT_EQ(info.compatible, std::string(c.reason).empty()) << c.what;
        // Only the reason is cut short; the flags stay as measured.
        EXPECT_EQ(info.has_compute_queue, flags_before[0]) << c.what;
        EXPECT_EQ(info.has_ray_query, flags_before[1]) << c.what;
    }
}

// Acceleration structures need their own extension, the deferred host operations extension, and
// the feature bit. Ray query needs the ray query and acceleration structure extensions and its
// feature, but not deferred host operations.
TEST(VulkanRanking, CapabilitiesNeedTheirExtensionsAndFeatures) {
    const ExtensionSet both{VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
                            VK_KHR_RAY_QUERY_EXTENSION_NAME};
    const ExtensionSet no_deferred{VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME};
    EXPECT_TRUE(acceleration_structures_supported(both, VK_TRUE));
    EXPECT_FALSE(acceleration_structures_supported(both, VK_FALSE));
    EXPECT_FALSE(acceleration_structures_supported(no_deferred, VK_TRUE));
    EXPECT_FALSE(acceleration_structures_supported({}, VK_TRUE));
    EXPECT_TRUE(ray_query_supported(no_deferred, VK_TRUE));
    EXPECT_FALSE(ray_query_supported(no_deferred, VK_FALSE));
    EXPECT_FALSE(ray_query_supported({VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME}, VK_TRUE));
    // A feature value of 2 is non-zero but is still refused, so the feature test compares with
    // VK_TRUE instead of testing for truth.
    EXPECT_FALSE(ray_query_supported(both, 2)); // only VK_TRUE itself counts
}

// A compute family without graphics beats the first family with compute. Failing that, the first
// compute family with at least one queue is chosen. A family with a queueCount of 0 is skipped,
// and if none qualifies the result is nullopt, which any_compute_family reports as false.
TEST(VulkanRanking, ComputeFamilyPrefersOneWithoutGraphics) {
    const VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    const VkQueueFlags compute = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const auto family = [](VkQueueFlags flags, std::uint32_t count) {
        VkQueueFamilyProperties properties{};
        properties.queueFlags = flags;
        properties.queueCount = count;
        return properties;
    };
    struct Case {
        std::vector<VkQueueFamilyProperties> families;
        std::optional<std::uint32_t> chosen;
    };
    const Case cases[] = {
        {{family(graphics, 1), family(compute, 2)}, 1u},
        {{family(graphics, 1), family(graphics, 1)}, 0u},
        {{family(compute, 0), family(graphics, 1)}, 1u}, // a family without queues is no family
        {{family(VK_QUEUE_TRANSFER_BIT, 1), family(compute, 0)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_compute_family(c.families), c.chosen);
        EXPECT_EQ(any_compute_family(c.families), c.chosen.has_value());
    }
}

// Only heaps with the DEVICE_LOCAL bit are summed, and other bits alongside it do not matter. Here
// that is 16 GiB plus 3 MiB, and the 1 GiB host heap is left out.
TEST(VulkanRanking, DeviceLocalMemoryCountsOnlyDeviceLocalHeaps) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 3;
    memory.memoryHeaps[0] = {1ull << 34, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {1ull << 30, 0};
    memory.memoryHeaps[2] = {3ull << 20, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT | VK_MEMORY_HEAP_MULTI_INSTANCE_BIT};
    EXPECT_EQ(device_local_bytes(memory), (1ull << 34) + (3ull << 20));
    // With every heap set to 1 byte, a sum of VK_MAX_MEMORY_HEAPS shows that the driver's count is
    // clamped to the array length before the loop.
    memory.memoryHeapCount = 1000; // a driver's count beyond the array is cut to it
    for (auto& heap : memory.memoryHeaps) heap = {1, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    EXPECT_EQ(device_local_bytes(memory), VK_MAX_MEMORY_HEAPS);
}

// Each case makes the second device worse in one key only. The keys are compared in turn:
// compatibility, then device type (discrete, integrated, virtual, CPU, then OTHER or unknown
// values), then more device-local memory, then the smaller vendor id, the smaller device id, and
// the name compared bytewise so a proper prefix sorts first. The first case shows that
// compatibility outranks both type and 1 TiB of memory. The high leading byte in the last case
// must sort after "board".
TEST(VulkanRanking, RankingOrdersByEachKeyInTurn) {
    constexpr std::uint32_t discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    struct Case {
        const char* what;
        std::uint32_t first_type;
        void (*make_second_worse)(DeviceInfo&);
    };
    const Case cases[] = {
        {"incompatible discrete after compatible CPU", VK_PHYSICAL_DEVICE_TYPE_CPU,
         [](DeviceInfo& d) {
             d.device_type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
             d.has_ray_query = false;
             d.device_local_memory = 1ull << 40;
         }},
        {"integrated after discrete", discrete,
         [](DeviceInfo& d) { d.device_type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; }},
        {"virtual after integrated", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
         [](DeviceInfo& d) { d.device_type = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU; }},
        {"CPU after virtual", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU,
         [](DeviceInfo& d) { d.device_type = VK_PHYSICAL_DEVICE_TYPE_CPU; }},
        {"OTHER after CPU", VK_PHYSICAL_DEVICE_TYPE_CPU,
         [](DeviceInfo& d) { d.device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER; }},
        {"unknown type after CPU", VK_PHYSICAL_DEVICE_TYPE_CPU, [](DeviceInfo& d) { d.device_type = 77; }},
        {"less memory after more", discrete, [](DeviceInfo& d) { d.device_local_memory -= 1; }},
        {"larger vendor id", discrete, [](DeviceInfo& d) { d.vendor_id += 1; }},
        {"larger device id", discrete, [](DeviceInfo& d) { d.device_id += 1; }},
        {"name after its proper prefix", discrete, [](DeviceInfo& d) { d.name += " 2"; }},
        {"bytewise name order", discrete, [](DeviceInfo& d) { d.name = "\xc3\xa9"; }},
    };
    for (const Case& c : cases) {
        // The second device enumerates first, so only the changed key can put it behind.
        DeviceInfo first = capable_device(5);
        first.device_type = c.first_type;
        DeviceInfo second = first;
        second.physical_index = 0;
        c.make_second_worse(second);
        // The first case clears ray query, so compatibility must be decided again for it to count.
        decide_compatibility(second);
        EXPECT_TRUE(better_device(first, second)) << c.what;
        EXPECT_FALSE(better_device(second, first)) << c.what;

        // The worse device is placed first so that rank_devices has to reorder the list.
        std::vector<DeviceInfo> devices{second, first};
        rank_devices(devices);
        EXPECT_EQ(devices[0].physical_index, 5u) << c.what;
    }
}

// The ranking is stable: the identical boards 0 and 2 keep their order, and integrated board 1
// drops to last. better_device must be false for a device compared with itself, so it stays a
// strict ordering usable by a sort.
TEST(VulkanRanking, IdenticalBoardsKeepTheirEnumerationOrder) {
    std::vector<DeviceInfo> devices{capable_device(0), capable_device(1), capable_device(2)};
    devices[1].device_type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    rank_devices(devices);
    EXPECT_EQ(devices[0].physical_index, 0u);
    EXPECT_EQ(devices[1].physical_index, 2u);
    EXPECT_EQ(devices[2].physical_index, 1u);
    EXPECT_FALSE(better_device(devices[0], devices[0]));
}

// Returns the message of an exception of the expected type, or "(no exception)" if the call
// returns. An exception of any other type escapes and fails the test.
template <typename Exception>
std::string selection_error(const std::vector<DeviceInfo>& devices, int device_index) {
    try {
        select_device(devices, device_index);
    } catch (const Exception& error) {
        return error.what();
    }
    return "(no exception)";
}

// select_device counts only compatible devices, in ranked order, and returns the physical index.
// Here old_board is incompatible, so compatible index 0 is the integrated board (physical 2) and
// index 1 is the CPU (physical 1).
TEST(VulkanRanking, SelectionCountsOnlyCompatibleDevicesInRankedOrder) {
    DeviceInfo old_board = capable_device(0);
    old_board.api_version = VK_API_VERSION_1_1;
    decide_compatibility(old_board);
    DeviceInfo cpu = capable_device(1);
    cpu.device_type = VK_PHYSICAL_DEVICE_TYPE_CPU;
    DeviceInfo integrated = capable_device(2);
    integrated.device_type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const std::vector<DeviceInfo> devices{old_board, cpu, integrated};

    EXPECT_EQ(select_device(devices, 0), 2u); // the integrated GPU ranks first
    EXPECT_EQ(select_device(devices, 1), 1u);
    // The range is the number of compatible devices, 2 here, not the three records.
    EXPECT_EQ(selection_error<std::out_of_range>(devices, 2), "Vulkan compatible device index 2 is outside [0, 2)");
    EXPECT_EQ(selection_error<std::out_of_range>({old_board, cpu}, 1),
              "Vulkan compatible device index 1 is outside [0, 1)");
    // A negative index is refused with its own message before the range check.
    EXPECT_EQ(selection_error<std::out_of_range>(devices, -1), "Vulkan device index must be non-negative");
    // With no compatible device, the runtime_error comes for every index, including 0 and 5, so
    // the empty case is checked before the range.
    for (int index : {0, 1, 5})
        EXPECT_EQ(selection_error<std::runtime_error>({old_board, old_board}, index),
                  "Vulkan: no device supports acceleration structures and ray query");
}

// check_vk throws "Vulkan: <call> failed (<code>)" for every result except VK_SUCCESS. This
// includes the positive non-error codes VK_INCOMPLETE (5) and VK_TIMEOUT (2).
TEST(VulkanRanking, CheckVkFailsOnEveryResultButSuccess) {
    EXPECT_NO_THROW(check_vk(VK_SUCCESS, "vkCreateDevice"));
    const std::pair<VkResult, const char*> failures[] = {
        {VK_INCOMPLETE, "Vulkan: vkEnumerateDeviceExtensionProperties failed (5)"},
        {VK_TIMEOUT, "Vulkan: vkEnumerateDeviceExtensionProperties failed (2)"},
        {VK_ERROR_DEVICE_LOST, "Vulkan: vkEnumerateDeviceExtensionProperties failed (-4)"},
    };
    for (const auto& [result, text] : failures) {
        try {
            check_vk(result, "vkEnumerateDeviceExtensionProperties");
            // This line is reached only if check_vk returns, so the expected text is reported as a
            // failure.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), text);
        }
    }
}

} // namespace
