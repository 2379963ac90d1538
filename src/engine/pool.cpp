#include "pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>

#include "failure.hpp"
#include "memory.hpp"
#include "short_lock.hpp"

namespace native {

// ---------------------------------------------------------------------------
// Worker count and stack size

std::optional<std::uint64_t> parse_count(std::string_view text) noexcept
{
    // One leading plus is accepted, so "+4" gives 4, while "+" alone and "++4" give nothing.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a digit of 5 still
        // fits and gives the maximum, while a digit of 6 lowers the bound to 1844674407370955160
        // and is rejected.
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::size_t worker_count(std::uint64_t num_threads, const Environment &environment,
                         const std::function<std::size_t()> &processors_available)
{
    std::uint64_t count = num_threads;
    // A nonzero argument wins over the environment. An unparsable NATIVE_NUM_THREADS counts as
    // absent, so "abc" with NATIVE_NUM_CPUS at "8" gives 8, while "0" with the same "8" goes to
    // the processors available.
    if (count == 0) {
        std::optional<std::uint64_t> threads;
        if (const auto value = environment("NATIVE_NUM_THREADS")) {
            threads = parse_count(*value);
        }
        if (threads) {
            count = *threads;  // 0: the processors available, NATIVE_NUM_CPUS unread
        } else if (const auto value = environment("NATIVE_NUM_CPUS")) {
            count = parse_count(*value).value_or(0);
        }
        if (count == 0) {
            count = processors_available();
        }
    }
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(count, 1, static_cast<std::uint64_t>(kMaxWorkers)));
}

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max)
{
    std::istringstream in{std::string(cpu_max)};
    std::string quota_text;
    long long period = 0;
    // Both fields must be present: "200000 100000" gives a limit of 2, and "max 100000" means no
    // limit.
    if (!(in >> quota_text >> period) || quota_text == "max") {
        return std::nullopt;
    }
    const auto quota = parse_count(quota_text);
    if (!quota) {
        return std::nullopt;
    }
    // The quota is capped at the signed maximum first, since a larger value would turn negative in
    // the cast and read as no limit.
    return cfs_quota_limit(static_cast<long long>(std::min<std::uint64_t>(
                               *quota, std::numeric_limits<long long>::max())),
                           period);
}

std::optional<std::size_t> cfs_quota_limit(long long quota_us, long long period_us)
{
    if (quota_us <= 0 || period_us <= 0) {
        return std::nullopt;
    }
    // Whole processors only, rounded down but never below one: 150000 over 100000 gives 1, and so
    // does 50000 over 100000.
    return std::max<std::size_t>(1, static_cast<std::size_t>(quota_us / period_us));
}

namespace {

std::size_t affinity_count() noexcept
{
    // sched_getaffinity reports EINVAL when the set is smaller than the kernel's mask, so the set
    // doubles from 1024 up to 2^20 processors. Any other error ends the search with 0, which sends
    // the caller to its fallback.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, bytes, set);
        // errno is saved at once because the calls that follow may overwrite it.
        const int error = errno;
        const std::size_t count =
            rc == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
        CPU_FREE(set);
        if (rc == 0 || error != EINVAL) {
            return count;
        }
    }
    return 0;
}

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<long long> read_number(const std::string &path)
{
    const auto text = read_file(path);
    if (!text) {
        return std::nullopt;
    }
    std::istringstream in(*text);
    long long value = 0;
    if (!(in >> value)) {
        return std::nullopt;
    }
    return value;
}

bool has_option(std::string_view options, std::string_view wanted)
{
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        // Whole entries are compared, so "cpu" is found in "cpu,cpuacct" but not in
        // "cpuset,cpuacct". Without a comma, substr takes the rest of the text.
        if (options.substr(0, comma) == wanted) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        options.remove_prefix(comma + 1);
    }
    return false;
}

struct CgroupMount {
    std::string root;
    std::string point;
};

// The mount of cgroup2 (v2) or of the v1 hierarchy that holds the cpu controller.
std::optional<CgroupMount> find_cgroup_mount(bool v2)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields before " - " varies from line to line, so the file system
        // type can only be located from the separator.
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::istringstream head(line.substr(0, separator));
        std::istringstream tail(line.substr(separator + 3));
        std::string id, parent, device, root, point, fstype, source, options;
        head >> id >> parent >> device >> root >> point;
        tail >> fstype >> source >> options;
        if (v2 ? fstype == "cgroup2"
               : (fstype == "cgroup" && has_option(options, "cpu"))) {
            return CgroupMount{root, point};
        }
    }
    return std::nullopt;
}

// The smallest quota from the process's cgroup up to the mount's root.
template <class ReadLimit>
std::optional<std::size_t> walk_up(const CgroupMount &mount, std::string path,
                                   const ReadLimit &read_limit)
{
    // The process path is given from the hierarchy's root, while the mount may show only a
    // subtree. Removing the mount's root leaves the part that exists below the mount point.
    if (mount.root != "/" && path.rfind(mount.root, 0) == 0) {
        path.erase(0, mount.root.size());
    }
    std::optional<std::size_t> limit;
    for (;;) {
        // A quota on a parent group binds its children too, so each level is read and the smallest
        // kept. For "/a/b" the directories are the mount point plus "/a/b", then "/a", then the
        // mount point itself.
        if (const auto found = read_limit(mount.point + path)) {
            limit = limit ? std::min(*limit, *found) : *found;
        }
        if (path.empty() || path == "/") {
            return limit;
        }
        const std::size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

std::optional<std::size_t> cgroup_cpu_limit()
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // Each line has the form id:controllers:path. Only the first two colons separate fields,
        // so a path that contains colons stays whole.
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // The cgroup v2 entry has id 0 and an empty controller list. If it yields no limit, the
        // loop goes on, so a v1 line with the cpu controller can still supply one.
        if (id == "0" && controllers.empty()) {
            if (const auto mount = find_cgroup_mount(true)) {
                if (auto limit = walk_up(*mount, path, [](const std::string &dir) {
                        const auto text = read_file(dir + "/cpu.max");
                        return text ? cpu_max_limit(*text) : std::nullopt;
                    })) {
                    return limit;
                }
            }
        } else if (has_option(controllers, "cpu")) {
            if (const auto mount = find_cgroup_mount(false)) {
                if (auto limit = walk_up(*mount, path, [](const std::string &dir) {
                        const auto quota = read_number(dir + "/cpu.cfs_quota_us");
                        const auto period = read_number(dir + "/cpu.cfs_period_us");
                        return quota && period ? cfs_quota_limit(*quota, *period)
                                               : std::nullopt;
                    })) {
                    return limit;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::size_t processors_available()
{
    std::size_t count = affinity_count();
    // Zero stands for an affinity mask that could not be read; the number of online processors
    // then takes its place.
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::size_t>(online) : 0;
    }
    if (count == 0) {
        return 1;
    }
    try {
        if (const auto limit = cgroup_cpu_limit()) {
            count = std::min(count, *limit);
        }
    } catch (const std::exception &) {
        // An unreadable control group leaves the count as it is.
    }
    return std::max<std::size_t>(count, 1);
}

std::size_t requested_stack_size(const Environment &environment)
{
    if (const auto value = environment("NATIVE_MIN_STACK")) {
        // Text that does not parse falls back to the default. A parsed value is returned as it is,
        // even 0, because build_worker_pool raises it to the platform minimum.
        if (const auto bytes = parse_count(*value)) {
            return static_cast<std::size_t>(*bytes);
        }
    }
    return kDefaultStackSize;
}

std::size_t platform_min_stack() noexcept
{
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    return minimum > 0 ? static_cast<std::size_t>(minimum) : kFallbackMinStack;
}

std::string PoolBuildError::description() const
{
    switch (kind) {
        case Kind::pool_already_built:
            return "worker pool build error: the pool was already built";
        case Kind::worker_start_failure:
            return "worker pool build error: a worker could not be started: " +
                   platform_error;
    }
    return "worker pool build error";
}

// ---------------------------------------------------------------------------
// The pool

namespace {

struct ForEach {
    std::span<const std::uint64_t> indices;
    PieceStep step;
    std::size_t workers;
    std::size_t wake_length;
};

struct Worker;

// A contiguous run [first, last) of the index list with its split budget.
struct Piece {
    Piece(const ForEach *loop, std::size_t first, std::size_t last,
          std::size_t budget) noexcept
        : loop(loop), first(first), last(last), budget(budget)
    {
    }

    const ForEach *loop;
    std::size_t first;
    std::size_t last;
    std::size_t budget;
    // The worker that queued the piece; it waits for `done` when the piece
    // is stolen, and the thief wakes it.
    Worker *maker = nullptr;
    // Set by the thread that ran the piece from a queue; `done` publishes it.
    std::exception_ptr failure;
    std::atomic<bool> done{false};
};

// The first split of a for-each, handed in by a thread outside the pool,
// which sleeps until `finished`.
struct EntryPair {
    EntryPair(const ForEach *loop, std::size_t middle, std::size_t budget) noexcept
        : left(loop, 0, middle, budget),
          right(loop, middle, loop->indices.size(), budget)
    {
    }

    Piece left;
    Piece right;
    std::mutex lock;
    std::condition_variable finished_changed;
    bool finished = false;
    std::exception_ptr failure;
};

// Queue growth goes through Allocator, so running out of memory surfaces as a failure that join
// can catch around its push.
template <class T>
using Deque = std::deque<T, Allocator<T>>;

constexpr std::size_t kNotAsleep = static_cast<std::size_t>(-1);

struct Worker {
    WorkerPool::Shared *shared = nullptr;
    std::size_t index = 0;
    std::uint64_t random_state = 0;
    pthread_t thread{};
    // The owner pushes and pops at the back, thieves take from the front.
    std::mutex lock;
    Deque<Piece *> queue;
    // The queue's length, read by thieves without the lock to skip empty queues.
    std::atomic<std::size_t> queued{0};
    // A sleeping worker waits for this word to change; whoever wakes it
    // changes it. Its place in the sleeper list, under the sleep lock.
    std::atomic<std::uint32_t> wake_word{0};
    std::size_t sleeper_slot = kNotAsleep;
    // When its search for work ends in sleep; unset (the epoch) while it
    // runs work. Work that another thread takes first does not extend it.
    std::chrono::steady_clock::time_point search_ends{};
};

// How long an idle thread looks for work before it sleeps: long enough to
// catch the next piece or the next loop of a running call, short enough
// that idle workers between calls cost next to nothing.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};
// How much longer while a caller keeps the workers awake: its own stretches
// between loops are shorter than this.
constexpr std::chrono::microseconds kSpinWhileKeptAwake{1000};

}  // namespace

struct WorkerPool::Shared {
    Shared(PoolOptions pool_options, std::size_t count)
        : options(std::move(pool_options)), workers(count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            workers[i].shared = this;
            workers[i].index = i;
            workers[i].random_state = 0x9e3779b97f4a7c15ULL * (i + 1);
        }
        sleeper_list.reserve(count);
    }

    PoolOptions options;
    Vec<Worker> workers;
    std::size_t launched = 0;  // threads created; touched by the builder only

    std::mutex entry_lock;
    Deque<EntryPair *> entry;

    // Pieces in all queues plus pairs in the entry queue. Whoever queues work
    // raises it and then looks for a sleeper; a worker going to sleep lists
    // itself and then looks at it once more (both sequentially consistent),
    // so one of the two always sees the other and no wake-up is lost.
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> sleepers{0};
    // Idle workers still looking for work before they sleep: work queued
    // while one looks is left to it rather than to a sleeper woken for it.
    std::atomic<std::size_t> searching{0};
    // Live KeepAwake objects: idle workers look for work longer meanwhile.
    std::atomic<std::size_t> kept_awake{0};

    std::mutex sleep_lock;
    Vec<Worker *> sleeper_list;  // under sleep_lock
    std::size_t running = 0;
    bool stopping = false;
    std::condition_variable running_changed;
};

namespace {

using Shared = WorkerPool::Shared;

// Set once by each worker thread and null elsewhere; parallel_for_each uses it to tell a nested
// call from an outside one.
thread_local Worker *current_worker = nullptr;

// Takes `worker` off the sleeper list if it is on it; sleep_lock held.
bool unlist(Shared &shared, Worker &worker) noexcept
{
    const std::size_t slot = worker.sleeper_slot;
    if (slot == kNotAsleep) {
        return false;
    }
    Worker *last = shared.sleeper_list.back();
    shared.sleeper_list[slot] = last;
    last->sleeper_slot = slot;
    shared.sleeper_list.pop_back();
    worker.sleeper_slot = kNotAsleep;
    shared.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

void rouse(Worker &worker) noexcept
{
    worker.wake_word.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(worker.wake_word, 1);
}

// After queuing work for `wanted` workers: wakes that many sleeping workers,
// the ones that slept last, less those that are awake looking for work. A
// worker that takes a piece and splits it offers the halves in turn.
void offer_work(Shared &shared, std::size_t wanted = 1) noexcept
{
    const std::size_t searching = shared.searching.load(std::memory_order_seq_cst);
    if (searching >= wanted || shared.sleepers.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    wanted -= searching;
    Worker *woken[16];
    while (wanted > 0) {
        std::size_t count = 0;
        {
            std::lock_guard guard(shared.sleep_lock);
            while (count < std::size(woken) && count < wanted &&
                   !shared.sleeper_list.empty()) {
                woken[count] = shared.sleeper_list.back();
                unlist(shared, *woken[count]);
                ++count;
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            rouse(*woken[k]);
        }
        if (count < std::size(woken) || count == wanted) {
            return;
        }
        wanted -= count;
    }
}

// After publishing `done` of a piece that `maker` queued: wakes the maker if
// it sleeps, which it does only while waiting for that piece or for work.
void wake_maker(Shared &shared, Worker &maker) noexcept
{
    if (shared.sleepers.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    bool listed = false;
    {
        std::lock_guard guard(shared.sleep_lock);
        listed = unlist(shared, maker);
    }
    if (listed) {
        rouse(maker);
    }
}

// Looks for work a little, then sleeps, until work is queued anywhere,
// `flag` is set or the pool stops. Returns false when the pool stops.
bool idle(Worker &worker, const std::atomic<bool> *flag)
{
    Shared &shared = *worker.shared;
    const auto ready = [&] {
        return shared.pending.load(std::memory_order_seq_cst) != 0 ||
               (flag != nullptr && flag->load(std::memory_order_seq_cst));
    };
    shared.searching.fetch_add(1, std::memory_order_seq_cst);
    if (worker.search_ends == std::chrono::steady_clock::time_point{}) {
        worker.search_ends = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    }
    for (unsigned spin = 0;; ++spin) {
        if (ready()) {
            shared.searching.fetch_sub(1, std::memory_order_seq_cst);
            if (flag != nullptr && flag->load(std::memory_order_acquire)) {
                worker.search_ends = {};  // back to the join it waited in
            }
            return true;
        }
        if (spin % 32 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= worker.search_ends &&
                (shared.kept_awake.load(std::memory_order_relaxed) == 0 ||
                 now >= worker.search_ends + kSpinWhileKeptAwake)) {
                break;
            }
        }
        cpu_relax();
    }
    worker.search_ends = {};
    const std::uint32_t word = worker.wake_word.load(std::memory_order_seq_cst);
    // No longer searching before listed as asleep, and the work is looked
    // at once more after both: work queued meanwhile is seen here or wakes us.
    shared.searching.fetch_sub(1, std::memory_order_seq_cst);
    {
        std::lock_guard guard(shared.sleep_lock);
        if (shared.stopping) {
            return false;
        }
        worker.sleeper_slot = shared.sleeper_list.size();
        shared.sleeper_list.push_back(&worker);
        shared.sleepers.fetch_add(1, std::memory_order_seq_cst);
    }
    // A wake-up after the listing changes the word, so the wait returns.
    while (!ready() && worker.wake_word.load(std::memory_order_seq_cst) == word) {
        futex_wait(worker.wake_word, word);
    }
    std::lock_guard guard(shared.sleep_lock);
    unlist(shared, worker);
    return !shared.stopping;
}

bool is_worth_a_worker(const Piece &piece) noexcept
{
    return piece.last - piece.first >= piece.loop->wake_length;
}

// Moving a piece to a worker that is awake costs far less than waking one.
bool is_worth_moving(const Piece &piece) noexcept
{
    return (piece.last - piece.first) * 8 >= piece.loop->wake_length;
}

void push_own(Worker &worker, Piece *piece)
{
    piece->maker = &worker;
    {
        std::lock_guard guard(worker.lock);
        worker.queue.push_back(piece);
        worker.queued.store(worker.queue.size(), std::memory_order_relaxed);
    }
    worker.shared->pending.fetch_add(1, std::memory_order_seq_cst);
    if (is_worth_a_worker(*piece)) {
        offer_work(*worker.shared);
    }
}

Piece *pop_own(Worker &worker) noexcept
{
    std::lock_guard guard(worker.lock);
    if (worker.queue.empty()) {
        return nullptr;
    }
    Piece *piece = worker.queue.back();
    worker.queue.pop_back();
    worker.queued.store(worker.queue.size(), std::memory_order_relaxed);
    worker.shared->pending.fetch_sub(1, std::memory_order_seq_cst);
    return piece;
}

Piece *steal(Worker &thief) noexcept
{
    Shared &shared = *thief.shared;
    const std::size_t count = shared.workers.size();
    if (!shared.options.steal || count < 2) {
        return nullptr;
    }
    // xorshift64: a cheap random starting victim per attempt.
    std::uint64_t &state = thief.random_state;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t start = static_cast<std::size_t>(state % count);
    for (std::size_t k = 0; k < count; ++k) {
        Worker &victim = shared.workers[(start + k) % count];
        if (&victim == &thief || victim.queued.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        std::lock_guard guard(victim.lock);
        // The oldest piece is the victim's longest; one far too short to be
        // worth waking a worker for is not worth moving to another either.
        if (!victim.queue.empty() && is_worth_moving(*victim.queue.front())) {
            Piece *piece = victim.queue.front();
            victim.queue.pop_front();
            victim.queued.store(victim.queue.size(), std::memory_order_relaxed);
            shared.pending.fetch_sub(1, std::memory_order_seq_cst);
            return piece;
        }
    }
    return nullptr;
}

EntryPair *pop_entry(Shared &shared) noexcept
{
    std::lock_guard guard(shared.entry_lock);
    if (shared.entry.empty()) {
        return nullptr;
    }
    EntryPair *pair = shared.entry.front();
    shared.entry.pop_front();
    shared.pending.fetch_sub(1, std::memory_order_seq_cst);
    return pair;
}

std::exception_ptr run_piece(const Shared &shared, const Piece &piece) noexcept
{
    try {
        if (shared.options.on_piece) {
            shared.options.on_piece(piece.first, piece.last);
        }
        piece.loop->step(
            piece.loop->indices.subspan(piece.first, piece.last - piece.first));
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr join(Worker &worker, Piece &left, Piece &right,
                        bool injected) noexcept;

// The split rule: a moved piece always splits with a fresh budget of at
// least W; otherwise the budget halves until it is spent.
std::exception_ptr take_up(Worker &worker, Piece &piece, bool moved) noexcept
{
    const std::size_t length = piece.last - piece.first;
    if (length < 2) {
        return run_piece(*worker.shared, piece);
    }
    std::size_t budget = piece.budget;
    // With W = 4, an unmoved piece of 8 with budget 2 splits into halves with budget 1, then
    // quarters with budget 0, which run as four pieces of two. A moved piece shows that some
    // thread had spare time, so it gets at least W again and splits finer.
    if (moved) {
        budget = std::max(piece.loop->workers, budget / 2);
    } else if (budget == 0) {
        return run_piece(*worker.shared, piece);
    } else {
        budget /= 2;
    }
    const std::size_t middle = piece.first + length / 2;
    // Both halves live in this frame. That is sound because join does not return while the right
    // half is still queued or running.
    Piece left(piece.loop, piece.first, middle, budget);
    Piece right(piece.loop, middle, piece.last, budget);
    return join(worker, left, right, false);
}

// Runs a piece that was taken from a queue rather than by its own join.
void execute_queued(Worker &worker, Piece &piece) noexcept
{
    piece.failure = take_up(worker, piece, true);
    Worker &maker = *piece.maker;
    piece.done.store(true, std::memory_order_seq_cst);
    // `piece` may be gone from here on: its maker's join returns once it sees done.
    if (&maker != &worker) {
        wake_maker(*worker.shared, maker);
    }
}

void run_entry(Worker &worker, EntryPair &pair) noexcept
{
    // Passing true marks both halves as moved, so each starts with a budget of at least W instead
    // of the W / 2 stored in the pair.
    std::exception_ptr failure = join(worker, pair.left, pair.right, true);
    // Notify under the lock: the caller may destroy `pair` as soon as it wakes.
    std::lock_guard guard(pair.lock);
    pair.failure = std::move(failure);
    pair.finished = true;
    pair.finished_changed.notify_one();
}

// Own queue newest first, then the oldest piece of another worker, then the
// shared entry queue.
bool run_found_work(Worker &worker) noexcept
{
    if (Piece *piece = pop_own(worker)) {
        worker.search_ends = {};
        execute_queued(worker, *piece);
        return true;
    }
    if (Piece *piece = steal(worker)) {
        worker.search_ends = {};
        execute_queued(worker, *piece);
        return true;
    }
    if (EntryPair *pair = pop_entry(*worker.shared)) {
        worker.search_ends = {};
        run_entry(worker, *pair);
        return true;
    }
    return false;
}

void wait_for(Worker &worker, const std::atomic<bool> &done) noexcept
{
    while (!done.load(std::memory_order_acquire)) {
        if (!run_found_work(worker)) {
            idle(worker, &done);
        }
    }
}

// Left runs here; right waits in the own queue for a thief or for us. The
// pair ends with the left failure if any, else the right one.
std::exception_ptr join(Worker &worker, Piece &left, Piece &right,
                        bool injected) noexcept
{
    try {
        // Queueing comes first so that another worker can start on the right half while the left
        // runs here. If the queue cannot grow, neither half has started and the error stands for
        // both.
        push_own(worker, &right);
    } catch (...) {
        return std::current_exception();
    }
    std::exception_ptr left_failure = take_up(worker, left, injected);
    // A failed left half does not cancel the right one, which still runs to its end; it is then
    // split as if moved.
    const bool right_moved = injected || left_failure != nullptr;
    std::exception_ptr right_failure;
    for (;;) {
        if (right.done.load(std::memory_order_acquire)) {
            right_failure = right.failure;
            break;
        }
        // Everything queued above `right` was taken back by the joins inside
        // `left`, so the newest own piece is `right` unless it was stolen.
        Piece *own = pop_own(worker);
        // Getting `right` back means that no thief has it, so it runs here directly and its done
        // flag is not needed.
        if (own == &right) {
            right_failure = take_up(worker, right, right_moved);
            break;
        }
        // Another piece on top means `right` was stolen and this one belongs to an outer join. It
        // is run as queued work, so that its done flag tells the outer join it has finished.
        if (own != nullptr) {
            execute_queued(worker, *own);
            continue;
        }
        wait_for(worker, right.done);
        right_failure = right.failure;
        break;
    }
    // Preferring the left failure at each level makes the result the failure that lies earliest in
    // list order, whichever thread failed first.
    return left_failure ? left_failure : right_failure;
}

void *worker_main(void *argument)
{
    Worker &worker = *static_cast<Worker *>(argument);
    Shared &shared = *worker.shared;
    current_worker = &worker;
    {
        std::lock_guard guard(shared.sleep_lock);
        ++shared.running;
    }
    shared.running_changed.notify_all();
    for (;;) {
        if (run_found_work(worker)) {
            continue;
        }
        if (!idle(worker, nullptr)) {
            return nullptr;
        }
    }
}

void stop_workers(Shared &shared) noexcept
{
    {
        std::lock_guard guard(shared.sleep_lock);
        shared.stopping = true;
        while (!shared.sleeper_list.empty()) {
            Worker *sleeper = shared.sleeper_list.back();
            unlist(shared, *sleeper);
            rouse(*sleeper);
        }
    }
    for (std::size_t i = 0; i < shared.launched; ++i) {
        pthread_join(shared.workers[i].thread, nullptr);
    }
    shared.launched = 0;
}

std::string platform_error_text(int error)
{
    char buffer[256];
    // This form of strerror_r returns the text's address, which need not be `buffer`, so the
    // returned pointer is the one to use.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

void destroy_shared(Shared *shared)
{
    // Shared was built by placement new in memory from Allocator, so destruction and release are
    // separate steps and plain delete would not match.
    shared->~Shared();
    Allocator<Shared>{}.deallocate(shared, 1);
}

struct Attributes {
    Attributes() { pthread_attr_init(&value); }
    ~Attributes() { pthread_attr_destroy(&value); }
    pthread_attr_t value;
};

}  // namespace

WorkerPool::WorkerPool(std::unique_ptr<Shared, void (*)(Shared *)> shared) noexcept
    : shared_(std::move(shared))
{
}

WorkerPool::~WorkerPool()
{
    // The threads must be gone before the member shared_ is destroyed, which happens right after
    // this body, because they use its locks and queues until they exit.
    stop_workers(*shared_);
}

std::size_t WorkerPool::size() const noexcept
{
    return shared_->workers.size();
}

KeepAwake::KeepAwake(WorkerPool &pool) noexcept : pool_(pool)
{
    pool_.shared().kept_awake.fetch_add(1, std::memory_order_relaxed);
}

KeepAwake::~KeepAwake()
{
    pool_.shared().kept_awake.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t WorkerPool::sleeping() const noexcept
{
    return shared_->sleepers.load();
}

PoolBuild build_worker_pool(PoolOptions options)
{
    const std::size_t count = std::clamp<std::size_t>(options.workers, 1, kMaxWorkers);
    std::size_t stack_size = std::max(options.stack_size, platform_min_stack());

    Shared *raw = Allocator<Shared>{}.allocate(1);
    try {
        new (raw) Shared(std::move(options), count);
    } catch (...) {
        // No owner exists yet at this point, so raw memory is given back by hand; from the
        // unique_ptr below onwards, destroy_shared does it.
        Allocator<Shared>{}.deallocate(raw, 1);
        throw;
    }
    std::unique_ptr<Shared, void (*)(Shared *)> shared(raw, destroy_shared);
    std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool(std::move(shared)));
    if (!pool) {
        fail_allocation(sizeof(WorkerPool));
    }
    Shared &state = pool->shared();

    Attributes attributes;
    if (pthread_attr_setstacksize(&attributes.value, stack_size) != 0) {
        // Refused although above the minimum: round up to whole pages, once.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Guards the rounding against wrap-around. With pages of 4096, a size of 20000 becomes
        // 20480.
        const bool fits = stack_size <= std::numeric_limits<std::size_t>::max() - page;
        stack_size = fits ? (stack_size + page - 1) / page * page : stack_size;
        if (!fits || pthread_attr_setstacksize(&attributes.value, stack_size) != 0) {
            return PoolBuildError{PoolBuildError::Kind::worker_start_failure,
                                  "invalid stack size"};
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Worker &worker = state.workers[i];
        const int error =
            pthread_create(&worker.thread, &attributes.value, worker_main, &worker);
        if (error != 0) {
            // The pool's destructor stops and joins the workers started so far.
            return PoolBuildError{PoolBuildError::Kind::worker_start_failure,
                                  platform_error_text(error)};
        }
        // Counted only after a successful start, since stop_workers joins exactly this many
        // threads from the front of the list.
        ++state.launched;
    }
    std::unique_lock guard(state.sleep_lock);
    // Each worker raises `running` under sleep_lock before entering its loop, so a pool that is
    // handed out has all its threads up.
    state.running_changed.wait(guard, [&] { return state.running == count; });
    guard.unlock();
    return pool;
}

void parallel_for_each(WorkerPool &pool, std::span<const std::uint64_t> indices,
                       IndexStep step, std::size_t wake_length)
{
    parallel_for_pieces(
        pool, indices,
        [&](std::span<const std::uint64_t> piece) {
            for (const std::uint64_t index : piece) {
                step(index);
            }
        },
        wake_length);
}

void parallel_for_pieces(WorkerPool &pool, std::span<const std::uint64_t> indices,
                         PieceStep step, std::size_t wake_length)
{
    Shared &shared = pool.shared();
    if (indices.size() < 2) {
        step(indices);
        return;
    }
    const ForEach loop{indices, step, shared.workers.size(), wake_length};
    const std::size_t length = indices.size();
    if (current_worker != nullptr && current_worker->shared == &shared) {
        // Called from inside a step of this pool: split here like any piece.
        Piece whole(&loop, 0, length, loop.workers);
        if (std::exception_ptr failure = take_up(*current_worker, whole, false)) {
            std::rethrow_exception(failure);
        }
        return;
    }
    // The calling thread's own split of the whole list (never moved, budget W).
    const std::size_t budget = loop.workers / 2;
    EntryPair pair(&loop, length / 2, budget);
    {
        std::lock_guard guard(shared.entry_lock);
        shared.entry.push_back(&pair);
    }
    shared.pending.fetch_add(1, std::memory_order_seq_cst);
    // Waking the workers that the list is worth at once, rather than each
    // by the one before, has them all at work a few wake-ups sooner.
    offer_work(shared,
               std::min(shared.workers.size(),
                        std::max<std::size_t>(
                            1, length / std::max<std::size_t>(wake_length, 1))));
    std::unique_lock guard(pair.lock);
    pair.finished_changed.wait(guard, [&] { return pair.finished; });
    if (pair.failure) {
        std::rethrow_exception(pair.failure);
    }
}

WorkerPool &pool_in_slot(PoolSlot &slot, std::uint64_t num_threads,
                         const PoolBuilder &build)
{
    std::lock_guard guard(slot.lock);
    const pid_t self = getpid();
    if (slot.pool && slot.owner != self) {
        // Forked: the parent's workers do not exist here, and joining them
        // would wait forever. Their pool stays as memory that nothing uses.
        static_cast<void>(slot.pool.release());
    }
    if (slot.pool) {
        return *slot.pool;
    }
    PoolBuild built = build(num_threads);
    if (const auto *error = std::get_if<PoolBuildError>(&built)) {
        fail(unexpected_error_text(error->description()));
    }
    slot.pool = std::move(std::get<std::unique_ptr<WorkerPool>>(built));
    slot.owner = self;
    return *slot.pool;
}

namespace {

// NATIVE_MIN_STACK is read once, when the first worker of the process starts.
std::size_t process_stack_size()
{
    static const std::size_t size = requested_stack_size(process_environment());
    return size;
}

PoolSlot &process_slot()
{
    // Never destroyed: the workers end with the process.
    static PoolSlot *const slot = new PoolSlot;
    return *slot;
}

}  // namespace

WorkerPool *built_process_pool()
{
    PoolSlot &slot = process_slot();
    std::lock_guard guard(slot.lock);
    // A forked child's slot holds its parent's pool, whose workers are gone.
    return slot.owner == getpid() ? slot.pool.get() : nullptr;
}

WorkerPool &process_pool(std::uint64_t num_threads)
{
    return pool_in_slot(process_slot(), num_threads, [](std::uint64_t requested) {
        PoolOptions options;
        options.workers =
            worker_count(requested, process_environment(), processors_available);
        options.stack_size = process_stack_size();
        return build_worker_pool(std::move(options));
    });
}

}  // namespace native
