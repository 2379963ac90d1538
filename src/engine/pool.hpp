// The work-stealing worker pool and its parallel for-each over row indices.
//
// Each worker owns a queue of pieces: it takes its own newest first, thieves
// take the oldest. Work from a thread outside the pool enters through one
// shared entry queue. Idle workers look for work briefly, then sleep, each
// on a futex of its own, until work worth waking them for arrives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "environment.hpp"

namespace native {

inline constexpr std::size_t kMaxWorkers = 65535;
inline constexpr std::size_t kDefaultStackSize = 2 * 1024 * 1024;
// The minimum stack where the platform reports none.
inline constexpr std::size_t kFallbackMinStack = 131072;

// An optional plus sign and one or more decimal digits, at most 2^64 - 1;
// nullopt for anything else (empty, a sign alone, spaces, other characters).
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept;

// The worker count W: num_threads, else NATIVE_NUM_THREADS, else
// NATIVE_NUM_CPUS, else the processors available; at most kMaxWorkers.
std::size_t worker_count(std::uint64_t num_threads, const Environment &environment,
                         const std::function<std::size_t()> &processors_available);

// The processors this process may run on (affinity, else online), lowered to
// its control group's CPU quota; 1 when nothing can be read.
std::size_t processors_available();

// The CPU count that a cgroup v2 "cpu.max" text allows, nullopt for "max" or
// text that is not a quota; at least 1.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

// The CPU count that cgroup v1 quota and period values allow; nullopt when
// either is not positive (-1 means no quota).
std::optional<std::size_t> cfs_quota_limit(long long quota_us, long long period_us);

// NATIVE_MIN_STACK as a byte count, kDefaultStackSize when absent or unparsable.
std::size_t requested_stack_size(const Environment &environment);

// The platform's minimum thread stack size (kFallbackMinStack when unknown).
std::size_t platform_min_stack() noexcept;

struct PoolBuildError {
    enum class Kind { pool_already_built, worker_start_failure };

    Kind kind;
    // The platform's error, for a worker start failure.
    std::string platform_error;

    std::string description() const;
};

struct PoolOptions {
    std::size_t workers = 1;
    // Raised to platform_min_stack() when smaller.
    std::size_t stack_size = kDefaultStackSize;
    // Test seam: false keeps every worker to its own queue and the entry queue.
    bool steal = true;
    // Test seam: called with [first, last) of the index list for every piece
    // that runs, on the thread that runs it.
    std::function<void(std::size_t first, std::size_t last)> on_piece;
};

class WorkerPool {
public:
    struct Shared;

    explicit WorkerPool(std::unique_ptr<Shared, void (*)(Shared *)> shared) noexcept;
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;
    // Stops and joins the workers; no for-each may be running.
    ~WorkerPool();

    std::size_t size() const noexcept;
    // Workers asleep waiting for work at this moment.
    std::size_t sleeping() const noexcept;

    Shared &shared() const noexcept { return *shared_; }

private:
    std::unique_ptr<Shared, void (*)(Shared *)> shared_;
};

// While one lives, idle workers of the pool look for work for up to a
// millisecond more before they sleep: for a caller that hands the pool
// several loops in a row, with short stretches of its own between them,
// after each of which sleeping workers would have to be woken again. Wakes
// nobody by itself.
class KeepAwake {
public:
    explicit KeepAwake(WorkerPool &pool) noexcept;
    KeepAwake(const KeepAwake &) = delete;
    KeepAwake &operator=(const KeepAwake &) = delete;
    ~KeepAwake();

private:
    WorkerPool &pool_;
};

using PoolBuild = std::variant<std::unique_ptr<WorkerPool>, PoolBuildError>;

// Starts options.workers threads and waits until every one of them runs.
PoolBuild build_worker_pool(PoolOptions options);

// A borrowed callable taking one Arg; it must outlive the for-each.
template <class Arg>
class BorrowedStep {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, BorrowedStep>) BorrowedStep(F &&f)
    noexcept  // NOLINT(google-explicit-constructor)
        : object_(const_cast<void *>(static_cast<const void *>(&f))),
          call_([](void *object, Arg arg) {
              (*static_cast<std::remove_reference_t<F> *>(object))(arg);
          })
    {
    }

    void operator()(Arg arg) const { call_(object_, arg); }

private:
    void *object_;
    void (*call_)(void *, Arg);
};

// The step for one index, and the step for one piece: a run of the index
// list that the step handles in ascending order.
using IndexStep = BorrowedStep<std::uint64_t>;
using PieceStep = BorrowedStep<std::span<const std::uint64_t>>;

// Runs step(index) for every entry of `indices` on the pool while the calling
// thread sleeps; fewer than two entries run on the calling thread. A failing
// step ends only its own piece; once every piece has ended, the failure of
// the lowest failing position is rethrown here.
//
// A queued piece shorter than `wake_length` wakes no sleeping worker, and
// one shorter than an eighth of it is not stolen either: it is left to the
// worker that queued it, since handing it to another costs more than
// running so little. The first piece always reaches a worker.
void parallel_for_each(WorkerPool &pool, std::span<const std::uint64_t> indices,
                       IndexStep step, std::size_t wake_length = 1);

// The same with one step call per piece instead of one per index; a step
// that fails ends its piece as a failing index would.
void parallel_for_pieces(WorkerPool &pool, std::span<const std::uint64_t> indices,
                         PieceStep step, std::size_t wake_length = 1);

// The place of a pool that is built once and then reused: a failed build
// stores nothing, so the next request builds again. A child made by fork
// inherits the slot but none of the workers, so the pool belongs to the
// process that built it.
struct PoolSlot {
    std::mutex lock;
    std::unique_ptr<WorkerPool> pool;
    pid_t owner = 0;
};

using PoolBuilder = std::function<PoolBuild(std::uint64_t num_threads)>;

// The pool in `slot`, built by `build` with num_threads when there is none
// or when it was built by another process (the parent of a fork, whose pool
// is abandoned: never joined nor freed); a build error fails with its
// unexpected-error text. Requests that meet a running build wait for it.
WorkerPool &pool_in_slot(PoolSlot &slot, std::uint64_t num_threads,
                         const PoolBuilder &build);

// The process-wide pool: the first request of a process (a child made by fork
// included) builds it from num_threads and the environment, later ones reuse
// it and size nothing. Never torn down.
WorkerPool &process_pool(std::uint64_t num_threads);

// The process-wide pool if a request of this process has built it, else null.
WorkerPool *built_process_pool();

}  // namespace native
