#include "lookup.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <span>

#include "merge.hpp"

namespace native {

namespace {

constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
// Groups per piece of the offset passes.
constexpr std::size_t kOffsetGroups = 512;
// A piece of the grouping keeps up to one run per this many rows.
constexpr std::size_t kRowsPerRun = 16;
constexpr std::size_t kNoRuns = std::numeric_limits<std::size_t>::max();
// At most this many runs in all make every group a list of runs.
constexpr std::size_t kMostListedRuns = std::size_t{1} << 16;
// A piece of the first grouping pass fills this many rows at a time, then
// reads their keys while they are still in the nearest cache.
constexpr std::size_t kFilledRows = 1024;
// A table filled by fewer pieces of the grouping than this, when its copy
// would take more parts, is filled in parts first.
constexpr std::size_t kFewestFillingChunks = 8;

// Element (i, j) without the index check; callers stay inside the shape.
double element(const Matrix &m, std::size_t i, std::size_t j) noexcept
{
    return m.data()[static_cast<std::ptrdiff_t>(i) * m.row_stride() +
                    static_cast<std::ptrdiff_t>(j) * m.col_stride()];
}

// The second argument is a zero-based column, so with 4 as the second key column a table of 4
// columns has the first key only and one of 5 has both.
KeyColumns key_columns(std::size_t cols, std::size_t second_key_column) noexcept
{
    if (cols == 0) {
        return KeyColumns::none;
    }
    return cols > second_key_column ? KeyColumns::both : KeyColumns::first_key_only;
}

// Float equality as a key: -0.0 and 0.0 are one key; NaN is never stored or
// looked up, since it equals nothing.
std::uint64_t float_key(double value) noexcept
{
    // Both zeros compare equal to 0.0 and share the word 0; other values are told apart by their
    // bits. The callers screen out NaN, which would otherwise match a NaN with the same bits.
    return value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value);
}

// The default argument is evaluated at the call, so the report names the check that failed and not
// this helper.
[[noreturn]] void fail_index_out_of_bounds(
    std::source_location where = std::source_location::current())
{
    fail(std::string(kIndexOutOfBoundsText), where);
}

[[noreturn]] void fail_missing_value(
    std::source_location where = std::source_location::current())
{
    fail(std::string(kMissingValueText), where);
}

}  // namespace

// Runs the bodies in index order on the calling thread; an exception from one of them skips the
// rest.
void run_serially(std::size_t count, const std::function<void(std::size_t)> &body)
{
    for (std::size_t i = 0; i < count; ++i) {
        body(i);
    }
}

std::size_t copy_parts(std::size_t bytes) noexcept
{
    return std::max<std::size_t>(1, bytes / kCopyPartBytes);
}

void fill_all_rows(std::size_t rows, std::size_t cols, const FillRows &fill,
                   const ParallelFor &parallel)
{
    const std::size_t parts = std::min(std::max<std::size_t>(rows, 1),
                                       copy_parts(rows * cols * sizeof(double)));
    parallel(parts, [&](std::size_t part) {
        fill(part * rows / parts, (part + 1) * rows / parts);
    });
}

PairIndex::PairIndex(std::size_t expected)
{
    // A power of two lets a mask replace the modulo, and twice the expected count keeps the table
    // at most half full. For 9 expected pairs, 18 rounds up to 32 slots and the mask is 31. The
    // table does not grow, so inserting many more distinct pairs than expected would leave probing
    // without an empty slot to stop at.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * expected, 16));
    slots_.assign(capacity, Slot{0, 0, npos});
    mask_ = capacity - 1;
}

std::size_t PairIndex::home(std::uint64_t a, std::uint64_t b) const noexcept
{
    // Keys are often small consecutive integers: mix both words well before
    // taking the low bits.
    std::uint64_t h = a * 0x9E3779B97F4A7C15u ^ (b + 0x632BE59BD9B4E019u);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask_;
}

// Linear probing from the home slot, wrapping at the end. A pair already present keeps its first
// value, which is returned instead of the new one. The value npos marks an empty slot and so must
// not be inserted.
std::size_t PairIndex::insert(std::uint64_t a, std::uint64_t b, std::size_t value)
{
    for (std::size_t i = home(a, b);; i = (i + 1) & mask_) {
        Slot &slot = slots_[i];
        if (slot.value == npos) {
            slot = Slot{a, b, value};
            ++size_;
            return value;
        }
        if (slot.a == a && slot.b == b) {
            return slot.value;
        }
    }
}

std::size_t PairIndex::find(std::uint64_t a, std::uint64_t b) const noexcept
{
    // An index that was never given a size has no slot to probe, so it answers that nothing is
    // found.
    if (slots_.empty()) {
        return npos;
    }
    for (std::size_t i = home(a, b);; i = (i + 1) & mask_) {
        const Slot &slot = slots_[i];
        if (slot.value == npos) {
            return npos;
        }
        if (slot.a == a && slot.b == b) {
            return slot.value;
        }
    }
}

namespace {

// Groups the points; `alongside`, when given, runs once as one more part of
// the first pass over the table, and fails only after the grouping did not.
PointGroups group_points_beside(const Matrix &connected_crop_rows,
                                const Matrix &points_in_rows,
                                const ParallelFor &parallel, std::size_t chunk_rows,
                                const FillRows &fill,
                                const std::function<void()> &alongside)
{
    PointGroups out;
    out.rows = points_in_rows.rows();
    out.columns = key_columns(points_in_rows.cols(), 1);
    const bool second_key = out.columns == KeyColumns::both;

    // Only the key pairs that crop rows ask for get a group. A crop row
    // narrower than 3 columns fails before it selects anything.
    const std::size_t crop_rows =
        connected_crop_rows.cols() >= 3 ? connected_crop_rows.rows() : 0;
    out.groups = PairIndex(crop_rows);
    out.asked.reserve(crop_rows);
    for (std::size_t i = 0; i < crop_rows; ++i) {
        const std::uint64_t first = convert_key(element(connected_crop_rows, i, 1));
        const std::uint64_t second =
            second_key ? convert_key(element(connected_crop_rows, i, 2)) : 0;
        const std::size_t g = out.groups.insert(first, second, out.groups.size());
        if (g == out.asked.size()) {
            out.asked.push_back(0);
        }
        ++out.asked[g];
    }
    const std::size_t group_count = out.groups.size();
    const std::size_t n = out.rows;
    if (out.columns == KeyColumns::none || n == 0 || group_count == 0 ||
        group_count >= kNoGroup) {
        out.starts.assign(group_count + 1, 0);
        if (fill) {
            fill_all_rows(n, points_in_rows.cols(), fill, parallel);
        }
        if (alongside) {
            alongside();
        }
        return out;
    }

    // Counting sort in two parallel passes over pieces of the table: each
    // piece counts its rows per group, then writes their row numbers at its
    // own offsets, so every group stays in row order. The per-piece counts
    // are kept near the size of the table itself.
    chunk_rows = std::max<std::size_t>(chunk_rows, 1);
    std::size_t chunks = std::max<std::size_t>(1, n / chunk_rows);
    chunks = std::min(
        {chunks, kMaxGroupingChunks, std::max<std::size_t>(1, n / group_count)});
    const std::size_t per_chunk = (n + chunks - 1) / chunks;
    chunks = (n + per_chunk - 1) / per_chunk;
    // The first pass fills the rows it reads, unless its pieces are too few
    // to spread the copy.
    const bool filling =
        fill &&
        chunks >= std::min(kFewestFillingChunks,
                           copy_parts(n * points_in_rows.cols() * sizeof(double)));
    if (fill && !filling) {
        fill_all_rows(n, points_in_rows.cols(), fill, parallel);
    }

    // Points usually come in runs of one key pair: equal key bits give the
    // group of the row before without a look-up, and a piece keeps its runs
    // rather than a group per row while they stay few.
    struct Run {
        PointNumber first;
        PointNumber count;
        std::uint32_t group;
    };
    const std::size_t run_room = std::max<std::size_t>(1, per_chunk / kRowsPerRun);
    Scratch<Run> run_store(chunks * run_room);
    Scratch<std::size_t> run_count(chunks);  // kNoRuns: a group per row instead
    Scratch<std::uint32_t> group_of(n);
    Scratch<std::size_t> cursor(chunks * group_count);
    // A single piece runs on this thread; the part beside it would cost a
    // hand-over to the workers.
    const bool beside = alongside && chunks > 1;
    std::exception_ptr alongside_failure;
    parallel(beside ? chunks + 1 : chunks, [&](std::size_t c) {
        if (c == chunks) {
            try {
                alongside();
            } catch (...) {
                alongside_failure = std::current_exception();
            }
            return;
        }
        const std::size_t begin = c * per_chunk;
        const std::size_t end = std::min(n, begin + per_chunk);
        std::size_t *count = cursor.data() + c * group_count;
        std::fill(count, count + group_count, 0);
        Run *runs = run_store.data() + c * run_room;
        std::size_t held = 0;
        bool by_runs = true;
        std::uint64_t run_first = 0;
        std::uint64_t run_second = 0;
        std::uint32_t run_group = kNoGroup;
        std::size_t run_start = begin;
        // The run [run_start, r) ends. Once the runs are too many for their
        // room, the rows so far get their group here and every later row
        // as it comes.
        const auto end_run = [&](std::size_t r) {
            if (run_group != kNoGroup) {
                count[run_group] += r - run_start;
            }
            if (!by_runs) {
                return;
            }
            if (held < run_room) {
                runs[held++] = Run{static_cast<PointNumber>(run_start),
                                   static_cast<PointNumber>(r - run_start), run_group};
                return;
            }
            by_runs = false;
            for (std::size_t k = 0; k < held; ++k) {
                std::fill_n(group_of.data() + runs[k].first, runs[k].count,
                            runs[k].group);
            }
            std::fill(group_of.data() + run_start, group_of.data() + r, run_group);
        };
        std::size_t filled = begin;
        for (std::size_t r = begin; r < end; ++r) {
            if (filling && r == filled) {
                filled = std::min(end, r + kFilledRows);
                fill(r, filled);
            }
            const double first_value = element(points_in_rows, r, 0);
            const double second_value =
                second_key ? element(points_in_rows, r, 1) : 0.0;
            const auto first_bits = std::bit_cast<std::uint64_t>(first_value);
            const auto second_bits = std::bit_cast<std::uint64_t>(second_value);
            if (r == begin || first_bits != run_first || second_bits != run_second) {
                if (r != begin) {
                    end_run(r);
                }
                const std::size_t g =
                    out.groups.find(convert_key(first_value),
                                    second_key ? convert_key(second_value) : 0);
                run_group =
                    g == PairIndex::npos ? kNoGroup : static_cast<std::uint32_t>(g);
                run_first = first_bits;
                run_second = second_bits;
                run_start = r;
            }
            if (!by_runs) {
                group_of[r] = run_group;
            }
        }
        end_run(end);
        run_count[c] = by_runs ? held : kNoRuns;
    });

    const auto finish = [&] {
        if (alongside_failure) {
            std::rethrow_exception(alongside_failure);
        }
        if (alongside && !beside) {
            alongside();
        }
    };
    const bool few_runs = std::all_of(run_count.data(), run_count.data() + chunks,
                                      [](std::size_t runs) { return runs != kNoRuns; });
    const std::size_t listed =
        few_runs ? std::accumulate(run_count.data(), run_count.data() + chunks,
                                   std::size_t{0})
                 : 0;
    if (few_runs && listed <= kMostListedRuns) {
        // Few runs in all: each group becomes its list of runs, with no row
        // numbers written, in one counting sort of the runs in row order.
        out.run_starts.assign(group_count + 1, 0);
        out.starts.assign(group_count + 1, 0);
        for (std::size_t c = 0; c < chunks; ++c) {
            const Run *runs = run_store.data() + c * run_room;
            for (std::size_t k = 0; k < run_count[c]; ++k) {
                if (runs[k].group != kNoGroup) {
                    ++out.run_starts[runs[k].group + 1];
                    out.starts[runs[k].group + 1] += runs[k].count;
                }
            }
        }
        for (std::size_t g = 0; g < group_count; ++g) {
            out.run_starts[g + 1] += out.run_starts[g];
            out.starts[g + 1] += out.starts[g];
        }
        out.runs = Scratch<PointRun>(out.run_starts[group_count]);
        Vec<std::size_t> next(out.run_starts.begin(), out.run_starts.end() - 1);
        for (std::size_t c = 0; c < chunks; ++c) {
            const Run *runs = run_store.data() + c * run_room;
            for (std::size_t k = 0; k < run_count[c]; ++k) {
                if (runs[k].group != kNoGroup) {
                    out.runs[next[runs[k].group]++] =
                        PointRun{runs[k].first, runs[k].count};
                }
            }
        }
        out.by_runs = true;
        finish();
        return out;
    }

    // Offsets over blocks of groups in parallel, piece after piece within a
    // block, so that every walk over the counts runs along memory.
    const std::size_t group_blocks = (group_count + kOffsetGroups - 1) / kOffsetGroups;
    // Few counts are quicker on this thread than handed to others.
    const ParallelFor serial = run_serially;
    const ParallelFor &offsets_parallel =
        chunks * group_count < kOffsetGroups * 64 ? serial : parallel;
    out.starts.assign(group_count + 1, 0);
    offsets_parallel(group_blocks, [&](std::size_t b) {
        const std::size_t first = b * kOffsetGroups;
        const std::size_t last = std::min(group_count, first + kOffsetGroups);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t *count = cursor.data() + c * group_count;
            for (std::size_t g = first; g < last; ++g) {
                out.starts[g + 1] += count[g];
            }
        }
    });
    for (std::size_t g = 0; g < group_count; ++g) {
        out.starts[g + 1] += out.starts[g];
    }
    offsets_parallel(group_blocks, [&](std::size_t b) {
        const std::size_t first = b * kOffsetGroups;
        const std::size_t last = std::min(group_count, first + kOffsetGroups);
        Vec<std::size_t> next(out.starts.begin() + static_cast<std::ptrdiff_t>(first),
                              out.starts.begin() + static_cast<std::ptrdiff_t>(last));
        for (std::size_t c = 0; c < chunks; ++c) {
            std::size_t *count = cursor.data() + c * group_count;
            for (std::size_t g = first; g < last; ++g) {
                const std::size_t here = count[g];
                count[g] = next[g - first];
                next[g - first] += here;
            }
        }
    });
    const std::size_t total = out.starts[group_count];

    out.order = Scratch<PointNumber>(total);
    const auto place = [&](std::size_t c) {
        std::size_t *next = cursor.data() + c * group_count;
        if (run_count[c] != kNoRuns) {
            const Run *runs = run_store.data() + c * run_room;
            for (std::size_t k = 0; k < run_count[c]; ++k) {
                const Run run = runs[k];
                if (run.group != kNoGroup) {
                    PointNumber *to = out.order.data() + next[run.group];
                    std::iota(to, to + run.count, run.first);
                    next[run.group] += run.count;
                }
            }
            return;
        }
        const std::size_t begin = c * per_chunk;
        const std::size_t end = std::min(n, begin + per_chunk);
        for (std::size_t r = begin; r < end; ++r) {
            const std::uint32_t g = group_of[r];
            if (g != kNoGroup) {
                out.order[next[g]++] = static_cast<PointNumber>(r);
            }
        }
    };
    parallel(chunks, place);
    finish();
    return out;
}

}  // namespace

PointGroups group_points(const Matrix &connected_crop_rows,
                         const Matrix &points_in_rows, const ParallelFor &parallel,
                         std::size_t chunk_rows, const FillRows &fill)
{
    return group_points_beside(connected_crop_rows, points_in_rows, parallel,
                               chunk_rows, fill, {});
}

// Builds two indexes over the same rows because the two kinds of search compare differently: own
// records by converted keys, connected records by float equality. In both, the first of several
// rows with equal keys wins.
RecordIndex index_records(const Matrix &row_information)
{
    RecordIndex out;
    out.rows = row_information.rows();
    out.columns = key_columns(row_information.cols(), 4);
    if (out.rows == 0 || out.columns == KeyColumns::none) {
        return out;
    }
    const bool second_key = out.columns == KeyColumns::both;
    out.own = PairIndex(out.rows);
    for (std::size_t r = 0; r < out.rows; ++r) {
        const std::uint64_t first = convert_key(element(row_information, r, 0));
        const std::uint64_t second =
            second_key ? convert_key(element(row_information, r, 4)) : 0;
        out.own.insert(first, second, r);
    }
    // The own index is still needed here, since it decides which failure own_record_row raises.
    if (!second_key) {
        return out;
    }
    out.connected = PairIndex(out.rows);
    for (std::size_t r = 0; r < out.rows; ++r) {
        const double first = element(row_information, r, 0);
        const double second = element(row_information, r, 4);
        if (!std::isnan(first) && !std::isnan(second)) {
            out.connected.insert(float_key(first), float_key(second), r);
        }
    }
    return out;
}

MergeLookup build_merge_lookup(const Matrix &connected_crop_rows,
                               const Matrix &points_in_rows,
                               const Matrix &row_information,
                               const ParallelFor &parallel, std::size_t chunk_rows,
                               const FillRows &fill)
{
    MergeLookup lookup;
    lookup.points_in_rows = &points_in_rows;
    lookup.row_information = &row_information;
    // The record index is built while the workers group the points.
    lookup.points = group_points_beside(
        connected_crop_rows, points_in_rows, parallel, chunk_rows, fill,
        [&] { lookup.records = index_records(row_information); });
    return lookup;
}

GroupPoints point_group(const MergeLookup &lookup, std::uint64_t first_key,
                        std::uint64_t second_key)
{
    const PointGroups &points = lookup.points;
    if (points.rows == 0) {
        return {};
    }
    if (points.columns == KeyColumns::none) {
        fail_index_out_of_bounds();
    }
    const bool second = points.columns == KeyColumns::both;
    const std::size_t g = points.groups.find(first_key, second ? second_key : 0);
    if (g == PairIndex::npos) {
        return {};
    }
    GroupPoints group;
    group.size = points.starts[g + 1] - points.starts[g];
    if (!second && group.size != 0) {
        fail_index_out_of_bounds();
    }
    if (points.by_runs) {
        group.runs =
            std::span<const PointRun>(points.runs.data() + points.run_starts[g],
                                      points.run_starts[g + 1] - points.run_starts[g]);
    } else {
        group.rows = std::span<const PointNumber>(
            points.order.data() + points.starts[g], group.size);
    }
    return group;
}

namespace {

// Calls body(r) for every row number r of the group, in row order.
template <class Body>
void for_each_point(const GroupPoints &group, Body &&body)
{
    for (const PointNumber r : group.rows) {
        body(r);
    }
    for (const PointRun &run : group.runs) {
        const PointNumber end = run.first + run.count;
        for (PointNumber r = run.first; r != end; ++r) {
            body(r);
        }
    }
}

// The row numbers of the group, in row order.
PointIndices indices_of(const GroupPoints &group)
{
    PointIndices rows;
    rows.reserve(group.size);
    for_each_point(group, [&](PointNumber r) { rows.push_back(r); });
    return rows;
}

}  // namespace

PointIndices select_point_indices(const MergeLookup &lookup, std::uint64_t first_key,
                                  std::uint64_t second_key)
{
    return indices_of(point_group(lookup, first_key, second_key));
}

std::size_t own_record_row(const MergeLookup &lookup, std::uint64_t first_key,
                           std::uint64_t second_key)
{
    const RecordIndex &records = lookup.records;
    if (records.rows == 0) {
        fail_missing_value();
    }
    if (records.columns == KeyColumns::none) {
        fail_index_out_of_bounds();
    }
    // A matching first key means the absent second column would have to be read, hence the bounds
    // failure; with no match, the value is simply missing.
    if (records.columns == KeyColumns::first_key_only) {
        if (records.own.find(first_key, 0) != PairIndex::npos) {
            fail_index_out_of_bounds();
        }
        fail_missing_value();
    }
    const std::size_t row = records.own.find(first_key, second_key);
    if (row == PairIndex::npos) {
        fail_missing_value();
    }
    return row;
}

// Takes the crop row's values unconverted, so -0.0 finds a record stored under 0.0, and a NaN in
// either key ends in the missing-value failure.
std::size_t connected_record_row(const MergeLookup &lookup, double first_key,
                                 double second_key)
{
    // Only reached after the own record was found, so the table has rows and
    // both key columns.
    const std::size_t row = std::isnan(first_key) || std::isnan(second_key)
                                ? PairIndex::npos
                                : lookup.records.connected.find(float_key(first_key),
                                                                float_key(second_key));
    if (row == PairIndex::npos) {
        fail_missing_value();
    }
    return row;
}

RowRecord record_from_row(const Matrix &row_information, std::size_t row)
{
    // Needs more than 4 columns, or the unsigned subtraction would wrap; finding the own record
    // first guarantees that. A table of 11 columns gives the 7 values that find_extreme_points
    // requires.
    RowRecord record(row_information.cols() - 4);
    for (std::size_t j = 4; j < row_information.cols(); ++j) {
        record[j - 4] = element(row_information, row, j);
    }
    return record;
}

namespace {

// The keep tests of one row over its points, with the number of tests fixed
// so that the loop over them unrolls and the bounds stay in registers.
template <std::size_t Tests>
std::size_t keep_points(const GroupPoints &group, const double *xs, const double *ys,
                        std::ptrdiff_t stride, const OverlapTest *given,
                        PointNumber *kept)
{
    OverlapTest tests[Tests];
    std::copy(given, given + Tests, tests);
    std::size_t out = 0;
    for_each_point(group, [&](PointNumber r) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * stride;
        const double x = xs[at];
        const double y = ys[at];
        // Every test is evaluated: they have no side effects, and a
        // branch-free loop is faster than stopping at the first that fails.
        bool keeps = true;
        for (const OverlapTest &test : tests) {
            keeps &= test.keeps(x, y);
        }
        kept[out] = r;
        out += keeps ? 1 : 0;
    });
    return out;
}

PointIndices keep_indices(const GroupPoints &group, const Matrix &points_in_rows,
                          std::span<const OverlapTest> tests)
{
    if (tests.empty()) {
        return indices_of(group);
    }
    PointIndices kept(group.size);
    // Every connection's test reads only x and y, so one pass over the
    // points applies them all, in order, as the filter after filter would.
    const std::ptrdiff_t stride = points_in_rows.row_stride();
    const double *xs = points_in_rows.data() + 2 * points_in_rows.col_stride();
    const double *ys = points_in_rows.data() + 3 * points_in_rows.col_stride();
    constexpr std::array keepers{&keep_points<1>, &keep_points<2>, &keep_points<3>,
                                 &keep_points<4>};
    kept.resize(
        keepers.at(tests.size() - 1)(group, xs, ys, stride, tests.data(), kept.data()));
    return kept;
}

}  // namespace

PointIndices merge_row(RowView crop_row, const MergeLookup &lookup, double tolerance)
{
    const std::uint64_t first_key = convert_key(crop_row[1]);
    const std::uint64_t second_key = convert_key(crop_row[2]);
    const GroupPoints group = point_group(lookup, first_key, second_key);
    const RowRecord own = record_from_row(
        *lookup.row_information, own_record_row(lookup, first_key, second_key));
    OverlapTest tests[4];
    std::size_t count = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const double connected_first = crop_row[3 + 2 * k];
        if (std::isnan(connected_first)) {
            break;
        }
        const double connected_second = crop_row[4 + 2 * k];
        const RowRecord connected = record_from_row(
            *lookup.row_information,
            connected_record_row(lookup, connected_first, connected_second));
        const ExtremePoints extremes = find_extreme_points(own, connected);
        const Point projected =
            project_onto_line(midpoint(extremes.own_inner, extremes.connected_inner),
                              extremes.own_inner, extremes.far_point);
        // The first keep test of a row with points reads x and y.
        if (group.size != 0 && lookup.points_in_rows->cols() < 4) {
            fail_index_out_of_bounds();
        }
        tests[count++] = overlap_test(projected, extremes.own_inner, tolerance);
    }
    return keep_indices(group, *lookup.points_in_rows,
                        std::span<const OverlapTest>(tests, count));
}

void copy_kept_rows(const Matrix &points_in_rows, const PointIndices &kept, double *to)
{
    const std::size_t cols = points_in_rows.cols();
    const auto source = [&](std::size_t r) {
        return points_in_rows.data() +
               static_cast<std::ptrdiff_t>(r) * points_in_rows.row_stride();
    };
    if (points_in_rows.col_stride() != 1) {
        for (const std::size_t r : kept) {
            for (std::size_t j = 0; j < cols; ++j) {
                *to++ = element(points_in_rows, r, j);
            }
        }
        return;
    }
    if (points_in_rows.row_stride() != static_cast<std::ptrdiff_t>(cols)) {
        for (const std::size_t r : kept) {
            std::memcpy(to, source(r), cols * sizeof(double));
            to += cols;
        }
        return;
    }
    // Rows that follow each other in memory go over in one copy per run.
    for (std::size_t k = 0; k < kept.size();) {
        std::size_t end = k + 1;
        while (end < kept.size() && kept[end] == kept[end - 1] + 1) {
            ++end;
        }
        std::memcpy(to, source(kept[k]), (end - k) * cols * sizeof(double));
        to += (end - k) * cols;
        k = end;
    }
}

std::size_t most_kept_points(const Matrix &connected_crop_rows,
                             const MergeLookup &lookup)
{
    const PointGroups &points = lookup.points;
    if (points.rows == 0 || points.columns == KeyColumns::none ||
        connected_crop_rows.cols() < 3) {
        return 0;
    }
    // Every crop row that names a group can keep all of its points.
    std::size_t most = 0;
    for (std::size_t g = 0; g < points.asked.size(); ++g) {
        most += points.asked[g] * (points.starts[g + 1] - points.starts[g]);
    }
    return most;
}

Matrix assemble_rows(const Matrix &points_in_rows, Vec<PointIndices> &kept_lists,
                     const ParallelFor &parallel)
{
    const std::size_t cols = points_in_rows.cols();
    Vec<std::size_t> first_row(kept_lists.size() + 1, 0);
    for (std::size_t i = 0; i < kept_lists.size(); ++i) {
        first_row[i + 1] = first_row[i] + kept_lists[i].size();
    }
    const std::size_t rows = first_row.back();
    Block block = allocate_block(rows * cols);
    Matrix result = Matrix::row_major(block, rows, cols);
    if (rows == 0 || cols == 0) {
        return result;
    }
    double *const out = block.data;
    parallel(kept_lists.size(), [&](std::size_t i) {
        copy_kept_rows(points_in_rows, kept_lists[i], out + first_row[i] * cols);
        PointIndices().swap(kept_lists[i]);
    });
    return result;
}

}  // namespace native
