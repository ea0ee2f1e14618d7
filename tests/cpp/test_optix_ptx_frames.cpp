// The local frame of every device program, read from the compiled PTX (its `.local` depot
// and the deepest function it calls). A device gives each program a slice of its stack; a
// frame past the bound below would exhaust a real device's stack memory long before the
// emulator notices anything. Whether each pipeline's continuation stack holds its programs'
// frames is checked by the emulator at every launch of the program tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ptx_frames.h"

namespace {

// The largest local frame a program may have.
constexpr std::uint64_t kMaxProgramFrameBytes = 8192;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PtxFrames, EveryProgramFrameStaysWithinTheBound) {
    std::size_t modules = 0;
    for (const auto& file : std::filesystem::directory_iterator(DORV_PTX_DIR)) {
        if (file.path().extension() != ".ptx")
            continue;
        ++modules;
        const auto frames = dorv::ptx::entry_frames(read_file(file.path()));
        EXPECT_FALSE(frames.empty()) << file.path().filename() << " has no entry function";
        for (const auto& [entry, frame] : frames)
            EXPECT_LE(frame, kMaxProgramFrameBytes) << file.path().filename().string() << ": " << entry;
    }
    EXPECT_GT(modules, 0u) << "no PTX in " << DORV_PTX_DIR;
}

// The reader itself on a module whose frames are known: a program's own depot plus the deepest
// function it calls, intrinsics and declarations counting nothing.
TEST(PtxFrames, FrameIsTheDepotPlusTheDeepestCallee) {
    const std::string ptx = ".func (.param .b64 r) deep\n(\n\t.param .b64 p\n)\n;\n"
                            ".visible .entry __raygen__a()\n{\n\t.local .align 16 .b8 \t__local_depot0[720];\n"
                            "\t{ // callseq 0\n\tcall.uni (retval0), \n\tdeep, \n\t(\n\tparam0\n\t);\n\t}\n"
                            "\tcall (%r1), _optix_get_payload, (%r2);\n\tret;\n}\n"
                            ".func (.param .b64 r) deep(\n\t.param .b64 p\n)\n{\n"
                            "\t.local .align 8 .b8 \t__local_depot1[40];\n\tcall.uni leaf, ();\n\tret;\n}\n"
                            ".func leaf()\n{\n\t.local .align 8 .b8 \t__local_depot2[8];\n\tret;\n}\n"
                            ".visible .entry __miss__b()\n{\n\tret;\n}\n";
    const auto frames = dorv::ptx::entry_frames(ptx);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.at("__raygen__a"), 768u);
    EXPECT_EQ(frames.at("__miss__b"), 0u);
}

} // namespace
