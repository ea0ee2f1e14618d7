#include "vulkan_validation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

namespace dorv::vulkan::testing {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

bool require_vulkan() {
    const char* value = std::getenv("DORV_REQUIRE_VULKAN");
    return value != nullptr && std::string(value) == "1";
}

bool validation_layer_installed() {
    std::uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
    for (const VkLayerProperties& layer : layers)
        if (std::string(layer.layerName) == kValidationLayer) return true;
    return false;
}

// The pipe the layer writes into, drained by a thread so that a burst of messages can never
// fill it and block the writer; take() drains what is left under the same lock. The pipe
// itself stays open until the process ends: the layer may still write while it exits.
class ValidationPipe {
public:
    ValidationPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("validation pipe");
        read_end_ = ends[0];
        write_end_ = ends[1];
        fcntl(read_end_, F_SETFL, O_NONBLOCK);
        drainer_ = std::jthread([this](std::stop_token stop) { drain_until(stop); });
    }

    std::string write_path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(write_end_); }

    std::string take() {
        std::lock_guard lock(mutex_);
        drain_available();
        return std::exchange(messages_, {});
    }

private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::mutex mutex_;
    std::string messages_;
    std::jthread drainer_; // last, so it stops and joins before the members it reads go

    void drain_available() {
        char chunk[4096];
        ssize_t got;
        while ((got = read(read_end_, chunk, sizeof chunk)) > 0) messages_.append(chunk, static_cast<size_t>(got));
    }

    void drain_until(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd ready{read_end_, POLLIN, 0};
            poll(&ready, 1, 100);
            std::lock_guard lock(mutex_);
            drain_available();
        }
    }
};

// Removed when the process ends.
struct SettingsFile {
    std::filesystem::path path;
    explicit SettingsFile(std::filesystem::path file) : path(std::move(file)) {}
    ~SettingsFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

ValidationPipe* install_layer() {
    if (!validation_layer_installed()) {
        if (require_vulkan())
            throw std::runtime_error("the Khronos validation layer is not installed (vulkan-validationlayers)");
        return nullptr;
    }
    static ValidationPipe pipe; // lives for the process: the layer may write until exit
    static const SettingsFile settings(std::filesystem::temp_directory_path() /
                                       ("dorv_vk_layer_settings_" + std::to_string(getpid()) + ".txt"));
    std::ofstream(settings.path) << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            << "khronos_validation.report_flags = error,warn,perf\n"
                            // missing barriers are reported too
                            << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
                            << "khronos_validation.log_filename = " << pipe.write_path() << "\n";
    setenv("VK_LAYER_SETTINGS_PATH", settings.path.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", kValidationLayer, 1);
    return &pipe;
}

// The loader unloads the driver and the layers with the last instance; what they keep until
// exit would then be reported by LeakSanitizer from an unknown module, beyond the reach of the
// suppressions that name those libraries. So, once per process, an instance is made only to
// keep every library it loads for the rest of the process, whichever way a test then uses Vulkan.
void keep_vulkan_libraries_loaded() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance raw = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &raw) != VK_SUCCESS) return;
    const std::unique_ptr<std::remove_pointer_t<VkInstance>, void (*)(VkInstance)> instance(
        raw, [](VkInstance i) { vkDestroyInstance(i, nullptr); });

    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* library, size_t, void* out) {
            if (library->dlpi_name != nullptr && library->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->emplace_back(library->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

ValidationPipe* validation_pipe() {
    static ValidationPipe* const pipe = [] {
        ValidationPipe* installed = install_layer();
        keep_vulkan_libraries_loaded();
        return installed;
    }();
    return pipe;
}

} // namespace

std::string take_validation_messages() {
    ValidationPipe* pipe = validation_pipe();
    return pipe ? pipe->take() : std::string();
}

bool ray_query_device_available(std::string& reason) {
    validation_pipe();
    try {
        for (const DeviceInfo& info : VulkanContext::enumerate_devices())
            if (info.compatible) return true;
        reason = "no Vulkan device with ray query";
    } catch (const std::exception& error) {
        reason = error.what();
    }
    return false;
}

void open_test_device(std::unique_ptr<VulkanContext>& context) {
    std::string reason;
    if (!ray_query_device_available(reason)) {
        if (require_vulkan()) FAIL() << "DORV_REQUIRE_VULKAN=1 but " << reason;
        GTEST_SKIP() << reason;
    }
    take_validation_messages();
    context = std::make_unique<VulkanContext>(0);
}

void close_test_device(std::unique_ptr<VulkanContext>& context) {
    context.reset(); // the layer reports leaked objects when the device goes
    const std::string messages = take_validation_messages();
    EXPECT_TRUE(messages.empty()) << "validation layer:\n" << messages;
}

void VulkanTest::SetUp() { open_test_device(context); }

void VulkanTest::TearDown() { close_test_device(context); }

} // namespace dorv::vulkan::testing
