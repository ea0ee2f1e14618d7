#pragma once
// How much work every Vulkan run puts in one submission. A submission is where a run can stop
// (Ctrl-C: the fence wait returns and the interrupt is checked before the next one), so each is
// sized by time rather than by a fixed count: a count that suits cheap items (a ray, a path that
// escapes) is many seconds of costly ones (2^18 samples a primitive, paths of 300 bounces).
//
// One rule for every run: the first submission holds the run's `first_work` items, small enough
// for a slow device; each next one holds about kSliceSeconds of work at the rate the submission
// before it measured, at most twice its items, and never fewer than one unit (a workgroup, a
// workgroup row). A run whose items vary in cost lays them out so that a slice costs what the
// run does on average (the camera's spread order). Every submission costs a fence wait and leaves
// the device's threads idle at its end, so a tail shorter than half a slice joins the slice
// before it. No run's result depends on its slices.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace dorv::vulkan {

inline constexpr double kSliceSeconds = 0.5;

class SubmissionPacer {
public:
    // fixed_work > 0 gives every submission that many items whatever they take: slices a test
    // chooses, which must give the result of any other slicing.
    explicit SubmissionPacer(std::int64_t first_work, std::int64_t fixed_work = 0)
        : budget_(std::max<std::int64_t>(fixed_work > 0 ? fixed_work : first_work, 1)), fixed_(fixed_work > 0) {}

    // Items the next submission should hold.
    std::int64_t budget() const { return budget_; }

    // Units of the next submission when each holds `unit_work` items and `units_left` remain: the
    // budget's worth, at least one, and all that remain where fewer than half a slice would be left.
    std::uint64_t units(std::int64_t unit_work, std::uint64_t units_left) const {
        const std::uint64_t slice =
            std::max<std::uint64_t>(1, std::uint64_t(budget_ / std::max<std::int64_t>(unit_work, 1)));
        if (units_left <= slice || (!fixed_ && units_left - slice < slice / 2))
            return units_left;
        return slice;
    }

    // Items of the next submission when they go in workgroups of `group_items` and `items_left`
    // remain: whole workgroups of them, but for the run's last.
    std::uint64_t grouped_items(std::uint64_t group_items, std::uint64_t items_left) const {
        group_items = std::max<std::uint64_t>(group_items, 1);
        const std::uint64_t groups_left = items_left / group_items + (items_left % group_items != 0);
        const std::uint64_t groups = units(std::int64_t(group_items), groups_left);
        return std::min(items_left, groups * group_items);
    }

    // Records a submission of `work` items that took `seconds`: the next is sized from its rate.
    void record(std::int64_t work, double seconds) {
        if (fixed_)
            return;
        const double scale = seconds > 0.0 ? std::min(kSliceSeconds / seconds, 2.0) : 2.0;
        // Bounded far above any run's work: the next product stays exact in 64 bits.
        budget_ = std::int64_t(std::clamp(double(std::max<std::int64_t>(work, 1)) * scale, 1.0, 1e15));
    }

    // Runs one submission of `work` items and records its time.
    template <typename Submit>
    void submit(std::int64_t work, const Submit& submit) {
        const auto start = std::chrono::steady_clock::now();
        submit();
        record(work, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

private:
    std::int64_t budget_;
    bool fixed_;
};

} // namespace dorv::vulkan
