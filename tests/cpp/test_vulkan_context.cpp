// The Vulkan context and buffer on a real device (lavapipe in CI), under the validation layer:
// device selection and its errors, one-shot submissions that survive a failed recording, and
// the buffer's ownership, ranges and host access.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/context.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv::vulkan;
using dorv::vulkan::testing::VulkanTest;

// Host-visible and coherent memory, so host writes and reads through a mapping need no explicit
// flush or invalidate.
constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Buffers that can be both the source and the destination of transfers, as the fill and the copy
// in fill_and_copy need.
constexpr VkBufferUsageFlags kTransfer = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Runs operation and returns the what() of an Exception it throws; other exception types pass
// through, and "(no exception)" makes a comparison with an expected message fail visibly instead
// of passing.
template <typename Exception>
std::string message_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Exception& error) {
        return error.what();
    }
    return "(no exception)";
}

// Reads the whole buffer back as 32-bit words; every buffer passed here is a multiple of 4 bytes,
// so the words cover it exactly.
std::vector<std::uint32_t> download_words(const Buffer& buffer) {
    std::vector<std::uint32_t> words(buffer.size() / 4);
    buffer.download(words.data(), buffer.size());
    return words;
}

using VulkanContextTest = VulkanTest;

// The default context must be the first entry of the ranked list; total_vram_mb is its
// device-local byte count shifted right by 20, so whole MiB rounded down.
TEST_F(VulkanContextTest, OpensTheFirstRankedCompatibleDevice) {
    const std::vector<DeviceInfo> devices = VulkanContext::enumerate_devices();
    ASSERT_FALSE(devices.empty());
    const DeviceInfo& first = devices.front();
    ASSERT_TRUE(first.compatible);
    EXPECT_EQ(context->device_name(), first.name);
    EXPECT_EQ(context->physical_device_index(), first.physical_index);
    EXPECT_EQ(context->api_version(), first.api_version);
    EXPECT_EQ(context->total_vram_mb(), first.device_local_memory >> 20);
    EXPECT_EQ(context->device_index(), 0);
    // The acceleration-structure entry points must be loaded for the opened device.
    EXPECT_NE(context->vkCmdBuildAccelerationStructuresKHR, nullptr);
    EXPECT_NE(context->vkGetAccelerationStructureDeviceAddressKHR, nullptr);
}

// An index equal to the number of compatible devices is the first one out of range, and the
// message gives the half-open range [0, count).
TEST_F(VulkanContextTest, IndexErrorsNameTheBounds) {
    std::size_t compatible = 0;
    for (const DeviceInfo& info : VulkanContext::enumerate_devices()) compatible += info.compatible;
    const int past_end = static_cast<int>(compatible);
    EXPECT_EQ(message_of<std::out_of_range>([&] { VulkanContext unused(past_end); }),
              "Vulkan compatible device index " + std::to_string(past_end) + " is outside [0, " +
                  std::to_string(compatible) + ")");
    EXPECT_EQ(message_of<std::out_of_range>([] { VulkanContext unused(-1); }),
              "Vulkan device index must be non-negative");
}

// A type-bit mask of 0 allows no memory type at all, so the lookup throws even with no required
// property bits.
TEST_F(VulkanContextTest, FindMemoryTypeNeedsAnAllowedTypeWithEveryRequiredBit) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { context->find_memory_type(0, 0); }),
              "Vulkan: no compatible memory type");
    const std::uint32_t any = context->find_memory_type(~0u, 0);
    EXPECT_EQ(any, 0u); // no required bits: the first allowed type
    // With bit 31 set alongside bit 0, the lowest allowed type is still chosen.
    EXPECT_EQ(context->find_memory_type(1u << 31 | 1u << any, 0), any);
    EXPECT_THROW(context->find_memory_type(~0u, VK_MEMORY_PROPERTY_PROTECTED_BIT | kHost), std::runtime_error);
}

// Fills a device-local buffer and copies it to a host buffer in one submission.
void fill_and_copy(const VulkanContext& context, Buffer& device_local, Buffer& host, std::uint32_t value) {
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdFillBuffer(commands, device_local.buffer(), 0, VK_WHOLE_SIZE, value);
        // The barrier orders the fill's transfer write before the copy's transfer read; without it
        // the copy may read the buffer's earlier contents.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier,
                             0, nullptr, 0, nullptr);
        // Copies the whole device-local buffer, so the host buffer must be at least as large; both
        // are 256 bytes here.
        const VkBufferCopy region{0, 0, device_local.size()};
        vkCmdCopyBuffer(commands, device_local.buffer(), host.buffer(), 1, &region);
    });
}

TEST_F(VulkanContextTest, SubmissionsCompleteBeforeReturningAndSurviveAFailedRecording) {
    Buffer device_local(*context, 256, kTransfer, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    Buffer host(*context, 256, kTransfer, kHost);
    // 256 bytes hold 64 words, each filled with the same 32-bit pattern.
    fill_and_copy(*context, device_local, host, 0x01020304u);
    EXPECT_EQ(download_words(host), std::vector<std::uint32_t>(64, 0x01020304u));

    // A recording that throws, and an empty recording function, must leave the fence usable:
    // the next submission would otherwise wait forever.
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  // The exception thrown while recording comes back out of immediate_submit
                  // unchanged.
                  context->immediate_submit([](VkCommandBuffer) { throw std::runtime_error("recording failed"); });
              }),
              "recording failed");
    // A value different from the last one shows that this copy really ran, rather than leaving old
    // words behind.
    fill_and_copy(*context, device_local, host, 7u);
    EXPECT_EQ(download_words(host), std::vector<std::uint32_t>(64, 7u));
    // Invoking an empty std::function throws bad_function_call, so immediate_submit must call the
    // recording function.
    EXPECT_THROW(context->immediate_submit(std::function<void(VkCommandBuffer)>()), std::bad_function_call);
    fill_and_copy(*context, device_local, host, 9u);
    EXPECT_EQ(download_words(host), std::vector<std::uint32_t>(64, 9u));
}

using VulkanBufferTest = VulkanTest;

TEST_F(VulkanBufferTest, ConstructionChecksSizeAndRecordsTheMemoryRequest) {
    // A size of zero is refused before any Vulkan object is created, with invalid_argument rather
    // than runtime_error.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Buffer(*context, 0, kTransfer, kHost); }),
              "Vulkan buffer size must be non-zero");
    const Buffer plain(*context, 64, kTransfer, kHost);
    EXPECT_EQ(plain.memory_flags(), kHost);
    EXPECT_EQ(plain.size(), 64u);
    // A preferred set that no type offers falls back to the required one silently.
    const VkMemoryPropertyFlags unobtainable = kHost | VK_MEMORY_PROPERTY_PROTECTED_BIT;
    // The fifth argument is the preferred set; memory_flags reports the set the memory was
    // actually allocated with.
    EXPECT_EQ(Buffer(*context, 64, kTransfer, kHost, unobtainable).memory_flags(), kHost);
    const VkMemoryPropertyFlags local_host = kHost | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // When a type offers the preferred set, the buffer takes it over the required set.
    EXPECT_EQ(Buffer(*context, 64, kTransfer, kHost, local_host).memory_flags(), local_host); // lavapipe has it
    // A required set that no type meets throws, however obtainable the preferred set is.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { Buffer(*context, 64, kTransfer, VK_MEMORY_PROPERTY_PROTECTED_BIT, kHost); }),
              "Vulkan: no compatible memory type");
}

TEST_F(VulkanBufferTest, HostCopiesStayInsideTheBuffer) {
    Buffer buffer(*context, 16, kTransfer, kHost);
    const std::array<std::uint8_t, 16> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Bytes 12 to 15 are then overwritten with 1 to 4, so reading 8 bytes from offset 8 gives 9,
    // 10, 11, 12, 1, 2, 3, 4.
    buffer.upload(bytes.data(), 16, 0);
    buffer.upload(bytes.data(), 4, 12); // ends exactly at the size
    std::array<std::uint8_t, 16> back{};
    buffer.download(back.data(), 8, 8);
    EXPECT_EQ((std::vector<std::uint8_t>(back.begin(), back.begin() + 8)),
              (std::vector<std::uint8_t>{9, 10, 11, 12, 1, 2, 3, 4}));

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Pairs of (bytes, offset): 5 at 12 ends at 17, 17 at 0 is too long, 1 at 16 starts at the
    // end, and the two kMax pairs make offset plus count overflow 64 bits, where a test by the
    // wrapped sum would pass them.
    const std::pair<std::uint64_t, std::uint64_t> outside[] = {{5, 12}, {17, 0}, {1, 16}, {kMax, 1}, {16, kMax}};
    for (const auto& [bytes_count, offset] : outside) {
        EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.upload(bytes.data(), bytes_count, offset); }),
                  "Vulkan: buffer upload is outside allocation")
            << bytes_count << " bytes at " << offset;
        EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.download(back.data(), bytes_count, offset); }),
                  "Vulkan: buffer download is outside allocation")
            << bytes_count << " bytes at " << offset;
    }
    // A null pointer with a non-zero count is refused with the same exception type as a range
    // error.
    EXPECT_THROW(buffer.upload(nullptr, 4, 0), std::out_of_range);
    EXPECT_THROW(buffer.download(nullptr, 4, 0), std::out_of_range);

    // Zero bytes inside the buffer return at once (Vulkan cannot map an empty range).
    buffer.upload(nullptr, 0, 16);
    buffer.download(nullptr, 0, 0);
    // Byte 12 still holding 1 shows that the zero-byte calls wrote nothing.
    buffer.download(back.data(), 16, 0);
    EXPECT_EQ(back[12], 1);
}

TEST_F(VulkanBufferTest, DeviceLocalMemoryRefusesHostCopiesBeforeTheRange) {
    Buffer buffer(*context, 16, kTransfer, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    std::uint8_t byte = 0;
    // Host visibility is checked before the range: 100 bytes at offset 100 of a 16-byte buffer
    // still reports the memory kind.
    EXPECT_EQ(message_of<std::runtime_error>([&] { buffer.upload(&byte, 1, 0); }),
              "Vulkan: buffer memory is not host visible");
    EXPECT_EQ(message_of<std::runtime_error>([&] { buffer.download(&byte, 100, 100); }),
              "Vulkan: buffer memory is not host visible");
}

TEST_F(VulkanBufferTest, MovesTransferOwnershipAndReleasedBuffersRefuseUse) {
    // The shader-device-address usage bit is what lets device_address return a non-zero address.
    Buffer source(*context, 32, kTransfer | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, kHost);
    const std::vector<std::uint32_t> words{1, 2, 3, 4, 5, 6, 7, 8};
    source.upload(words.data(), 32, 0);
    EXPECT_NE(source.device_address(), 0u);
    const VkBuffer handle = source.buffer();

    // The move leaves the source empty: no context, a null handle and a size of 0, while the
    // handle and contents go to the new buffer.
    Buffer moved(std::move(source));
    EXPECT_EQ(source.context(), nullptr);
    EXPECT_EQ(source.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(moved.buffer(), handle);
    EXPECT_EQ(download_words(moved), words);

    Buffer target(*context, 8, kTransfer, kHost);
    // Move assignment frees the target's own 8-byte buffer before taking the moved one.
    target = std::move(moved); // the target's own buffer is freed (the layer reports leaks)
    EXPECT_EQ(target.buffer(), handle);
    EXPECT_EQ(moved.context(), nullptr);
    Buffer& alias = target;
    // A self-move through a reference must keep the buffer and its contents.
    target = std::move(alias);
    EXPECT_EQ(download_words(target), words);

    std::uint32_t word = 0;
    // Both moved-from buffers accept release as a no-op, but refuse any host access afterwards.
    for (Buffer* empty : {&source, &moved}) {
        empty->release(); // nothing to free, and no error
        EXPECT_EQ(message_of<std::runtime_error>([&] { empty->upload(&word, 4, 0); }),
                  "Vulkan: buffer has been released");
    }
    target.release();
    // A second release is allowed and does nothing.
    target.release();
    EXPECT_EQ(target.memory_flags(), kHost); // the request is kept
    // Even a zero-byte upload throws once the buffer is released, so the released check comes
    // before the zero-byte early return.
    for (const std::function<void()>& use : std::initializer_list<std::function<void()>>{
             [&] { target.upload(&word, 4, 0); }, [&] { target.download(&word, 4, 0); },
             [&] { target.upload(&word, 0, 0); }, [&] { target.device_address(); }})
        EXPECT_EQ(message_of<std::runtime_error>(use), "Vulkan: buffer has been released");
}

} // namespace
