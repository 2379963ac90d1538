// Lookup structures made once per call of multithreaded_merging, so that a
// crop row finds its points and its row records without scanning the tables.
//
// Each lookup gives exactly what the scans of merge.cpp give, failures
// included: the same point rows in points_in_rows row order, the first
// matching row record, and the same failure text for empty and narrow
// tables. The structures are shared read-only by the per-row steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "geometry.hpp"
#include "matrix.hpp"
#include "memory.hpp"

namespace native {

// Runs body(i) for every i below count, possibly on several threads at once,
// and returns when all have run. A failure of one body is carried out.
using ParallelFor = std::function<void(std::size_t count,
                                       const std::function<void(std::size_t)> &body)>;

void run_serially(std::size_t count, const std::function<void(std::size_t)> &body);

// Open addressing map from a pair of 64-bit words to a number; the first
// number stored under a pair stays.
class PairIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    PairIndex() = default;
    // Room for `expected` pairs at no more than half load.
    explicit PairIndex(std::size_t expected);

    // Stores `value` under (a, b) unless the pair is there already; returns
    // the number stored under the pair.
    std::size_t insert(std::uint64_t a, std::uint64_t b, std::size_t value);
    std::size_t find(std::uint64_t a, std::uint64_t b) const noexcept;
    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        std::uint64_t a;
        std::uint64_t b;
        std::size_t value;  // npos: empty
    };

    std::size_t home(std::uint64_t a, std::uint64_t b) const noexcept;

    BufferVec<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// Room for n values of a trivial type, left unset: the threads that fill the
// values then also take the page faults, instead of one thread zeroing it all
// beforehand.
template <class T>
class Scratch {
public:
    Scratch() noexcept = default;
    explicit Scratch(std::size_t n)
        : data_(n == 0 ? nullptr : allocate_values<T>(n, kCachedBlockBytes)), size_(n)
    {
    }
    Scratch(Scratch &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0))
    {
    }
    Scratch &operator=(Scratch &&other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Scratch()
    {
        if (data_ != nullptr) {
            release_values(data_, size_, kCachedBlockBytes);
        }
    }

    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T &operator[](std::size_t i) noexcept { return data_[i]; }
    const T &operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T *data_ = nullptr;
    std::size_t size_ = 0;
};

// How far a table's width lets a key lookup go before its index check fails.
enum class KeyColumns {
    none,            // rows but no column: every lookup fails at once
    first_key_only,  // the second key's column is missing: a lookup fails
                     // at the first row whose first key matches
    both,
};

// A row number of points_in_rows. Four bytes: the lists of row numbers are
// as long as the table, and on a large table their fresh pages cost more
// than the merge itself. Larger tables take the scans.
using PointNumber = std::uint32_t;
inline constexpr std::size_t kMaxIndexedPoints = std::size_t{1} << 32;

// Row numbers of points_in_rows, in row order.
using PointIndices = Vec<PointNumber>;

// Consecutive rows of points_in_rows.
struct PointRun {
    PointNumber first;
    PointNumber count;
};

// The points of every key pair that a crop row of the call asks for, grouped
// by converted key pair; pairs that no crop row names are left out. Where the
// points come in few runs of one key pair, a group is its runs instead of its
// row numbers, and `order` stays empty.
struct PointGroups {
    std::size_t rows = 0;
    KeyColumns columns = KeyColumns::both;
    PairIndex groups;            // converted key pair -> group number
    Vec<std::size_t> starts;     // group g is order[starts[g] .. starts[g + 1])
    Scratch<PointNumber> order;  // row numbers, group by group, each in row order
    Vec<std::size_t> asked;      // crop rows naming group g
    bool by_runs = false;
    Vec<std::size_t> run_starts;  // by runs: group g is runs[run_starts[g] ..
                                  // run_starts[g + 1]), with starts as above
    Scratch<PointRun> runs;       // runs, group by group, each in row order
};

// The points of one group, in row order: row numbers, or runs of rows.
struct GroupPoints {
    std::span<const PointNumber> rows;
    std::span<const PointRun> runs;
    std::size_t size = 0;
};

// The first row_information row for each key pair, once through the key
// conversion (own records) and once by float equality (connected records).
struct RecordIndex {
    std::size_t rows = 0;
    KeyColumns columns = KeyColumns::both;
    PairIndex own;        // converted (column 0, column 4) -> first row
    PairIndex connected;  // float (column 0, column 4) -> first row
};

struct MergeLookup {
    const Matrix *points_in_rows = nullptr;
    const Matrix *row_information = nullptr;
    PointGroups points;
    RecordIndex records;
};

// Rows of points_in_rows that one piece of the grouping passes handles
// (tests pass fewer, to split small tables too).
inline constexpr std::size_t kGroupingChunkRows = 1 << 12;
// At most this many pieces: each keeps a count per group.
inline constexpr std::size_t kMaxGroupingChunks = 32;

// Fills rows [first, last) of points_in_rows, which is made before its
// values: whoever reads the rows first copies them in, on whichever thread
// runs that part, while the copy is hot in its cache. Called once for every
// row, before anything reads it; empty where the values are there already.
using FillRows = std::function<void(std::size_t first, std::size_t last)>;

// Large tables are copied in parts of about this many bytes, so that the
// copy spreads over the workers: one thread reaches only part of the memory
// bandwidth.
inline constexpr std::size_t kCopyPartBytes = std::size_t{256} << 10;

// The parts that a copy of `bytes` splits into.
std::size_t copy_parts(std::size_t bytes) noexcept;

// Fills every row of a table of `rows` rows of `cols` values in parts.
void fill_all_rows(std::size_t rows, std::size_t cols, const FillRows &fill,
                   const ParallelFor &parallel);

PointGroups group_points(const Matrix &connected_crop_rows,
                         const Matrix &points_in_rows, const ParallelFor &parallel,
                         std::size_t chunk_rows = kGroupingChunkRows,
                         const FillRows &fill = {});
RecordIndex index_records(const Matrix &row_information);

// Builds every structure, filling points_in_rows as it first reads it; the
// matrices must outlive the lookup, and points_in_rows must have fewer than
// kMaxIndexedPoints rows.
MergeLookup build_merge_lookup(const Matrix &connected_crop_rows,
                               const Matrix &points_in_rows,
                               const Matrix &row_information,
                               const ParallelFor &parallel,
                               std::size_t chunk_rows = kGroupingChunkRows,
                               const FillRows &fill = {});

// The points of a key pair, or fails as select_row_points does; only for the
// key pair of a crop row that the lookup was built with.
GroupPoints point_group(const MergeLookup &lookup, std::uint64_t first_key,
                        std::uint64_t second_key);

// What select_row_points selects, as row numbers; only for the key pair of a
// crop row that the lookup was built with.
PointIndices select_point_indices(const MergeLookup &lookup, std::uint64_t first_key,
                                  std::uint64_t second_key);

// Row number of the own record, and of a connection's record; fail with the
// scans' failure texts.
std::size_t own_record_row(const MergeLookup &lookup, std::uint64_t first_key,
                           std::uint64_t second_key);
std::size_t connected_record_row(const MergeLookup &lookup, double first_key,
                                 double second_key);

// A copy of row `row` of row_information from column 4 on.
RowRecord record_from_row(const Matrix &row_information, std::size_t row);

// merge_row with the lookups: the kept list as row numbers of points_in_rows.
PointIndices merge_row(RowView crop_row, const MergeLookup &lookup, double tolerance);

// Copies the rows of points_in_rows that `kept` names, in order and whole,
// to `to`, row after row.
void copy_kept_rows(const Matrix &points_in_rows, const PointIndices &kept, double *to);

// The most point rows that the crop rows can keep together: the sum of the
// sizes of their groups.
std::size_t most_kept_points(const Matrix &connected_crop_rows,
                             const MergeLookup &lookup);

// The result matrix: the rows of points_in_rows that the kept lists name, in
// list order, each value copied once; each list is freed once copied.
Matrix assemble_rows(const Matrix &points_in_rows, Vec<PointIndices> &kept_lists,
                     const ParallelFor &parallel);

}  // namespace native
