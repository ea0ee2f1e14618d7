// The memory check made before large allocations on a caller's behalf, and its message.
#include <cstdint>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "common/checked_size.h"
#include "common/memory_limit.h"

namespace {

// Below 1024 the size is whole bytes; above it, three significant digits in binary units, so 1536
// gives "1.50 KiB", 10240 "10.0 KiB", and 1048575 rounds up to "1.00 MiB", not "1024 KiB".
TEST(MemoryLimit, SizesAreWrittenAsNumpyWritesThem) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},      {10 * 1024, "10.0 KiB"},     {1048575, "1.00 MiB"},
        {32ULL << 30, "32.0 GiB"}, {100ULL << 30, "100 GiB"}, {8ULL << 40, "8.00 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dorv::byte_size_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(dorv::extents_text({2147483647, 1, 1}), "2147483647 x 1 x 1");
}

TEST(MemoryLimit, ByteCountsSaturateInsteadOfWrapping) {
    EXPECT_EQ(dorv::bytes_for({3, 4, 5}, 8), 480u);
    // (2^31 - 1)^3 x 8 bytes is past 2^64, so the count stops at UINT64_MAX.
    EXPECT_EQ(dorv::bytes_for({2147483647, 2147483647, 2147483647}, 8), UINT64_MAX);
    EXPECT_EQ(dorv::bytes_of(UINT64_MAX / 2, 3), UINT64_MAX);
}

TEST(MemoryLimit, RefusesOnlyWhatExceedsTheMachine) {
    const std::uint64_t installed = dorv::physical_memory_bytes();
    ASSERT_GT(installed, 0u);
    // Exactly the installed amount passes; one byte more throws std::bad_alloc.
    EXPECT_NO_THROW(dorv::require_memory_for(installed, "everything"));
    try {
        dorv::require_memory_for(installed + 1, "a 3 x 4 grid (nx x ny)");
        FAIL() << "no exception";
    } catch (const std::bad_alloc& error) {
        const std::string text = error.what();
        // rfind from position 0 checks that the message starts with this text.
        EXPECT_EQ(text.rfind("cannot allocate ", 0), 0u) << text;
        EXPECT_NE(text.find(" for a 3 x 4 grid (nx x ny), more than the machine's " +
                            dorv::byte_size_text(installed) + " of memory"),
                  std::string::npos)
            << text;
    }
}

TEST(MemoryLimit, CheckedBuffersKeepTheLengthErrorForImpossibleSizes) {
    // 2^80 elements cannot be counted at all, giving std::length_error; 2^50 doubles (2^53 bytes)
    // can be counted but are too large, giving AllocationTooLarge.
    EXPECT_THROW(dorv::checked_buffer_size<double>({1LL << 40, 1LL << 40}, "the grid"), std::length_error);
    EXPECT_THROW(dorv::checked_buffer_size<double>({1LL << 40, 1LL << 10}, "the grid"), dorv::AllocationTooLarge);
    // The result is the element count, 1000 x 1000, not bytes.
    EXPECT_EQ(dorv::checked_buffer_size<double>({1000, 1000}, "the grid"), 1000000u);
}

} // namespace
