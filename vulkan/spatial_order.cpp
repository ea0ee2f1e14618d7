#include "vulkan/spatial_order.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/vec_math.h"
#include "cpu/parallel_chunks.h"

namespace dorv::vulkan {
namespace {

// Below this many points one thread encodes them faster than a pool starts.
constexpr std::size_t kParallelPoints = 1 << 13;
constexpr int kBitsPerAxis = 16;
constexpr std::uint32_t kCells = 1u << kBitsPerAxis;

struct Keyed {
    std::uint64_t code;
    std::uint32_t index;
};

// The 16 bits of v spread to every third bit.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0xffff;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

// The cell of x along [low, high]; NaN counts as the low face.
std::uint64_t cell(float x, float low, float high) {
    const float extent = high - low;
    const float scaled = extent > 0.0f ? (x - low) / extent * float(kCells) : 0.0f;
    if (!(scaled > 0.0f))
        return 0;
    return scaled >= float(kCells - 1) ? kCells - 1 : static_cast<std::uint64_t>(scaled);
}

// The position along the Hilbert curve of the point's cell: Skilling's transform of the cell's
// coordinates into the curve's transposed index, whose bits interleave into the position.
std::uint64_t hilbert_code(float3 p, const SceneBox& box) {
    std::uint64_t x[3] = {cell(p.x, box.x_min, box.x_max), cell(p.y, box.y_min, box.y_max),
                          cell(p.z, box.z_min, box.z_max)};
    // Branch-free: the bits decide at random, and mispredicted branches would cost most of it.
    for (int bit = kBitsPerAxis - 1; bit > 0; --bit) {
        const std::uint64_t below = (std::uint64_t{1} << bit) - 1;
        for (int i = 0; i < 3; ++i) {
            const std::uint64_t set = std::uint64_t{0} - ((x[i] >> bit) & 1);
            x[0] ^= below & set; // invert
            const std::uint64_t swapped = (x[0] ^ x[i]) & below & ~set; // exchange
            x[0] ^= swapped;
            x[i] ^= swapped;
        }
    }
    x[1] ^= x[0]; // Gray code
    x[2] ^= x[1];
    std::uint64_t flips = 0;
    for (int bit = kBitsPerAxis - 1; bit > 0; --bit)
        flips ^= ((std::uint64_t{1} << bit) - 1) & (std::uint64_t{0} - ((x[2] >> bit) & 1));
    return spread_bits(x[0] ^ flips) << 2 | spread_bits(x[1] ^ flips) << 1 | spread_bits(x[2] ^ flips);
}

// Stable least-significant-digit radix sort of keys[0, count) on the codes: equal codes keep
// their order, which is the caller's. A few linear passes cost less than a comparison sort.
void radix_sort(Keyed* keys, std::size_t count) {
    constexpr int kDigitBits = 12;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    std::vector<Keyed> scratch(count);
    std::vector<std::size_t> starts(kBuckets);
    Keyed* from = keys;
    Keyed* to = scratch.data();
    for (int shift = 0; shift < 3 * kBitsPerAxis; shift += kDigitBits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (std::size_t i = 0; i < count; ++i)
            ++starts[(from[i].code >> shift) & (kBuckets - 1)];
        if (*std::max_element(starts.begin(), starts.end()) == count)
            continue; // every code has this digit: the pass would change nothing
        std::size_t next = 0;
        for (std::size_t& start : starts)
            next += std::exchange(start, next);
        for (std::size_t i = 0; i < count; ++i)
            to[starts[(from[i].code >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys)
        std::copy(from, from + count, keys);
}

// The orders of several sets of points, set s holding counts[s] points point_at(s, i) over the
// box box_of(s): every code computed in one pass over all sets, on every CPU where there are
// many, then each set sorted.
template <typename BoxOf, typename PointAt>
std::vector<std::vector<std::uint32_t>> orders_along_curve(const std::vector<std::size_t>& counts, const BoxOf& box_of,
                                                           const PointAt& point_at) {
    std::vector<std::size_t> first(counts.size() + 1, 0);
    for (std::size_t s = 0; s < counts.size(); ++s) {
        if (counts[s] > std::size_t{0xffffffffu})
            throw std::overflow_error("Vulkan: " + std::to_string(counts[s]) +
                                      " primitives exceed the 32-bit order table");
        first[s + 1] = first[s] + counts[s];
    }
    std::vector<Keyed> keys(first.back());
    const auto encode = [&](std::size_t begin, std::size_t end) {
        std::size_t s = std::size_t(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
        for (std::size_t i = begin; i < end; ++i) {
            while (i >= first[s + 1])
                ++s;
            const std::size_t k = i - first[s];
            keys[i] = {hilbert_code(point_at(s, k), box_of(s)), static_cast<std::uint32_t>(k)};
        }
    };
    const int threads = keys.size() < kParallelPoints ? 1 : 0;
    embree::parallel_chunks(keys.size(), kParallelPoints / 4, encode, threads);
    std::vector<std::vector<std::uint32_t>> orders(counts.size());
    embree::parallel_chunks(
        counts.size(), 1,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                radix_sort(keys.data() + first[s], counts[s]);
                orders[s].resize(counts[s]);
                for (std::size_t k = 0; k < counts[s]; ++k)
                    orders[s][k] = keys[first[s] + k].index;
            }
        },
        threads);
    return orders;
}

} // namespace

std::vector<std::uint32_t> hilbert_order(const std::vector<float3>& points, const SceneBox& box) {
    return orders_along_curve({points.size()}, [&](std::size_t) { return box; },
                              [&](std::size_t, std::size_t i) { return points[i]; })
        .front();
}

std::vector<std::vector<std::uint32_t>> triangle_spatial_orders(const std::vector<backend::MeshGeometry>& meshes,
                                                               const std::vector<SceneBox>& mesh_boxes) {
    std::vector<std::size_t> counts;
    for (const backend::MeshGeometry& mesh : meshes)
        counts.push_back(mesh.triangles.size());
    return orders_along_curve(counts, [&](std::size_t m) { return mesh_boxes[m]; },
                              [&](std::size_t m, std::size_t i) {
                                  const backend::MeshGeometry& mesh = meshes[m];
                                  const std::size_t last = mesh.vertices.size() - 1;
                                  // Indices were checked when the mesh was added; a stray one still reads inside.
                                  auto vertex = [&](int k) {
                                      return mesh.vertices[std::min(static_cast<std::size_t>(std::max(k, 0)), last)];
                                  };
                                  const int3 t = mesh.triangles[i];
                                  return (vertex(t.x) + vertex(t.y) + vertex(t.z)) * (1.0f / 3.0f);
                              });
}

std::vector<std::uint32_t> instance_spatial_order(const std::vector<backend::SceneInstance>& instances,
                                                  const std::vector<SceneBox>& mesh_boxes) {
    // An affine map takes a box's centre to the centre of the box around its image.
    std::vector<float3> centres(instances.size());
    SceneBox bounds{INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const SceneBox& b = mesh_boxes[static_cast<std::size_t>(instances[i].mesh_id)];
        const float3 centre = transform_point(
            instances[i].transform,
            {0.5f * (b.x_min + b.x_max), 0.5f * (b.y_min + b.y_max), 0.5f * (b.z_min + b.z_max)});
        centres[i] = centre;
        bounds = {std::fmin(bounds.x_min, centre.x), std::fmax(bounds.x_max, centre.x),
                  std::fmin(bounds.y_min, centre.y), std::fmax(bounds.y_max, centre.y),
                  std::fmin(bounds.z_min, centre.z), std::fmax(bounds.z_max, centre.z)};
    }
    return hilbert_order(centres, bounds);
}

std::vector<std::uint32_t> triangle_order_table(const std::vector<std::vector<std::uint32_t>>& orders) {
    std::uint64_t words = orders.size();
    for (const auto& order : orders)
        words += order.size();
    if (words > std::uint64_t{0xffffffffu})
        throw std::overflow_error("Vulkan: the triangle-order table of " + std::to_string(words) +
                                  " entries exceeds its 32-bit positions");
    std::vector<std::uint32_t> table;
    table.reserve(words);
    table.resize(orders.size());
    for (std::size_t m = 0; m < orders.size(); ++m) {
        table[m] = static_cast<std::uint32_t>(table.size());
        table.insert(table.end(), orders[m].begin(), orders[m].end());
    }
    return table;
}

} // namespace dorv::vulkan
