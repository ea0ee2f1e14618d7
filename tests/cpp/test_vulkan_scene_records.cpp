// Host-side pieces of the Vulkan scene that need no device: shader tables, the normal matrix,
// trace buffer sizing, shader files and the shared records' layout in the built shaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <spirv_cross/spirv_cross_c.h>

#include "vulkan/scene_manager.h"
#include "vulkan/scene_records.h"
#include "vulkan/spatial_order.h"
#include "vulkan/submission_pacer.h"

namespace dorv::vulkan {
namespace {

// Row-major 3x4 transforms: rotation about z by 30 degrees with a non-uniform scale, a shear,
// and a mirror.
const std::vector<std::vector<float>> kTransforms = {
    {0.866f * 2, -0.5f * 3, 0, 1, 0.5f * 2, 0.866f * 3, 0, 2, 0, 0, 0.5f, 3},
    {1, 0.7f, 0, 0, 0, 1, 0, 0, 0.2f, 0, 1, -4},
    {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
};

TEST(VulkanSceneRecords, NormalMatrixIsTheInverseTransposeOfTheLinearPart) {
    for (const auto& m : kTransforms) {
        float n[12];
        instance_inverse_linear(m.data(), n);
        // N = M^-T  <=>  N^T M = I, over the 3x3 parts; the fourth column is zero.
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(n[4 * r + 3], 0.0f);
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int k = 0; k < 3; ++k)
                    sum += double(n[4 * k + r]) * m[4 * k + c];
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-5);
            }
        }
    }
}

TEST(VulkanSceneRecords, SingularLinearPartsAreRefused) {
    struct Case {
        float scale;
        bool singular;
    };
    // det = scale^3 against 2^-23.
    for (const Case c : {Case{0.001f, true}, Case{0.01f, false}, Case{0.0f, true}, Case{NAN, true}}) {
        const float m[12] = {c.scale, 0, 0, 5, 0, c.scale, 0, 6, 0, 0, c.scale, 7};
        float n[12];
        if (c.singular) {
            try {
                instance_inverse_linear(m, n);
                ADD_FAILURE() << "scale " << c.scale << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Vulkan: instance transform has a singular linear component");
            }
        } else {
            EXPECT_NO_THROW(instance_inverse_linear(m, n)) << c.scale;
        }
    }
}

TEST(VulkanSceneRecords, InstanceAndMaterialRecordsHaveTheShaderLayout) {
    backend::SceneInstance instance;
    instance.mesh_id = 7;
    std::memcpy(instance.transform, kTransforms[0].data(), sizeof(instance.transform));
    const auto instances = pack_instance_records({instance});
    ASSERT_EQ(instances.size(), 1u);
    unsigned char bytes[64];
    std::memcpy(bytes, &instances[0], 64);
    float expected[12];
    instance_inverse_linear(instance.transform, expected);
    EXPECT_EQ(std::memcmp(bytes, expected, 48), 0);
    std::int32_t words[4];
    std::memcpy(words, bytes + 48, 16);
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(words[1] | words[2] | words[3], 0);

    MaterialData material;
    material.type = MaterialType::DiffuseTransmitting;
    material.spectral_offset = 40;
    material.reserved0 = 3;
    for (int k = 0; k < 8; ++k)
        material.scalar_params[k] = 0.5f * k;
    const auto materials = pack_material_records({material});
    ASSERT_EQ(materials.size(), 1u);
    std::int32_t head[4];
    std::memcpy(head, &materials[0], 16);
    EXPECT_EQ(head[0], 13);
    EXPECT_EQ(head[1], 40);
    EXPECT_EQ(head[2], 3);
    EXPECT_EQ(head[3], 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&materials[0]) + 16, material.scalar_params, 32), 0);
}

TEST(VulkanTraceBuffers, CapacityDoublesFrom64AndStopsAtTheDispatchLimit) {
    struct Case {
        std::uint64_t current, rays, limit, expected;
    };
    const std::uint64_t big = 1u << 30;
    for (const Case c : {Case{0, 1, big, 64}, Case{64, 64, big, 64}, Case{64, 65, big, 128},
                         Case{128, 1000, big, 1024}, Case{1024, 10, big, 1024}, Case{0, 10'000'000, 4194240, 4194240},
                         Case{0, 100, 32, 32}})
        EXPECT_EQ(grown_trace_capacity(c.current, c.rays, c.limit), c.expected)
            << c.current << " " << c.rays << " " << c.limit;
}

// Every Vulkan run's submissions: the first holds the run's first items, each next one about
// kSliceSeconds at the last one's rate, growing at most twofold, never below one unit.
TEST(VulkanSubmissionPacer, SlicesAreSizedByTheLastOnesRateGrowingAtMostTwofold) {
    SubmissionPacer pacer(65536);
    EXPECT_EQ(pacer.budget(), 65536);
    pacer.record(1000, kSliceSeconds / 2); // half the time: twice the items
    EXPECT_EQ(pacer.budget(), 2000);
    pacer.record(1000, 4 * kSliceSeconds);
    EXPECT_EQ(pacer.budget(), 250);
    pacer.record(1000, kSliceSeconds / 50); // at most twice
    EXPECT_EQ(pacer.budget(), 2000);
    pacer.record(1000, 0.0);
    EXPECT_EQ(pacer.budget(), 2000);
    pacer.record(1, 1e9); // never below one item
    EXPECT_EQ(pacer.budget(), 1);
    EXPECT_EQ(pacer.units(64, 1000), 1u); // nor below one unit
}

// A device of steady speed, driven through the pacer as a run drives it: once the slices have
// grown from the first, each takes half a second of that device's time, so Ctrl-C (checked
// between submissions) acts within a second. The durations follow from the rate fed here. A
// device whose speed halves or doubles from one submission to the next (a loaded machine) keeps
// every slice within a second and over a quarter of one.
TEST(VulkanSubmissionPacer, SlicesSettleAtHalfASecondOfTheDevicesTime) {
    constexpr std::int64_t kFirst = 32768;
    for (const double rate : {2e3, 3.3e5, 7e7, 4e9}) { // items per second
        SubmissionPacer pacer(kFirst);
        // From kFirst items a slice at most doubles: the half-second slice of rate / 2 items is
        // reached after at most this many submissions.
        const int growing = 1 + int(std::ceil(std::log2(std::max(rate / 2 / kFirst, 1.0))));
        for (int k = 0; k < growing + 20; ++k) {
            const std::int64_t items = pacer.budget();
            const double seconds = double(items) / rate;
            if (k > growing)
                EXPECT_NEAR(seconds, 0.5, 1.0 / rate + 1e-9) << "rate " << rate << ", submission " << k;
            pacer.record(items, seconds);
        }
    }
    std::mt19937 random(57);
    SubmissionPacer pacer(kFirst);
    double rate = 1e6;
    for (int k = 0; k < 200; ++k) {
        const std::int64_t items = pacer.budget();
        const double seconds = double(items) / rate;
        if (k > 10) {
            EXPECT_LE(seconds, 1.0 + 1e-4) << "submission " << k;
            EXPECT_GE(seconds, 0.25 - 1e-4) << "submission " << k;
        }
        pacer.record(items, seconds);
        rate *= std::array<double, 3>{0.5, 1.0, 2.0}[random() % 3];
        rate = std::clamp(rate, 1e5, 1e8);
    }
}

TEST(VulkanSubmissionPacer, ATailUnderHalfASliceJoinsTheSliceBeforeIt) {
    struct Case {
        std::int64_t budget, unit;
        std::uint64_t left, expected;
    };
    for (const Case c : {Case{65536, 1, 200'000, 65536},    // 134,464 would be left: a slice
                         Case{131072, 1, 134'464, 134'464}, // 3,392 left: joins
                         Case{1000, 1, 1499, 1499}, Case{1000, 1, 1500, 1000}, // half a slice left: its own
                         Case{1000, 1, 700, 700},                              // the last units
                         Case{65536, 8192, 100, 8}, Case{65536, 9000, 100, 7}, Case{65536, 100000, 100, 1}}) {
        SubmissionPacer pacer(c.budget);
        EXPECT_EQ(pacer.units(c.unit, c.left), c.expected) << c.budget << " " << c.unit << " " << c.left;
    }
    // Items in whole workgroups of 64 but the run's last: one ray alone, a budget under one
    // workgroup still one, 5,000 left of which 904 would be under half a slice, and 2^40 items.
    SubmissionPacer rays(4096);
    EXPECT_EQ(rays.grouped_items(64, 1), 1u);
    EXPECT_EQ(rays.grouped_items(64, 100'000), 4096u);
    EXPECT_EQ(rays.grouped_items(64, 5000), 5000u);
    EXPECT_EQ(rays.grouped_items(64, std::uint64_t{1} << 40), 4096u);
    EXPECT_EQ(SubmissionPacer(10).grouped_items(64, 1000), 64u);
    // Slices a test fixes stay as they are: no tail joins, no rate changes them.
    SubmissionPacer fixed(65536, 3);
    fixed.record(3, 1e-9);
    EXPECT_EQ(fixed.units(1, 4), 3u);
    EXPECT_EQ(fixed.units(2, 4), 1u);
}

TEST(VulkanTraceBuffers, DispatchLimitFollowsWorkgroupsAndStorageRange) {
    EXPECT_EQ(trace_chunk_limit(65535, 2147483647u), 65535u * 64);  // workgroups bind
    EXPECT_EQ(trace_chunk_limit(65535, 1u << 16), (1u << 16) / 32); // storage range binds
    EXPECT_EQ(trace_chunk_limit(0xFFFFFFFFu, ~0ull), 0xFFFFFFFFull); // the pushed count is a uint32
    EXPECT_EQ(trace_chunk_limit(0, 0), 1u);
}

class ShaderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("dorv_spirv_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::string write(const std::string& name, const std::string& content) {
        const auto path = (directory / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path directory;
};

TEST_F(ShaderFiles, ReadSpirvRefusesMissingEmptyAndPartialWordFiles) {
    const std::string missing = (directory / "none.spv").string();
    for (const auto& [path, message] :
         {std::pair{missing, "Vulkan shader not found: " + missing},
          std::pair{write("empty.spv", ""), "Invalid SPIR-V shader: " + (directory / "empty.spv").string()},
          std::pair{write("six.spv", "abcdef"), "Invalid SPIR-V shader: " + (directory / "six.spv").string()}}) {
        try {
            read_spirv(path);
            ADD_FAILURE() << path << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    const std::vector<std::uint32_t> words = read_spirv(write("two.spv", std::string("\x03\x02\x23\x07wxyz", 8)));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], 0x07230203u); // the SPIR-V magic number, read little-endian
}

TEST(VulkanShaderPaths, OtherShadersAreReadBesideTheTraceShader) {
    EXPECT_EQ(sibling_shader_path("/opt/shaders/trace.spv", "forward_flux.spv"), "/opt/shaders/forward_flux.spv");
    EXPECT_EQ(sibling_shader_path("trace.spv", "forward_flux.spv"), "forward_flux.spv");
    EXPECT_EQ(sibling_shader_path("rel/dir/trace.spv", "energy_balance.spv"), "rel/dir/energy_balance.spv");
}

struct ContextDeleter {
    void operator()(spvc_context_s* context) const { spvc_context_destroy(context); }
};

// How a shader lays out one struct: its size and whether a matrix in it is column-major.
struct ShaderStruct {
    std::uint64_t bytes = 0;
    bool column_major = false;
};

// Every struct that a shader's buffers (storage or uniform) and push constants hold, alone or
// as array elements, by its name; its size is the stride of an array, else the declared size
// rounded up to `alignment(name)`.
template <typename Alignment>
std::map<std::string, ShaderStruct> shader_structs(const std::vector<std::uint32_t>& words, Alignment alignment) {
    spvc_context raw = nullptr;
    EXPECT_EQ(spvc_context_create(&raw), SPVC_SUCCESS);
    const std::unique_ptr<spvc_context_s, ContextDeleter> context(raw);
    spvc_parsed_ir ir = nullptr;
    spvc_compiler compiler = nullptr;
    spvc_resources resources = nullptr;
    EXPECT_EQ(spvc_context_parse_spirv(raw, words.data(), words.size(), &ir), SPVC_SUCCESS);
    EXPECT_EQ(spvc_context_create_compiler(raw, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler),
              SPVC_SUCCESS);
    EXPECT_EQ(spvc_compiler_create_shader_resources(compiler, &resources), SPVC_SUCCESS);
    std::map<std::string, ShaderStruct> structs;
    for (const spvc_resource_type kind :
         {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_PUSH_CONSTANT}) {
        const spvc_reflected_resource* list = nullptr;
        std::size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources, kind, &list, &count);
        for (std::size_t r = 0; r < count; ++r) {
            const spvc_type block = spvc_compiler_get_type_handle(compiler, list[r].base_type_id);
            for (unsigned m = 0; m < spvc_type_get_num_member_types(block); ++m) {
                const spvc_type_id member_id = spvc_type_get_member_type(block, m);
                const spvc_type member = spvc_compiler_get_type_handle(compiler, member_id);
                if (spvc_type_get_basetype(member) != SPVC_BASETYPE_STRUCT)
                    continue;
                const spvc_type_id struct_id = spvc_type_get_base_type_id(member);
                const spvc_type record = spvc_compiler_get_type_handle(compiler, struct_id);
                const std::string name = spvc_compiler_get_name(compiler, struct_id);
                ShaderStruct& layout = structs[name];
                layout.bytes = spvc_compiler_get_decoration(compiler, member_id, SpvDecorationArrayStride);
                if (spvc_type_get_num_array_dimensions(member) == 0) {
                    std::size_t declared = 0;
                    spvc_compiler_get_declared_struct_size(compiler, record, &declared);
                    const std::uint64_t align = alignment(name);
                    layout.bytes = (declared + align - 1) / align * align;
                }
                for (unsigned f = 0; f < spvc_type_get_num_member_types(record); ++f)
                    if (spvc_type_get_columns(spvc_compiler_get_type_handle(
                            compiler, spvc_type_get_member_type(record, f))) > 1 &&
                        !spvc_compiler_has_member_decoration(compiler, struct_id, f, SpvDecorationRowMajor))
                        layout.column_major = true;
            }
        }
    }
    return structs;
}

// The host and the shaders compile one declaration of each record under two sets of layout
// rules: a vector field whose alignment the host misses would move every field after it on
// one side only, a std140 block would widen arrays of scalars, and a block without row_major
// would read the host's matrix rows as columns.
TEST(VulkanShaderRecords, EveryShaderLaysOutTheSharedRecordsAsTheHostDoes) {
    struct HostRecord {
        std::uint64_t size, alignment;
    };
#define DORV_HOST_RECORD(type) {#type, {sizeof(type), alignof(type)}}
    const std::map<std::string, HostRecord> host = {
        DORV_HOST_RECORD(InstanceRecord),         DORV_HOST_RECORD(MaterialRecord),
        DORV_HOST_RECORD(OpticalParams),          DORV_HOST_RECORD(ForwardFluxParams),
        DORV_HOST_RECORD(EnergyBalancePrimitive), DORV_HOST_RECORD(EnergyBalancePushConstants),
        DORV_HOST_RECORD(MicrowavePrimitive),     DORV_HOST_RECORD(MicrowavePushConstants),
        DORV_HOST_RECORD(MicrowaveRayState),      DORV_HOST_RECORD(TraceRayRecord),
        DORV_HOST_RECORD(TraceHitRecord),         DORV_HOST_RECORD(TracePushConstants)};
#undef DORV_HOST_RECORD
    const auto alignment = [&](const std::string& name) {
        return host.count(name) ? host.at(name).alignment : std::uint64_t{16};
    };
    std::map<std::string, int> seen;
    for (const char* shader : {"trace", "backward_optical_4", "forward_flux", "energy_balance", "microwave_wavefront"}) {
        const std::string path = std::string(DORV_SHADER_DIR) + "/" + shader + ".spv";
        for (const auto& [name, layout] : shader_structs(read_spirv(path), alignment)) {
            if (!host.count(name))
                continue;
            EXPECT_EQ(layout.bytes, host.at(name).size) << name << " in " << shader;
            EXPECT_FALSE(layout.column_major) << name << " in " << shader << " reads a matrix by columns";
            ++seen[name];
        }
    }
    for (const auto& [name, record] : host)
        EXPECT_GT(seen[name], 0) << name << " is read by no shader";
}

// A shuffled side^3 grid of unit cells; `at(cell)` is the point given for it.
template <typename At>
std::vector<std::array<int, 3>> shuffled_cells(int side, const At& at, std::vector<float3>& points) {
    std::vector<std::array<int, 3>> cells;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                cells.push_back({x, y, z});
    std::shuffle(cells.begin(), cells.end(), std::mt19937(7));
    for (const auto& c : cells)
        at(c, points);
    return cells;
}

// A Hilbert curve starts in the first cell and steps from each cell to a face neighbour, visiting
// every cell once.
void expect_a_hilbert_walk(const std::vector<std::array<int, 3>>& cells, const std::vector<std::uint32_t>& order) {
    ASSERT_EQ(order.size(), cells.size());
    std::vector<int> visits(cells.size());
    for (const std::uint32_t i : order)
        ++visits.at(i);
    EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), std::ptrdiff_t(cells.size()));
    EXPECT_EQ(cells[order[0]], (std::array<int, 3>{0, 0, 0}));
    for (std::size_t k = 1; k < order.size(); ++k) {
        const auto& a = cells[order[k - 1]];
        const auto& b = cells[order[k]];
        ASSERT_EQ(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]), 1) << "step " << k;
    }
}

TEST(VulkanSpatialOrder, PointsFollowTheHilbertCurveThroughTheirCells) {
    for (const int side : {8, 64}) { // one thread, and the parallel encoding
        std::vector<float3> points;
        const auto cells = shuffled_cells(side, [](const std::array<int, 3>& c, std::vector<float3>& out) {
            out.push_back({c[0] + 0.5f, c[1] + 0.5f, c[2] + 0.5f});
        }, points);
        const float s = float(side);
        expect_a_hilbert_walk(cells, hilbert_order(points, {0, s, 0, s, 0, s}));
    }
}

TEST(VulkanSpatialOrder, TiesKeepTheCallersOrderAndNonFinitePointsTakeTheLowFace) {
    const float nan = std::nanf("");
    const std::vector<float3> points = {{3, 3, 3}, {nan, nan, nan}, {3, 3, 3}, {-5, -5, -5}, {1, 1, 1}};
    // (1, 1, 1) lies in the curve's first octant, (3, 3, 3) in a later one.
    EXPECT_EQ(hilbert_order(points, {0, 4, 0, 4, 0, 4}), (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));
    EXPECT_TRUE(hilbert_order({}, {}).empty());
}

TEST(VulkanSpatialOrder, EachMeshsTrianglesGoInTheOrderOfTheirCentroids) {
    // Meshes of one triangle per cell of a shuffled grid, its corners off the cell's centre and
    // its centroid on it; an empty mesh between them. The second grid is moved by 8 along x, and
    // so is its box.
    std::vector<backend::MeshGeometry> meshes(3);
    std::vector<std::vector<std::array<int, 3>>> cells;
    for (const std::size_t m : {0, 2}) {
        std::vector<float3> centres;
        cells.push_back(shuffled_cells(m == 0 ? 8 : 4, [&](const std::array<int, 3>& c, std::vector<float3>& out) {
            out.push_back({c[0] + 0.5f + 4.0f * float(m), c[1] + 0.5f, c[2] + 0.5f});
        }, centres));
        for (const float3& c : centres) {
            const int first = int(meshes[m].vertices.size());
            meshes[m].vertices.insert(meshes[m].vertices.end(), {c + float3{0.3f, 0, 0}, c + float3{-0.15f, 0.2f, 0.1f},
                                                                 c + float3{-0.15f, -0.2f, -0.1f}});
            meshes[m].triangles.push_back({first, first + 1, first + 2});
        }
    }
    const auto orders = triangle_spatial_orders(meshes, {{0, 8, 0, 8, 0, 8}, {}, {8, 12, 0, 4, 0, 4}});
    ASSERT_EQ(orders.size(), 3u);
    expect_a_hilbert_walk(cells[0], orders[0]);
    EXPECT_TRUE(orders[1].empty());
    expect_a_hilbert_walk(cells[1], orders[2]);
}

TEST(VulkanSpatialOrder, InstancesGoInTheOrderOfTheirWorldBoxes) {
    // A unit box placed on a 2 x 2 grid in shuffled order; the last placement is scaled by 4 about
    // the origin, which moves its box's centre from 0.5 to 2 along each axis, past the others'.
    // The centres are then five corners of their bounds, which the curve's first level visits in
    // the order of (x, x ^ y, x ^ y ^ z) read as a binary number: (0, 0, 0), (0, 1, 0), (1, 1, 0),
    // (1, 1, 1), (1, 0, 0).
    const std::vector<SceneBox> boxes = {{0, 1, 0, 1, 0, 1}};
    auto placed = [](float sx, float tx, float ty) {
        return backend::SceneInstance{0, {sx, 0, 0, tx, 0, sx, 0, ty, 0, 0, sx, 0}};
    };
    const std::vector<backend::SceneInstance> instances = {placed(1, 1.5f, 1.5f), placed(1, 0, 0),
                                                          placed(1, 0, 1.5f), placed(1, 1.5f, 0), placed(4, 0, 0)};
    EXPECT_EQ(instance_spatial_order(instances, boxes), (std::vector<std::uint32_t>{1, 2, 0, 4, 3}));
}

TEST(VulkanSpatialOrder, TheOrderTableStartsWithEachMeshsPosition) {
    EXPECT_EQ(triangle_order_table({{2, 0, 1}, {}, {0}}), (std::vector<std::uint32_t>{3, 6, 6, 2, 0, 1, 0}));
}

} // namespace
} // namespace dorv::vulkan
