/*
 * Opens the Vulkan device the backend runs on and gives it one path for blocking submissions. The
 * constructor makes an instance, queries every physical device into a DeviceInfo, lets
 * select_device pick one, then opens the logical device, loads the acceleration-structure entry
 * points and makes the command pool, command buffer and fence, in that order, since each step
 * needs the one before. immediate_submit reuses that single command buffer and fence for every
 * submission, so callers on several threads take lock_device_work around their work. The same
 * query helpers also serve enumerate_devices, which ranks devices without opening one.
 */
#include "vulkan/context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/interruption.h"
#include "vulkan/check_vk.h"

namespace dorv::vulkan {
namespace {

// Application and engine version 0.3.2, as VK_MAKE_API_VERSION packs it.
constexpr std::uint32_t kApplicationVersion = VK_MAKE_API_VERSION(0, 0, 3, 2);

// Fails before creating anything when the loader's instance version is below 1.2, which is also
// the version the instance then asks for.
InstanceHandle create_instance() {
    std::uint32_t version = VK_API_VERSION_1_0;
    check_vk(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    if (version < VK_API_VERSION_1_2)
        throw std::runtime_error("Vulkan 1.2 or newer is required for the DORV Ray Query backend");

    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "DIZUVAV";
    application.applicationVersion = kApplicationVersion;
    application.pEngineName = "DIZUVAV";
    application.engineVersion = kApplicationVersion;
    application.apiVersion = VK_API_VERSION_1_2;

    VkInstanceCreateInfo create_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    create_info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    check_vk(vkCreateInstance(&create_info, nullptr, &instance), "vkCreateInstance");
    return InstanceHandle(instance);
}

// Counts first, then fills. A count of zero throws here, so select_device never gets an empty
// list. If the count grows between the two calls, the second returns VK_INCOMPLETE, which check_vk
// treats as a failure; if it shrinks, resize keeps only the entries the second call wrote.
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    std::uint32_t count = 0;
    check_vk(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    check_vk(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    devices.resize(count);
    return devices;
}

// The same count-then-fill pattern, but with no result code to check; resize trims the vector to
// the count the second call reports.
std::vector<VkQueueFamilyProperties> queue_families(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    families.resize(count);
    return families;
}

// Each name is measured with strnlen bounded by VK_MAX_EXTENSION_NAME_SIZE, so a name with no
// terminating null inside its array is cut at the array's end rather than read past it; the loop
// bound never passes the vector's size either.
ExtensionSet device_extensions(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> properties(count);
    check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &count, properties.data()),
             "vkEnumerateDeviceExtensionProperties");
    ExtensionSet names;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, properties.size()); ++i)
        names.emplace(properties[i].extensionName,
                      strnlen(properties[i].extensionName, VK_MAX_EXTENSION_NAME_SIZE));
    return names;
}

// Fills every field decide_compatibility reads. The feature query chains features2, buffer device
// address, acceleration structure and ray query, so one vkGetPhysicalDeviceFeatures2 call fills
// all three; a feature counts only together with its extensions. physical_index keeps the
// enumeration position, which later ranking does not change.
DeviceInfo query_device_info(VkPhysicalDevice device, std::uint32_t physical_index) {
    DeviceInfo info;
    info.physical_index = physical_index;

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    info.name.assign(properties.deviceName, strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    info.vendor_id = properties.vendorID;
    info.device_id = properties.deviceID;
    info.device_type = static_cast<std::uint32_t>(properties.deviceType);
    info.api_version = properties.apiVersion;

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    info.device_local_memory = device_local_bytes(memory);
    info.has_compute_queue = any_compute_family(queue_families(device));

    const ExtensionSet extensions = device_extensions(device);
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    acceleration.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures address{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    address.pNext = &acceleration;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &address;
    vkGetPhysicalDeviceFeatures2(device, &features);

    info.has_acceleration_structure =
        acceleration_structures_supported(extensions, acceleration.accelerationStructure);
    info.has_ray_query = ray_query_supported(extensions, ray_query.rayQuery);
    info.has_buffer_device_address = address.bufferDeviceAddress == VK_TRUE;
    decide_compatibility(info);
    return info;
}

// Throws naming the function when the device gives no pointer, so a missing entry point fails
// during construction instead of at its first use.
template <typename Function>
Function load_device_function(VkDevice device, const char* name) {
    auto function = reinterpret_cast<Function>(vkGetDeviceProcAddr(device, name));
    if (function == nullptr) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
    return function;
}

// Made signalled so the first immediate_submit's wait returns at once, and so a replacement fence
// made after a failed submission does not block the next call.
FenceHandle create_signalled_fence(VkDevice device) {
    VkFenceCreateInfo create_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    create_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    check_vk(vkCreateFence(device, &create_info, nullptr, &fence), "vkCreateFence(immediate)");
    return FenceHandle(device, fence);
}

} // namespace

// A negative index throws before any instance exists. infos is in enumeration order and
// select_device returns a position in it, so the same position picks the matching
// VkPhysicalDevice.
VulkanContext::VulkanContext(int device_index) : device_index_(device_index) {
    if (device_index < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    instance = create_instance();

    const std::vector<VkPhysicalDevice> devices = enumerate_physical_devices(instance);
    std::vector<DeviceInfo> infos;
    for (std::uint32_t i = 0; i < devices.size(); ++i) infos.push_back(query_device_info(devices[i], i));
    const std::size_t chosen = select_device(infos, device_index);
    physical_device = devices[chosen];
    info_ = std::move(infos[chosen]);

    // Order matters: loading functions needs the logical device, and the command pool needs the
    // queue family that open_device chose.
    open_device();
    load_acceleration_structure_functions();
    create_submission_objects();
}

// Waits for the queue before the members go (fence, pool, device, instance in that order).
VulkanContext::~VulkanContext() {
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
}

// Takes queue 0 of the family choose_compute_family prefers. The chain enables the same three
// features query_device_info tested, and the three extensions are those the support checks
// require; the device was picked among compatible ones, so all of them are present.
void VulkanContext::open_device() {
    const std::optional<std::uint32_t> family = choose_compute_family(queue_families(physical_device));
    if (!family) throw std::runtime_error("Vulkan: selected device has no compute queue");
    queue_family_index_ = *family;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family_index_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    ray_query.rayQuery = VK_TRUE;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    acceleration.accelerationStructure = VK_TRUE;
    acceleration.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures address{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    address.bufferDeviceAddress = VK_TRUE;
    address.pNext = &acceleration;

    const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
    VkDeviceCreateInfo create_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    create_info.pNext = &address;
    create_info.queueCreateInfoCount = 1;
    create_info.pQueueCreateInfos = &queue_info;
    create_info.enabledExtensionCount = 3;
    create_info.ppEnabledExtensionNames = extensions;
    VkDevice created = VK_NULL_HANDLE;
    check_vk(vkCreateDevice(physical_device, &create_info, nullptr, &created), "vkCreateDevice");
    device = DeviceHandle(created);
    vkGetDeviceQueue(device, queue_family_index_, 0, &queue);
}

void VulkanContext::load_acceleration_structure_functions() {
    vkCreateAccelerationStructureKHR =
        load_device_function<PFN_vkCreateAccelerationStructureKHR>(device, "vkCreateAccelerationStructureKHR");
    vkDestroyAccelerationStructureKHR =
        load_device_function<PFN_vkDestroyAccelerationStructureKHR>(device, "vkDestroyAccelerationStructureKHR");
    vkGetAccelerationStructureBuildSizesKHR = load_device_function<PFN_vkGetAccelerationStructureBuildSizesKHR>(
        device, "vkGetAccelerationStructureBuildSizesKHR");
    vkCmdBuildAccelerationStructuresKHR = load_device_function<PFN_vkCmdBuildAccelerationStructuresKHR>(
        device, "vkCmdBuildAccelerationStructuresKHR");
    vkGetAccelerationStructureDeviceAddressKHR =
        load_device_function<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
            device, "vkGetAccelerationStructureDeviceAddressKHR");
}

// RESET_COMMAND_BUFFER_BIT is needed because immediate_submit resets the single command buffer on
// its own with vkResetCommandBuffer rather than resetting the whole pool.
void VulkanContext::create_submission_objects() {
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = queue_family_index_;
    VkCommandPool pool = VK_NULL_HANDLE;
    check_vk(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
    command_pool = CommandPoolHandle(device, pool);

    VkCommandBufferAllocateInfo allocate_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.commandPool = command_pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    check_vk(vkAllocateCommandBuffers(device, &allocate_info, &command_buffer), "vkAllocateCommandBuffers(immediate)");

    fence = create_signalled_fence(device);
}

// Uses a temporary instance that is destroyed on return; the returned DeviceInfo values are plain
// data. After rank_devices reorders the list, physical_index still gives each device's enumeration
// position.
std::vector<DeviceInfo> VulkanContext::enumerate_devices() {
    const InstanceHandle instance = create_instance();
    const std::vector<VkPhysicalDevice> devices = enumerate_physical_devices(instance);
    std::vector<DeviceInfo> infos;
    infos.reserve(devices.size());
    for (std::uint32_t i = 0; i < devices.size(); ++i)
        infos.push_back(query_device_info(devices[i], i));
    rank_devices(infos);
    return infos;
}

// Scans types in index order and returns the first match. Example: type_bits 0b0110 with types 1
// and 2 both meeting the required flags gives 1; if no allowed type has every required flag, it
// throws.
std::uint32_t VulkanContext::find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required) const {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(memory.memoryTypeCount, VK_MAX_MEMORY_TYPES); ++i)
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required)
            return i;
    throw std::runtime_error("Vulkan: no compatible memory type");
}

// The fence is reset only right before the submission that signals it, so a recording
// function that throws, or a failed vkEndCommandBuffer, leaves it signalled; a failed
// vkQueueSubmit replaces it with a signalled one. Either way the next call does not hang.
void VulkanContext::immediate_submit(const std::function<void(VkCommandBuffer)>& record) const {
    // Steps run in this order: check for interruption, wait on the fence, reset and record the
    // command buffer, reset the fence, submit, then wait on the fence again for this submission.
    check_interruption();
    // A null fence means an earlier replacement destroyed the old fence but could not make a new
    // one; it is made here before the wait needs it.
    if (fence == VK_NULL_HANDLE) replace_fence_signalled();
    // Waiting before the reset keeps a command buffer that is still pending on the device from
    // being re-recorded, as after a call whose final wait failed.
    check_vk(vkWaitForFences(device, 1, fence.address(), VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate)");
    check_vk(vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer(immediate)");

    VkCommandBufferBeginInfo begin_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check_vk(vkBeginCommandBuffer(command_buffer, &begin_info), "vkBeginCommandBuffer");
    record(command_buffer);
    check_vk(vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");

    check_vk(vkResetFences(device, 1, fence.address()), "vkResetFences(immediate)");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    const VkResult submitted = vkQueueSubmit(queue, 1, &submit, fence);
    if (submitted != VK_SUCCESS) {
        // The submission's own error is the one to report; a fence that cannot be made
        // again now is made by the next call.
        vkQueueWaitIdle(queue);
        // A replacement failure is swallowed so that the submit error is the one thrown; the null
        // check at the top of the next call makes the fence again.
        try {
            replace_fence_signalled();
        } catch (const std::exception&) {
        }
        check_vk(submitted, "vkQueueSubmit");
    }
    // Blocks until the device finishes this submission, so the work's results are ready when the
    // call returns.
    check_vk(vkWaitForFences(device, 1, fence.address(), VK_TRUE, UINT64_MAX),
             "vkWaitForFences(immediate completion)");
}

// The mutex is recursive, so a thread that already holds it gets it again at once. Each failed try
// sleeps 5 ms, and check_interruption may end the wait between tries. The lock is returned held,
// and the caller keeps the device work until the lock is released or destroyed.
DeviceWorkLock VulkanContext::lock_device_work() const {
    // Polled rather than a timed lock: libstdc++'s timed locks use pthread_mutex_clocklock,
    // which ThreadSanitizer does not see, so it would report every unlock as a fault.
    std::unique_lock<std::recursive_mutex> lock(device_work_, std::defer_lock);
    while (!lock.try_lock()) {
        check_interruption();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lock;
}

// The old fence is destroyed first. If making the new one throws, the null check at the start of
// immediate_submit makes it on the next call.
void VulkanContext::replace_fence_signalled() const {
    fence.reset();
    fence = create_signalled_fence(device);
}

} // namespace dorv::vulkan
