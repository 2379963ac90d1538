/*
 * Exercises the worker pool from choosing its size to putting its workers to sleep, mostly through
 * what a caller can observe. Tests that need a pool set options, build it, and hand an index list
 * to `parallel_for_each` or `parallel_for_pieces`; since those calls block until the loop has
 * ended, results are then read without a lock. What happened inside is seen through the piece
 * observer, thread ids, thread counts and CPU clocks. Most pools belong to one test, but the
 * process-wide pool outlives its test: both tests that use it first ask for three workers, so
 * either may run first.
 */
#include "pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "short_lock.hpp"
#include "tables.hpp"

#if defined(__SANITIZE_THREAD__)
// AfterFork starts threads in a child forked from a multi-threaded process;
// ThreadSanitizer follows such a child only when told to.
extern "C" const char *__tsan_default_options()
{
    // The sanitizer runtime finds this function by its exact name, which is why it has C linkage
    // and stands outside the namespaces.
    return "die_after_fork=0";
}
#endif

namespace native {
namespace {

using namespace std::chrono_literals;
using testing::exit_status_in_child;
using testing::make_pool;

// An environment made of a map, recording every name that is read.
struct FakeEnvironment {
    std::map<std::string, std::string> values;
    // Held by shared pointer so that copies of the callable from `get()` and this object append to
    // one list. It also lets the const `get()` hand out a callable that records.
    std::shared_ptr<std::vector<std::string>> reads =
        std::make_shared<std::vector<std::string>>();

    Environment get() const
    {
        // The map is copied into the callable, so later changes to `values` do not reach one
        // already handed out. A missing name gives nullopt while a name set to empty text gives an
        // empty string, and the tests rely on that difference.
        return [values = values,
                reads = reads](const char *name) -> std::optional<std::string> {
            reads->push_back(name);
            const auto found = values.find(name);
            if (found == values.end()) {
                return std::nullopt;
            }
            return found->second;
        };
    }
};

// Each value equals its position, so 3 gives 0, 1, 2. Steps can therefore use the value they
// receive as an offset into result arrays, and piece bounds can be compared with the values.
std::vector<std::uint64_t> iota_indices(std::size_t count)
{
    std::vector<std::uint64_t> out(count);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// The pieces that ran, as [first, last) pairs, in the order they started.
struct PieceLog {
    // Guards both containers below, because workers report pieces concurrently. The tests read
    // them without it, once the loop has returned.
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::set<std::thread::id> threads;

    // The returned function keeps a plain pointer to this log, so the log must outlive the pool
    // that holds the function. Tests declare the log before the pool for that reason: locals are
    // destroyed in reverse order.
    std::function<void(std::size_t, std::size_t)> observer()
    {
        return [this](std::size_t first, std::size_t last) {
            std::lock_guard guard(lock);
            pieces.emplace_back(first, last);
            threads.insert(std::this_thread::get_id());
        };
    }
};

// ---------------------------------------------------------------------------

TEST(CountParse, Rule)
{
    struct Case {
        const char *text;
        std::optional<std::uint64_t> expected;
    };
    // A single leading plus and leading zeros are accepted, and the text is read as decimal: "012"
    // is 12, not octal 10. The pair ending in 615 and 616 straddles the largest 64-bit value, 2^64
    // - 1; one more is refused rather than wrapped to 0.
    const Case cases[] = {
        {"0", 0},
        {"12", 12},
        {"+12", 12},
        {"012", 12},
        {"+0", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-12", std::nullopt},
        {"++1", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1 2", std::nullopt},
        {"1M", std::nullopt},
        {"0x10", std::nullopt},
        {"word", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_count(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(WorkerCount, ArgumentThenVariablesThenProcessors)
{
    // Seven differs from the other expected counts in the table, so a result of 7 can only have
    // come from the processor fallback.
    constexpr std::size_t kProcessors = 7;
    const auto processors = [] { return kProcessors; };
    struct Case {
        const char *name;
        std::uint64_t num_threads;
        std::map<std::string, std::string> environment;
        std::size_t expected;
    };
    // A zero argument means that none was given. For the first variable, "0" is a valid number
    // that settles on the processor count and leaves the 6 in the second unused, whereas text that
    // does not parse, including empty or too large, passes the decision on to the second variable.
    // Large counts are cut to 65535 whether they come from the argument or a variable.
    const Case cases[] = {
        {"nothing set", 0, {}, kProcessors},
        {"threads 12", 0, {{"NATIVE_NUM_THREADS", "12"}}, 12},
        {"threads +12", 0, {{"NATIVE_NUM_THREADS", "+12"}}, 12},
        {"threads 012", 0, {{"NATIVE_NUM_THREADS", "012"}}, 12},
        {"threads 0 ignores cpus",
         0,
         {{"NATIVE_NUM_THREADS", "0"}, {"NATIVE_NUM_CPUS", "6"}},
         kProcessors},
        {"threads empty hands over",
         0,
         {{"NATIVE_NUM_THREADS", ""}, {"NATIVE_NUM_CPUS", "6"}},
         6},
        {"threads with space",
         0,
         {{"NATIVE_NUM_THREADS", " 12"}, {"NATIVE_NUM_CPUS", "6"}},
         6},
        {"threads negative",
         0,
         {{"NATIVE_NUM_THREADS", "-12"}, {"NATIVE_NUM_CPUS", "6"}},
         6},
        {"threads word",
         0,
         {{"NATIVE_NUM_THREADS", "many"}, {"NATIVE_NUM_CPUS", "6"}},
         6},
        {"threads too large",
         0,
         {{"NATIVE_NUM_THREADS", "18446744073709551616"}, {"NATIVE_NUM_CPUS", "6"}},
         6},
        {"cpus 6", 0, {{"NATIVE_NUM_CPUS", "6"}}, 6},
        {"cpus 0", 0, {{"NATIVE_NUM_CPUS", "0"}}, kProcessors},
        {"cpus unparsable", 0, {{"NATIVE_NUM_CPUS", "six"}}, kProcessors},
        {"threads capped", 0, {{"NATIVE_NUM_THREADS", "100000"}}, 65535},
        {"argument wins", 3, {{"NATIVE_NUM_THREADS", "12"}}, 3},
        {"argument capped", 100000, {}, 65535},
        {"argument at the cap", 65535, {}, 65535},
    };
    for (const Case &c : cases) {
        FakeEnvironment environment{c.environment};
        EXPECT_EQ(worker_count(c.num_threads, environment.get(), processors),
                  c.expected)
            << c.name;
    }
}

TEST(WorkerCount, ReadsOnlyWhatItNeeds)
{
    const auto processors = [] { return std::size_t{7}; };
    FakeEnvironment given{{{"NATIVE_NUM_THREADS", "12"}}};
    worker_count(3, given.get(), processors);
    // A nonzero argument decides alone, so the environment is not consulted.
    EXPECT_TRUE(given.reads->empty());

    FakeEnvironment zero{{{"NATIVE_NUM_THREADS", "0"}}};
    worker_count(0, zero.get(), processors);
    // The zero parses, which ends the search: the second variable is not read even though the
    // result comes from the processors.
    EXPECT_EQ(*zero.reads, std::vector<std::string>{"NATIVE_NUM_THREADS"});

    FakeEnvironment absent;
    worker_count(0, absent.get(), processors);
    // Vector equality checks the order of the reads as well as the names.
    EXPECT_EQ(*absent.reads,
              (std::vector<std::string>{"NATIVE_NUM_THREADS", "NATIVE_NUM_CPUS"}));
}

TEST(ProcessorsAvailable, QuotaTexts)
{
    // The text holds a quota and a period, and the limit is their quotient rounded down but at
    // least one: 250000 / 100000 is 2.5 and gives 2, while 50000 / 100000 is 0.5 and gives 1. The
    // word "max" gives no limit.
    EXPECT_EQ(cpu_max_limit("max 100000\n"), std::nullopt);
    EXPECT_EQ(cpu_max_limit("200000 100000\n"), 2u);
    EXPECT_EQ(cpu_max_limit("250000 100000"), 2u);
    EXPECT_EQ(cpu_max_limit("50000 100000"), 1u);
    EXPECT_EQ(cpu_max_limit(""), std::nullopt);
    EXPECT_EQ(cpu_max_limit("garbage"), std::nullopt);
    // A negative quota gives no limit, and so does the zero period below, which could not be
    // divided by. A quota of 10000 over 100000 is again raised to 1.
    EXPECT_EQ(cfs_quota_limit(-1, 100000), std::nullopt);
    EXPECT_EQ(cfs_quota_limit(400000, 100000), 4u);
    EXPECT_EQ(cfs_quota_limit(10000, 100000), 1u);
    EXPECT_EQ(cfs_quota_limit(100000, 0), std::nullopt);
}

TEST(ProcessorsAvailable, AtMostTheAffinity)
{
    cpu_set_t set;
    // Process id 0 asks for the mask of the calling thread. Just a range is checked below, so a
    // count lowered further than the mask still passes.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t count = processors_available();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, static_cast<std::size_t>(CPU_COUNT(&set)));
}

// ---------------------------------------------------------------------------

TEST(StackSize, VariableRule)
{
    struct Case {
        std::optional<std::string> value;
        std::size_t expected;
    };
    // Zero is a valid request and comes back as 0, unlike an absent or unparsable value, which
    // gives the default. Raising it to a usable size happens later, when the pool is built. Size
    // suffixes such as "1M" do not parse.
    const Case cases[] = {
        {std::nullopt, kDefaultStackSize},
        {"1048576", 1048576},
        {"+1048576", 1048576},
        {"1M", kDefaultStackSize},
        {"-1", kDefaultStackSize},
        {"", kDefaultStackSize},
        {"0", 0},
    };
    for (const Case &c : cases) {
        FakeEnvironment environment;
        // For the unset case the name stays out of the map, so the lookup finds nothing instead of
        // an empty string.
        if (c.value) {
            environment.values["NATIVE_MIN_STACK"] = *c.value;
        }
        EXPECT_EQ(requested_stack_size(environment.get()), c.expected)
            << c.value.value_or("<unset>");
    }
    EXPECT_GT(platform_min_stack(), 0u);
}

// Measures the thread that calls it, so it has to run inside a step to learn about a worker.
// `pthread_getattr_np` fills the attributes from the running thread, and they must be destroyed
// afterwards because they may own memory.
std::size_t own_stack_size()
{
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

TEST(StackSize, WorkersGetTheRequestedStack)
{
    struct Case {
        std::size_t requested;
        std::size_t expected;
    };
    const Case cases[] = {
        {1048576, 1048576},
        {kDefaultStackSize, kDefaultStackSize},
    };
    for (const Case &c : cases) {
        PoolOptions options;
        options.workers = 2;
        options.stack_size = c.requested;
        auto pool = make_pool(std::move(options));
        ASSERT_TRUE(pool);
        std::mutex lock;
        std::set<std::size_t> sizes;
        const auto indices = iota_indices(16);
        parallel_for_each(*pool, indices, [&](std::uint64_t) {
            const std::size_t size = own_stack_size();
            std::lock_guard guard(lock);
            sizes.insert(size);
        });
        // Equal sizes collapse in the set, so one matching element means that no step ran on a
        // thread with another stack size.
        EXPECT_EQ(sizes, std::set<std::size_t>{c.expected}) << c.requested;
    }
}

TEST(StackSize, BelowTheMinimumIsRaised)
{
    PoolOptions options;
    options.workers = 1;
    options.stack_size = 0;
    auto pool = make_pool(std::move(options));
    ASSERT_TRUE(pool);
    std::size_t size = 0;
    const auto indices = iota_indices(2);
    // Two entries are needed, since a list of one runs on the calling thread and would measure its
    // stack instead. The plain `size` needs no lock because the pool has a single worker.
    parallel_for_each(*pool, indices, [&](std::uint64_t) { size = own_stack_size(); });
    EXPECT_GE(size, platform_min_stack());
    // Staying below the default shows that 0 was raised to a minimum and not taken as a request
    // for the default.
    EXPECT_LT(size, kDefaultStackSize);
}

TEST(PoolBuild, WorkerThatCannotStartFailsTheBuild)
{
    PoolOptions options;
    options.workers = 3;
    // 2^50 bytes are 1024 TiB, well beyond the 128 TiB of address space an ordinary x86-64 Linux
    // process gets, so creating the thread fails without using up real memory.
    options.stack_size = std::size_t{1} << 50;
    PoolBuild built = build_worker_pool(std::move(options));
    // `get_if` gives null when the variant holds a pool, so the assertion has to stop the test
    // before the pointer is used.
    const auto *error = std::get_if<PoolBuildError>(&built);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, PoolBuildError::Kind::worker_start_failure);
    EXPECT_NE(error->description().find("worker"), std::string::npos);
    EXPECT_NE(error->description().find(error->platform_error), std::string::npos);
    EXPECT_NE(error->platform_error.find("os error"), std::string::npos)
        << error->platform_error;
}

TEST(PoolBuild, AskedCountWorkersAllRunning)
{
    // The counts cover a single worker, a number that is no power of two, and more workers than
    // many machines have processors.
    for (const std::size_t workers : {1u, 3u, 16u}) {
        auto pool = make_pool(workers);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->size(), workers);
    }
}

// ---------------------------------------------------------------------------
// Build once, reuse after: the slot behind the process-wide pool.

PoolBuild built_pool(std::uint64_t workers)
{
    PoolOptions options;
    options.workers = static_cast<std::size_t>(workers);
    return build_worker_pool(std::move(options));
}

TEST(PoolSlot, FirstRequestBuildsLaterOnesReuse)
{
    PoolSlot slot;
    // Records the count passed to each build. The later requests for 5 and 0 must leave no entry
    // here, which shows that the builder was not called again, even for a different count.
    std::vector<std::uint64_t> builds;
    const PoolBuilder build = [&](std::uint64_t n) {
        builds.push_back(n);
        return built_pool(n);
    };
    WorkerPool &first = pool_in_slot(slot, 3, build);
    WorkerPool &second = pool_in_slot(slot, 5, build);
    WorkerPool &third = pool_in_slot(slot, 0, build);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&first, &third);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(builds, std::vector<std::uint64_t>{3});
}

TEST(PoolSlot, FailedBuildStoresNothing)
{
    PoolSlot slot;
    int attempts = 0;
    const PoolBuilder build = [&](std::uint64_t n) -> PoolBuild {
        // The first call returns an error and later ones build a real pool, so one builder covers
        // both the failure and the retry.
        if (++attempts == 1) {
            return PoolBuildError{PoolBuildError::Kind::worker_start_failure,
                                  "Resource temporarily unavailable (os error 11)"};
        }
        return built_pool(n);
    };
    try {
        pool_in_slot(slot, 2, build);
        FAIL() << "no failure";
    } catch (const Failure &failure) {
        // The caller receives the build error as a thrown `Failure` whose text is the error's
        // description wrapped by `unexpected_error_text`.
        EXPECT_EQ(failure.text(), unexpected_error_text(PoolBuildError{
                                      PoolBuildError::Kind::worker_start_failure,
                                      "Resource temporarily unavailable (os error 11)"}
                                                            .description()));
    }
    // The slot must stay empty after a failure; otherwise the next request would be answered from
    // it instead of building with its own count of 4.
    EXPECT_EQ(slot.pool, nullptr);
    EXPECT_EQ(pool_in_slot(slot, 4, build).size(), 4u);
    EXPECT_EQ(attempts, 2);
}

TEST(PoolSlot, ConcurrentRequestsShareOneBuild)
{
    PoolSlot slot;
    std::atomic<int> builds{0};
    const PoolBuilder build = [&](std::uint64_t n) {
        ++builds;
        // Keeps the first build going long enough for the other threads to arrive during it.
        // Without the pause they would often find a finished pool, and the race would go untested.
        std::this_thread::sleep_for(20ms);
        return built_pool(n);
    };
    std::vector<WorkerPool *> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it. Each thread writes its
        // own element, so `seen` needs no lock before the joins.
        threads.emplace_back([&, t] { seen[t] = &pool_in_slot(slot, t + 1, build); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(builds.load(), 1);
    // The threads ask for 1 to 4 workers and whichever comes first decides, so the test compares
    // addresses and leaves the size open.
    EXPECT_EQ(std::set<WorkerPool *>(seen.begin(), seen.end()).size(), 1u);
}

TEST(ProcessPool, BuiltOnceThenReused)
{
    // This pool stays for the rest of the process. A test added earlier that asks for another
    // count would make the size check below fail.
    WorkerPool &first = process_pool(3);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(&process_pool(5), &first);
    EXPECT_EQ(&process_pool(0), &first);
}

// ---------------------------------------------------------------------------
// A child made by fork

std::size_t task_count()
{
    // Linux lists one directory per thread of the process here, so counting the entries counts the
    // live threads.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

long sum_of_indices(WorkerPool &pool, std::size_t count)
{
    const auto indices = iota_indices(count);
    // Atomic because steps on several workers add to it at once.
    std::atomic<long> sum{0};
    parallel_for_each(pool, indices,
                      [&](std::uint64_t i) { sum += static_cast<long>(i); });
    return sum.load();
}

TEST(AfterFork, ChildBuildsItsOwnProcessPool)
{
    // 0 + 1 + ... + 999 = 499500, the sum for 1000 indices in parent and child alike.
    constexpr long kSum = 999L * 1000 / 2;
    WorkerPool &parent = process_pool(3);
    const std::size_t parent_size = parent.size();
    ASSERT_EQ(sum_of_indices(parent, 1000), kSum);
    // qemu-user aborts a child forked from a multi-threaded process as soon
    // as it starts a thread; Linux itself does not.
    const auto start_a_thread = [] {
        std::thread([] {}).join();
        return 0;
    };
    // A trial child that does nothing but start and join a thread separates a platform limit from
    // a fault in the pool; only the former skips the test.
    if (exit_status_in_child(start_a_thread, 60s) != 0) {
        GTEST_SKIP() << "this platform cannot start a thread in a child forked from a "
                        "multi-threaded process (qemu-user)";
    }
    // The parent's workers are asleep in its pool's locks while it forks.
    const int status = exit_status_in_child(
        [&] {
            // Measured instead of assumed to be one, so that threads a runtime may add in the
            // child do not upset the later comparisons.
            const std::size_t tasks = task_count();
            WorkerPool &pool = process_pool(2);
            // The child inherits a copy of the parent's pool at the same address, but fork carries
            // over only the calling thread. Getting that address back would mean a pool whose
            // workers do not exist here.
            if (&pool == &parent || pool.size() != 2) {
                return 1;
            }
            if (task_count() != tasks + 2) {
                return 2;
            }
            if (sum_of_indices(pool, 1000) != kSum) {
                return 3;
            }
            // Inside the child the usual rule holds again: a second request returns the same pool
            // and starts no further threads.
            if (&process_pool(5) != &pool || task_count() != tasks + 2) {
                return 4;
            }
            return 0;
        },
        60s);
    EXPECT_EQ(status, 0) << "-1: the child hung; 1 to 4: the check that failed in it";
    // The child worked on its own copy of memory, so the parent must still have its old pool, in
    // working order.
    EXPECT_EQ(&process_pool(0), &parent);
    EXPECT_EQ(parent.size(), parent_size);
    EXPECT_EQ(sum_of_indices(parent, 1000), kSum);
}

// ---------------------------------------------------------------------------
// Splitting

TEST(Splitting, WithoutStealingEndsInEightTimesAPowerOfTwoPieces)
{
    struct Case {
        std::size_t workers, expected_pieces;
    };
    // The number is 8 times the worker count rounded down to a power of two: 3 workers count as 2
    // and give 16 pieces, 7 count as 4 and give 32.
    for (const Case c : {Case{1, 8}, Case{2, 16}, Case{3, 16}, Case{4, 32}, Case{7, 32},
                         Case{8, 64}}) {
        PieceLog log;
        PoolOptions options;
        options.workers = c.workers;
        options.steal = false;
        options.on_piece = log.observer();
        auto pool = make_pool(std::move(options));
        ASSERT_TRUE(pool);
        const auto indices = iota_indices(4096);
        std::vector<std::uint64_t> order;
        // The unguarded `push_back` relies on stealing being off, which leaves the whole loop to
        // one worker.
        parallel_for_each(*pool, indices, [&](std::uint64_t i) { order.push_back(i); });
        EXPECT_EQ(log.pieces.size(), c.expected_pieces) << c.workers;
        // One worker took the whole list depth first, left before right.
        EXPECT_EQ(log.threads.size(), 1u);
        EXPECT_EQ(order, indices);
        for (std::size_t k = 0; k < log.pieces.size(); ++k) {
            // 4096 divides evenly by every expected count, so the bounds are exact: with 16
            // pieces, piece 3 is [768, 1024).
            EXPECT_EQ(log.pieces[k].first, k * 4096 / c.expected_pieces);
            EXPECT_EQ(log.pieces[k].second, (k + 1) * 4096 / c.expected_pieces);
        }
    }
}

TEST(Splitting, OneWorkerRunsInRowOrder)
{
    PieceLog log;
    PoolOptions options;
    // The worker count is left at its default. The unguarded `push_back` below and the expected
    // order both depend on that being one worker.
    options.on_piece = log.observer();
    auto pool = make_pool(std::move(options));
    ASSERT_TRUE(pool);
    for (const std::size_t count : {2u, 3u, 7u, 8u, 9u, 1000u}) {
        log.pieces.clear();
        const auto indices = iota_indices(count);
        std::vector<std::uint64_t> order;
        parallel_for_each(*pool, indices, [&](std::uint64_t i) { order.push_back(i); });
        EXPECT_EQ(order, indices) << count;
        // A list shorter than eight is cut down to single entries: 7 indices give 7 pieces, while
        // 9 give 8, one of them with two entries.
        EXPECT_EQ(log.pieces.size(), std::min<std::size_t>(count, 8)) << count;
    }
}

TEST(Splitting, StealingCoversEveryIndexOnce)
{
    for (const std::size_t workers : {2u, 4u, 8u}) {
        PieceLog log;
        PoolOptions options;
        options.workers = workers;
        options.on_piece = log.observer();
        auto pool = make_pool(std::move(options));
        ASSERT_TRUE(pool);
        const auto indices = iota_indices(2000);
        std::vector<std::atomic<int>> hits(indices.size());
        parallel_for_each(*pool, indices, [&](std::uint64_t i) {
            hits[i].fetch_add(1);
            // Makes the loop last long enough for other workers to take part. With instant steps
            // one worker could finish alone, and the check for more than one thread would fail.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        for (std::size_t i = 0; i < hits.size(); ++i) {
            ASSERT_EQ(hits[i].load(), 1) << i;
        }
        // Repeated halving gives 8 times the worker count rounded down to a power of two: for 4
        // workers 8 becomes 16, then 32. It is only a lower bound here, because stealing may split
        // the list further.
        std::size_t minimum = 8;
        for (std::size_t w = workers; w > 1; w /= 2) {
            minimum *= 2;
        }
        EXPECT_GE(log.pieces.size(), minimum) << workers;
        EXPECT_GT(log.threads.size(), 1u) << workers;
    }
}

TEST(Pieces, OneStepCallPerPieceOverTheSamePieces)
{
    for (const std::size_t workers : {1u, 4u}) {
        PieceLog log;
        PoolOptions options;
        options.workers = workers;
        // With stealing off one worker takes the pieces in turn, so the step calls and the
        // observer's entries come in the same order and can be compared directly.
        options.steal = false;
        options.on_piece = log.observer();
        auto pool = make_pool(std::move(options));
        ASSERT_TRUE(pool);
        const auto indices = iota_indices(1000);
        std::mutex lock;
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        parallel_for_pieces(*pool, indices, [&](std::span<const std::uint64_t> piece) {
            ASSERT_FALSE(piece.empty());
            for (std::size_t k = 1; k < piece.size(); ++k) {
                ASSERT_EQ(piece[k], piece[k - 1] + 1);
            }
            std::lock_guard guard(lock);
            // Values equal positions in this list, so the first value and the last plus one form
            // the same [first, last) pair that the observer records.
            calls.emplace_back(piece.front(), piece.back() + 1);
        });
        EXPECT_EQ(calls, log.pieces) << workers;
    }
}

TEST(Pieces, AFailingPieceStepEndsItsPieceLikeAFailingIndex)
{
    auto pool = make_pool(4);
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(500);
    std::atomic<std::size_t> handled{0};
    const std::string text = testing::failure_text([&] {
        parallel_for_pieces(*pool, indices, [&](std::span<const std::uint64_t> piece) {
            for (const std::uint64_t i : piece) {
                if (i == 123 || i == 400) {
                    fail("row " + std::to_string(i));
                }
                ++handled;
            }
        });
    });
    // Rows 123 and 400 lie in different pieces, so both fail; the lower row is reported whichever
    // fails first.
    EXPECT_EQ(text, "row 123");
    // Neither failing row reaches the increment, so at most 498 of the 500 are handled, which is
    // below 499. Rows after a failing one in its piece lower the number further.
    EXPECT_LT(handled.load(), indices.size() - 1);
}

TEST(ShortLocks, ExcludeEachOther)
{
    ShortLock lock;
    long counter = 0;  // unguarded but by the lock: ThreadSanitizer checks it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                std::lock_guard guard(lock);
                ++counter;
                if (k % 1000 == 0) {
                    // Sleeping while holding the lock forces the other threads through a long wait
                    // as well as the usual brief one. It happens 20 times in each thread.
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 8L * 20000);
}

TEST(SmallLists, RunOnTheCallingThread)
{
    PieceLog log;
    PoolOptions options;
    options.workers = 4;
    options.on_piece = log.observer();
    auto pool = make_pool(std::move(options));
    ASSERT_TRUE(pool);
    int calls = 0;
    // An empty list returns without calling the step, so the plain counter is not touched.
    parallel_for_each(*pool, std::span<const std::uint64_t>{},
                      [&](std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);

    const std::vector<std::uint64_t> one{41};
    std::thread::id ran_on;
    // A single entry runs directly on the caller, which is why `ran_on` needs no lock and the
    // piece log stays empty.
    parallel_for_each(*pool, one, [&](std::uint64_t i) {
        EXPECT_EQ(i, 41u);
        ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(log.pieces.empty());

    // Two entries go to the pool.
    std::set<std::thread::id> threads;
    std::mutex lock;
    // The temporary list lives until the end of the full expression, and the call blocks until the
    // loop is done, so the span over it stays valid.
    parallel_for_each(*pool, iota_indices(2), [&](std::uint64_t) {
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SmallLists, FailureOfASingleEntryReachesTheCaller)
{
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    const std::vector<std::uint64_t> one{0};
    // A single entry bypasses the workers, so this covers a different route for the exception than
    // the failure tests with longer lists.
    EXPECT_THROW(
        parallel_for_each(*pool, one, [](std::uint64_t) { throw Failure("row 0"); }),
        Failure);
}

// ---------------------------------------------------------------------------
// Failures

TEST(Failures, LowestFailingIndexWinsAfterEveryPieceEnded)
{
    auto pool = make_pool(4);
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(100);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::atomic<int>> hits(indices.size());
        std::atomic<int> active{0};
        std::atomic<int> finished{0};
        try {
            parallel_for_each(*pool, indices, [&](std::uint64_t i) {
                ++active;
                hits[i].fetch_add(1);
                // Vary the timing so that the failing rows end in any order.
                std::this_thread::sleep_for(
                    std::chrono::microseconds((i * 37 + round * 11) % 200));
                // Both counters are updated before the throw, so failing steps are counted as
                // ended too and `active` can return to zero.
                --active;
                ++finished;
                if (i == 10 || i == 40 || i == 70) {
                    throw Failure("row " + std::to_string(i));
                }
            });
            FAIL() << "no failure";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.text(), "row 10");
        }
        // Nothing runs any more once the call returned.
        EXPECT_EQ(active.load(), 0);
        const int at_return = finished.load();
        // The longest step sleeps 199 microseconds, so a step still running after the return would
        // have time to finish here and change the count.
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(finished.load(), at_return);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            // Not exactly one: rows behind a failing row in the same piece are skipped and keep a
            // count of zero.
            EXPECT_LE(hits[i].load(), 1);
        }
        // The failing rows themselves ran; pieces without one ran through.
        EXPECT_EQ(hits[10].load(), 1);
        EXPECT_EQ(hits[0].load(), 1);
        EXPECT_EQ(hits[99].load(), 1);
    }
}

TEST(Failures, AFailureEndsOnlyItsOwnPiece)
{
    PieceLog log;
    PoolOptions options;
    options.workers = 1;
    options.on_piece = log.observer();
    auto pool = make_pool(std::move(options));
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(80);  // eight pieces of ten
    std::vector<std::uint64_t> ran;
    EXPECT_THROW(parallel_for_each(*pool, indices,
                                   [&](std::uint64_t i) {
                                       ran.push_back(i);
                                       if (i == 13 || i == 55) {
                                           throw Failure("row " + std::to_string(i));
                                       }
                                   }),
                 Failure);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 80; ++i) {
        // Row 13 ends piece [10, 20), skipping 14 to 19, and row 55 ends [50, 60), skipping 56 to
        // 59. That leaves 70 of the 80 rows, the failing two included, and the pieces after each
        // failure still run in order.
        if ((i > 13 && i < 20) || (i > 55 && i < 60)) {
            continue;
        }
        expected.push_back(i);
    }
    EXPECT_EQ(ran, expected);
}

TEST(Failures, PoolKeepsWorkingAfterAFailure)
{
    auto pool = make_pool(3);
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(50);
    // Every step throws, so the failures of many pieces have to be gathered before the same pool
    // is used again.
    EXPECT_THROW(
        parallel_for_each(*pool, indices, [](std::uint64_t) { throw Failure("x"); }),
        Failure);
    std::atomic<int> sum{0};
    parallel_for_each(*pool, indices,
                      [&](std::uint64_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum.load(), 49 * 50 / 2);
}

// ---------------------------------------------------------------------------
// Sleeping

double process_cpu_seconds()
{
    // This clock adds up the CPU time of all threads in the process, so sleeping workers add
    // nothing and spinning ones show up.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Workers fall asleep on their own some time after a loop, so the state is polled until the limit.
// The steady clock keeps changes of the system time from stretching or cutting the wait.
bool all_asleep_within(const WorkerPool &pool, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pool.sleeping() != pool.size()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Sleeping, IdleWorkersSleep)
{
    auto pool = make_pool(8);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(all_asleep_within(*pool, 5s));
    const auto indices = iota_indices(500);
    std::atomic<int> sum{0};
    parallel_for_each(*pool, indices,
                      [&](std::uint64_t i) { sum += static_cast<int>(i); });
    EXPECT_TRUE(all_asleep_within(*pool, 5s));
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(200ms);
    // Eight spinning workers could use up to 1.6 CPU seconds in these 200 ms, far above the limit
    // of 0.05.
    EXPECT_LT(process_cpu_seconds() - before, 0.05);
}

TEST(Sleeping, CallingThreadSleepsWhileWaiting)
{
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    clockid_t caller_clock{};
    // The clock belongs to the thread that asks for it but can be read from other threads of the
    // process. That lets a worker measure the caller while the caller is blocked.
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &caller_clock), 0);
    const auto caller_seconds = [&] {
        timespec t{};
        clock_gettime(caller_clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    // The negative start value shows whether the measurement took place: if the step for index 0
    // did not run, the check for at least zero fails.
    std::atomic<double> used{-1};
    const auto indices = iota_indices(2);
    parallel_for_each(*pool, indices, [&](std::uint64_t i) {
        if (i == 0) {
            std::this_thread::sleep_for(20ms);  // the caller is asleep by now
            const double start = caller_seconds();
            std::this_thread::sleep_for(200ms);
            used = caller_seconds() - start;
        }
    });
    EXPECT_GE(used.load(), 0.0);
    // A caller that spun would use about 0.2 seconds during the measured sleep, ten times this
    // limit.
    EXPECT_LT(used.load(), 0.02);
}

// A pool whose eight workers have all gone to sleep.
std::unique_ptr<WorkerPool> asleep_pool()
{
    auto pool = make_pool(8);
    if (pool && !all_asleep_within(*pool, 5s)) {
        // The fatal assertion macros cannot be used in a function that returns a value. This marks
        // the test as failed and still hands back the pool, which may be null, so callers have to
        // check it.
        ADD_FAILURE() << "the workers did not fall asleep";
    }
    return pool;
}

// While a caller keeps them awake, workers look for work well past their
// usual search after a loop, and wake-ups for its next loop are spared; once
// it lets go, they sleep as before.
TEST(Sleeping, KeptAwakeWorkersLookLongerForTheNextLoop)
{
    auto pool = asleep_pool();
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(64);
    // The optional allows the hold to be released in mid-test while the pool lives on. Declared
    // after the pool, it is also destroyed first if the test ends early.
    std::optional<KeepAwake> awake(std::in_place, *pool);
    // Taking the hold does not itself wake anyone; it matters once a loop has woken the workers.
    EXPECT_EQ(pool->sleeping(), pool->size());
    // Wakes every worker.
    parallel_for_each(*pool, indices,
                      [](std::uint64_t) { std::this_thread::sleep_for(100us); });
    std::this_thread::sleep_for(300us);
    EXPECT_LT(pool->sleeping(), pool->size());
    awake.reset();
    EXPECT_TRUE(all_asleep_within(*pool, 5s));
}

TEST(Sleeping, PiecesBelowTheWakeLengthWakeNobody)
{
    auto pool = asleep_pool();
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(256);
    std::mutex lock;
    std::set<std::thread::id> threads;
    const auto note_thread = [&](std::uint64_t) {
        // The pause comes before the lock so that steps on different workers can overlap. Together
        // the 256 steps take at least 25.6 ms on one worker, time enough for others to wake and
        // join in.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    };
    // The last argument is the piece length from which queued work wakes another worker. Set to
    // the whole list's 256, it lies above the length of every piece split off from it.
    parallel_for_each(*pool, indices, note_thread, indices.size());
    // The first piece always reaches a worker; nothing it queued woke another.
    EXPECT_EQ(threads.size(), 1u);

    threads.clear();
    // The second loop must also start with all workers asleep; otherwise the threads it counts
    // might have been awake already instead of woken by it.
    ASSERT_TRUE(all_asleep_within(*pool, 5s));
    parallel_for_each(*pool, indices, note_thread);
    EXPECT_GT(threads.size(), 1u);
}

TEST(Sleeping, ManyShortLoopsLeaveTheWorkersAsleep)
{
    auto pool = asleep_pool();
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(64);
    std::atomic<long> sum{0};
    const double before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 3000; ++round) {
        // Each loop adds 0 + ... + 63 = 2016, so 3000 rounds give 6048000. The wake length equals
        // the list length, which keeps queued pieces from waking further workers.
        parallel_for_each(
            *pool, indices, [&](std::uint64_t i) { sum += static_cast<long>(i); },
            indices.size());
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sum.load(), 3000L * 63 * 64 / 2);
    // The caller sleeps and one worker runs each loop: far below the eight
    // cores that spinning workers would keep busy.
    EXPECT_LT(process_cpu_seconds() - before, 3 * wall.count() + 0.02);
}

// ---------------------------------------------------------------------------

TEST(Concurrency, CallersFromManyThreadsShareThePool)
{
    auto pool = make_pool(4);
    ASSERT_TRUE(pool);
    const auto indices = iota_indices(3000);
    std::vector<std::thread> callers;
    // One element per calling thread, written once by that thread and read after the joins, so no
    // lock is needed.
    std::vector<long> sums(4, 0);
    for (std::size_t t = 0; t < sums.size(); ++t) {
        callers.emplace_back([&, t] {
            std::atomic<long> sum{0};
            for (int round = 0; round < 5; ++round) {
                parallel_for_each(*pool, indices, [&](std::uint64_t i) {
                    sum += static_cast<long>(i);
                });
            }
            sums[t] = sum.load();
        });
    }
    for (auto &caller : callers) {
        caller.join();
    }
    for (const long sum : sums) {
        // Five rounds of 4498500 give 22492500 for each caller. Another total would mean that
        // indices were lost, repeated or mixed up between loops running at the same time.
        EXPECT_EQ(sum, 5L * 2999 * 3000 / 2);
    }
}

TEST(Concurrency, NestedForEachInsideAStep)
{
    auto pool = make_pool(3);
    ASSERT_TRUE(pool);
    const auto outer = iota_indices(20);
    const auto inner = iota_indices(50);
    std::atomic<long> count{0};
    parallel_for_each(*pool, outer, [&](std::uint64_t) {
        // All three workers can be inside outer steps at once, each waiting for an inner loop.
        // Waiting workers must therefore run queued pieces themselves; if they merely slept,
        // nobody would be left to do the inner work and the test would hang.
        parallel_for_each(*pool, inner, [&](std::uint64_t) { ++count; });
    });
    EXPECT_EQ(count.load(), 20 * 50);
}

}  // namespace
}  // namespace native
