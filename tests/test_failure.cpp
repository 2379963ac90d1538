/*
 * Checks what a failure leaves behind: the exception a caller catches, the bytes of the report,
 * and the backtrace that may follow it. The in-process tests install record_write as the report
 * writer and compare the recorded writes with expected_header. Cases that abort run as death
 * tests. The backtrace style is fixed by a process's first report, so run_child starts this same
 * binary again for each value and selects a DISABLED_ test by filter. Parent and child share
 * child_site, so the parent can predict the child's headers once thread ids are masked.
 */
#include "failure.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; run_child copies the child's environment from it.
extern char **environ;

// Outside any anonymous namespace, and the binary exports its symbols, so
// that backtraces can name these frames.
const std::source_location child_site = std::source_location::current();

// Kept out of line so that it has a frame of its own. The tests match its printed name and
// parameter list, so a change to either must be made there too.
[[noreturn, gnu::noinline]] void fail_from_test_code(const char *text)
{
    native::fail(text, child_site);
}

// C linkage leaves the symbol unmangled, which is why the backtrace shows it without a parameter
// list. The exception leaves through qsort's own frames.
extern "C" [[gnu::noinline]] int compare_and_fail(const void *, const void *)
{
    fail_from_test_code("from a comparator");
}

[[gnu::noinline]] void sort_and_fail()
{
    // Two elements, because sorting fewer would not need a comparison and the comparator might not
    // run.
    int values[] = {2, 1};
    std::qsort(values, 2, sizeof values[0], &compare_and_fail);
}

namespace native {
namespace {

using namespace std::string_literals;

// The one location passed to fail by the in-process tests, so that the expected line and column
// come from the same object as the reported ones.
const std::source_location site = std::source_location::current();

// qemu-user adds this line when the program it runs dies of a signal.
#define EMULATOR_SIGNAL_LINE "(qemu: uncaught target signal [^\n]+\n)?"

// The report of `text` at `where` up to the text's line end, as the thread
// with id `tid` writes it.
std::string expected_header(const std::string &text, const std::source_location &where,
                            pid_t tid = ::gettid())
{
    // The path is spelled out, so this fits locations in this file only. The default thread id is
    // taken at the call, on the calling thread; a report made by another thread needs its id
    // passed in.
    return "\nthread '<unnamed>' (" + std::to_string(tid) +
           ") panicked at tests/test_failure.cpp:" + std::to_string(where.line()) +
           ":" + std::to_string(where.column()) + ":\n" + text + "\n";
}

// ---- the report writer seam ----------------------------------------------

struct Write {
    // The thread that made the write, which lets a test tell whose report it belongs to.
    pid_t tid;
    std::string bytes;
};

std::mutex writes_lock;
std::vector<Write> writes;  // guarded by writes_lock

// Keeps one entry per call, so tests can see how a report was divided into writes and not just its
// bytes.
void record_write(const char *bytes, std::size_t size) noexcept
{
    {
        // The inner scope releases the lock before the yield; otherwise another thread could not
        // record a write at that moment.
        std::lock_guard lock(writes_lock);
        writes.push_back({::gettid(), std::string(bytes, size)});
    }
    // Invites another thread's report in between, were the report lock missing.
    std::this_thread::yield();
}

class RecordedReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard lock(writes_lock);
        writes.clear();
        previous_ = set_report_writer(&record_write);
    }
    void TearDown() override { set_report_writer(previous_); }

    // Lets one test check several failures, each starting from an empty record.
    static void forget_writes()
    {
        std::lock_guard lock(writes_lock);
        writes.clear();
    }
    // Returns a copy made under the lock, so the caller can inspect it without holding the lock.
    static std::vector<Write> taken()
    {
        std::lock_guard lock(writes_lock);
        return writes;
    }
    // Restores a report that took several writes. The order is that of recording, so the result
    // reads as one report when a single thread has failed.
    static std::string joined()
    {
        std::string all;
        for (const Write &write : taken()) {
            all += write.bytes;
        }
        return all;
    }

private:
    ReportWriter previous_ = nullptr;
};

// Returns the text of the Failure. If nothing is thrown, the test is marked as failed and an empty
// string comes back; exceptions of other types pass through to the caller.
std::string caught_text(const std::function<void()> &failing)
{
    try {
        failing();
    } catch (const Failure &failure) {
        return failure.text();
    }
    ADD_FAILURE() << "no Failure thrown";
    return {};
}

// ---- header, failure text and the one-write rule ---------------------------

TEST_F(RecordedReports, HeaderAndTextByTemplate)
{
    // The s suffix on the last text keeps its full length; as a plain literal it would end at the
    // NUL.
    const std::string texts[] = {
        "expected a value, but found none",
        "",
        "two\nlines",
        "nul \0 inside, and \xff\xfe not UTF-8"s,
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        forget_writes();
        EXPECT_EQ(caught_text([&] { fail(text, site); }), text);
        const std::vector<Write> made = taken();
        ASSERT_FALSE(made.empty());
        // Just the first write is compared, since a hint or backtrace may follow in later ones.
        EXPECT_EQ(made[0].bytes, expected_header(text, site));
    }
}

TEST_F(RecordedReports, FirstPartInOneWriteUpTo512Bytes)
{
    // The header's length without text varies with the digits of the thread id, so it is measured.
    // If it were 80 bytes, the 512-byte case would use 432 x's. It must not exceed a listed total,
    // or the subtraction below would wrap around.
    const std::size_t frame = expected_header("", site).size();
    const struct {
        std::size_t total;
        bool one_write;
    } cases[] = {{frame, true}, {511, true}, {512, true}, {513, false}, {4096, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        forget_writes();
        const std::string text(c.total - frame, 'x');
        const std::string expected = expected_header(text, site);
        ASSERT_EQ(expected.size(), c.total);
        caught_text([&] { fail(text, site); });
        const std::vector<Write> made = taken();
        ASSERT_FALSE(made.empty());
        // Up to 512 bytes the first write holds exactly the header and text. At 513 it must not,
        // and then the joined writes show that no byte was lost.
        EXPECT_EQ(made[0].bytes.size() == expected.size(), c.one_write);
        EXPECT_EQ(joined().substr(0, expected.size()), expected);
    }
}

TEST_F(RecordedReports, AllocationFailureIsAFailure)
{
    // The two extremes check that the size is printed as an unsigned decimal number.
    const std::size_t sizes[] = {0, 12345, SIZE_MAX};
    for (const std::size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        forget_writes();
        const std::string text =
            "memory allocation of " + std::to_string(bytes) + " bytes failed";
        EXPECT_EQ(caught_text([&] { fail_allocation(bytes, site); }), text);
        EXPECT_EQ(taken().at(0).bytes, expected_header(text, site));
    }
}

TEST_F(RecordedReports, ReportsOfThreadsNeverInterleave)
{
    constexpr int kThreads = 4;
    constexpr int kFailuresEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Longer than one write can hold, so every report takes several.
            const std::string text(700, static_cast<char>('a' + t));
            for (int i = 0; i < kFailuresEach; ++i) {
                EXPECT_EQ(caught_text([&] { fail(text, site); }), text);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Walks the writes in recorded order. One that begins with the header's opening starts a
    // report and names its owner; the writes after it must come from the same thread. The owner
    // starts as 0, which is no thread's id, so a continuation without a header fails. In all, 4 *
    // 25 = 100 reports are expected.
    int reports = 0;
    pid_t owner = 0;
    for (const Write &write : taken()) {
        if (write.bytes.starts_with("\nthread '")) {
            owner = write.tid;
            ++reports;
        } else {
            ASSERT_EQ(write.tid, owner)
                << "a write of another thread's report in between";
        }
    }
    EXPECT_EQ(reports, kThreads * kFailuresEach);
}

// ---- carrying failures ------------------------------------------------------

TEST_F(RecordedReports, TextCrossesThreadsUnchanged)
{
    const std::string text = "row 7: \xce\xbb \0 \xff end"s;
    std::exception_ptr carried;
    std::thread worker([&] {
        try {
            // Caught on the worker itself, because an exception that leaves a thread's function
            // ends the process. The exception_ptr keeps the object alive after the thread is gone.
            fail(text, site);
        } catch (...) {
            carried = std::current_exception();
        }
    });
    // The join must come before `carried` is read; it is what orders the worker's assignment
    // before that read.
    worker.join();
    ASSERT_TRUE(carried);
    EXPECT_EQ(caught_text([&] { std::rethrow_exception(carried); }), text);
}

TEST(Failure, UnexpectedErrorTextEndsWithTheDescription)
{
    const std::string text =
        unexpected_error_text("PoolBuildError { kind: AlreadyBuilt }");
    EXPECT_TRUE(text.ends_with(": PoolBuildError { kind: AlreadyBuilt }")) << text;
    // Something must come before the colon, but its wording is left open.
    EXPECT_GT(text.size(),
              std::string_view(": PoolBuildError { kind: AlreadyBuilt }").size());
}

TEST(BacktraceStyle, ValuesOfTheVariable)
{
    const struct {
        std::optional<std::string_view> value;
        BacktraceStyle style;
    } cases[] = {
        {std::nullopt, BacktraceStyle::off}, {"0", BacktraceStyle::off},
        {"full", BacktraceStyle::full},      {"1", BacktraceStyle::brief},
        {"", BacktraceStyle::brief},         {"00", BacktraceStyle::brief},
        {" 0", BacktraceStyle::brief},       {"FULL", BacktraceStyle::brief},
        {"full ", BacktraceStyle::brief},    {"short", BacktraceStyle::brief},
    };
    // The match is exact, with no trimming and no folding of case: "full " and "FULL" give the
    // brief style, and " 0" does not switch backtraces off.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(backtrace_style(c.value), c.style);
    }
}

// ---- the abort cases --------------------------------------------------------

struct FailingGuard {
    // Destructors are implicitly noexcept, so a failure raised here could not leave as an
    // exception even without another one in flight.
    ~FailingGuard() { fail("uncaught panic at ffi boundary", site); }
};

void unwind_through_failing_guard()
{
    // Must be constructed before the throw, so that unwinding destroys it while the first
    // exception is still active.
    FailingGuard guard;
    throw std::runtime_error("the failure being cleaned up");
}

TEST(FailureDeathTest, FailureDuringCleanupAborts)
{
    // The pattern covers the whole of stderr. The runtime_error leaves no report, as it did not
    // come from fail; the guard's report with its backtrace comes first, then the engine's own
    // about the clean-up, then the abort message.
    EXPECT_EXIT(
        unwind_through_failing_guard(), ::testing::KilledBySignal(SIGABRT),
        "^\nthread '<unnamed>' \\([0-9]+\\) panicked at tests/test_failure.cpp:[0-9]+:"
        "[0-9]+:\nuncaught panic at ffi boundary\n"
        "stack backtrace:\n( *[0-9]+: 0x[0-9a-f]{16} - [^\n]+\n)+"
        "\nthread '<unnamed>' \\([0-9]+\\) panicked at src/engine/failure.cpp:[0-9]+:"
        "[0-9]+:\nfailure during the clean-up of another failure\n"
        "thread caused non-unwinding panic. aborting.\n" EMULATOR_SIGNAL_LINE "$");
}

// Fails while the report of another failure is being written, which is the nested case the next
// test needs.
void fail_while_writing(const char *, std::size_t) noexcept
{
    fail("the report writer failed", site);
}

TEST(FailureDeathTest, FailureWhileWritingAReportAborts)
{
    // The writer is replaced inside the death test's child process, so the parent keeps its own
    // and nothing has to be restored. The text "first" is absent from the expected output, because
    // it had been handed to the writer that failed.
    EXPECT_EXIT(
        {
            set_report_writer(&fail_while_writing);
            fail("first", site);
        },
        ::testing::KilledBySignal(SIGABRT),
        "^\nthread '<unnamed>' \\([0-9]+\\) panicked at tests/test_failure.cpp:[0-9]+:"
        "[0-9]+:\nthe report writer failed\n"
        "thread panicked while processing panic. aborting.\n" EMULATOR_SIGNAL_LINE "$");
}

// ---- NATIVE_BACKTRACE, read once per process: a fresh process per case ----

// These run only in the child processes that the tests below start.
TEST(DISABLED_FailureChild, TwoReports)
{
    for (const char *text : {"first", "second"}) {
        caught_text([&] { fail_from_test_code(text); });
        // Too late: the style is fixed by the first report.
        const char *now = std::getenv("NATIVE_BACKTRACE");
        // Switches to the opposite setting: full if backtraces were off, unset if they were on. A
        // second look at the variable would thus visibly change the second report.
        if (now == nullptr || std::string_view(now) == "0") {
            setenv("NATIVE_BACKTRACE", "full", 1);
        } else {
            unsetenv("NATIVE_BACKTRACE");
        }
    }
}

TEST(DISABLED_FailureChild, FromInsideQsort)
{
    // Puts C library frames between two frames of this file, which gives the brief backtrace
    // something to omit in the middle.
    caught_text(&sort_and_fail);
}

struct ChildRun {
    std::string stderr_bytes;
    // The raw waitpid status, to be read with WIFEXITED and WEXITSTATUS. If the child was not
    // started it stays -1, which on Linux does not count as a normal exit.
    int status = -1;
};

// Pointers to the strings, then a null one: an argv or envp for posix_spawn.
std::vector<char *> null_terminated(std::vector<std::string> &strings)
{
    // The pointers lead into the strings themselves, so the vector passed in must stay alive and
    // unchanged until the spawn. Adding a string afterwards could move them all.
    std::vector<char *> pointers;
    for (std::string &text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs one DISABLED_FailureChild test in a new process and collects its stderr and exit status. A
// null native_backtrace leaves the variable unset, which differs from setting it to an empty
// value.
ChildRun run_child(const std::string &test, const char *native_backtrace)
{
    std::vector<std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // Drops an inherited value, so the setting this binary was started with cannot reach the
        // child. The '=' in the prefix keeps variables whose names merely begin the same way.
        if (!std::string_view(*entry).starts_with("NATIVE_BACKTRACE=")) {
            variables.emplace_back(*entry);
        }
    }
    if (native_backtrace != nullptr) {
        variables.push_back(std::string("NATIVE_BACKTRACE=") + native_backtrace);
    }
    std::vector<char *> envp = null_terminated(variables);

    // Under an emulator without binfmt_misc the binary cannot be exec'd
    // directly: NATIVE_TEST_EMULATOR names the command words to run it with.
    std::vector<std::string> words;
    if (const char *emulator = std::getenv("NATIVE_TEST_EMULATOR")) {
        // Splits at white space without any quoting, so a single word cannot contain a space.
        std::istringstream split(emulator);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    // Resolves the link to the path of this running binary, which also contains the child tests.
    words.push_back(std::filesystem::read_symlink("/proc/self/exe"));
    words.push_back("--gtest_filter=DISABLED_FailureChild." + test);
    // Without this flag gtest skips DISABLED_ tests, and the child would exit with 0 and no
    // report.
    words.push_back("--gtest_also_run_disabled_tests");
    std::vector<char *> argv = null_terminated(words);

    int pipe_fds[2];
    // Close-on-exec removes both original descriptors from the child. The copy that dup2 places on
    // stderr does not inherit the flag and stays open.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // gtest prints its progress to stdout; discarding that leaves the reports on stderr to be
    // compared byte for byte.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The p variant searches PATH, so the emulator may be given as a bare command name.
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(spawned, 0);

    ChildRun run;
    char buffer[4096];
    ssize_t got = 0;
    // The parent's write end has to be closed by now, or read would not see the end of the stream.
    // Draining the pipe before waitpid keeps a child with much output from blocking on a full pipe
    // while the parent waits for it.
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        run.stderr_bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    // After a failed spawn pid is no child of ours, and waitpid with 0 would wait for any child in
    // the process group.
    if (spawned == 0) {
        ::waitpid(pid, &run.status, 0);
    }
    return run;
}

// The parent cannot know the child's thread id, so "' (1234) panicked" becomes "' (TID) panicked"
// on both sides of a comparison.
std::string without_thread_ids(const std::string &report)
{
    static const std::regex tid("' \\([0-9]+\\) panicked");
    return std::regex_replace(report, tid, "' (TID) panicked");
}

// Line ends are dropped and a final one adds no entry: "a\nb\n" gives "a" and "b". Blank lines
// stay as empty strings.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::string hint =
    "note: set the environment variable `NATIVE_BACKTRACE=1` to display a backtrace\n";
const std::string note =
    "note: some details are omitted; set `NATIVE_BACKTRACE=full` for a verbose "
    "backtrace.\n";

std::string child_header(const char *text)
{
    // The id that expected_header inserts is the parent's own; masking it makes the header fit the
    // child's masked output.
    return without_thread_ids(expected_header(text, child_site));
}

TEST(NativeBacktrace, UnsetOrZeroGivesTheHintAfterTheFirstReportOnly)
{
    // The cast gives both list elements one type; a bare nullptr next to a literal would not
    // deduce.
    for (const char *value : {static_cast<const char *>(nullptr), "0"}) {
        SCOPED_TRACE(value == nullptr ? "<unset>" : value);
        const ChildRun run = run_child("TwoReports", value);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        // Full equality also shows that the second report has no backtrace, although the child set
        // the variable to full after the first.
        EXPECT_EQ(without_thread_ids(run.stderr_bytes),
                  child_header("first") + hint + child_header("second"));
    }
}

// The lines of the backtrace that follows `header` in `report`, up to the
// next report or the end.
std::vector<std::string> backtrace_after(const std::string &report,
                                         const std::string &header)
{
    const std::size_t start = report.find(header);
    if (start == std::string::npos) {
        ADD_FAILURE() << "no report " << header << " in:\n" << report;
        return {};
    }
    const std::size_t from = start + header.size();
    // The newline before "thread '" belongs to the next report's header, so the cut is made in
    // front of it. When there is no next report, npos as the length takes the rest.
    const std::size_t next = report.find("\nthread '", from);
    return lines_of(
        report.substr(from, next == std::string::npos ? next : next - from));
}

TEST(NativeBacktrace, OtherValuesGiveAShortBacktrace)
{
    for (const char *value : {"1", "", "short"}) {
        SCOPED_TRACE(value);
        const ChildRun run = run_child("TwoReports", value);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        const std::string report = without_thread_ids(run.stderr_bytes);
        EXPECT_TRUE(report.starts_with(child_header("first"))) << report;
        EXPECT_EQ(report.find(hint), std::string::npos);
        for (const char *text : {"first", "second"}) {
            const std::vector<std::string> lines =
                backtrace_after(report, child_header(text));
            // Title, at least one frame and the closing note; the indexing below relies on this.
            ASSERT_GE(lines.size(), 3u) << report;
            EXPECT_EQ(lines.front(), "stack backtrace:");
            // The failure machinery's own frames are left out.
            EXPECT_EQ(lines[1], "   0: fail_from_test_code(char const*)");
            EXPECT_EQ(lines.back() + "\n", note);
            // The 2 stands for the title and the note, which leaves at most 101 lines between
            // them.
            EXPECT_LE(lines.size(), 101u + 2u);
            // Frame numbers are right-aligned, as in "   9: " and "  10: "; the third form marks a
            // run of omitted frames.
            static const std::regex frame(
                " {3}[0-9]: .+| {2}[0-9]{2}: .+|      \\[\\.\\.\\. omitted [0-9]+ "
                "frames? \\.\\.\\.\\]");
            for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
                EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
            }
        }
    }
}

TEST(NativeBacktrace, HiddenRunsBetweenShownFramesAreCounted)
{
    const ChildRun run = run_child("FromInsideQsort", "1");
    const std::vector<std::string> lines = backtrace_after(
        without_thread_ids(run.stderr_bytes), child_header("from a comparator"));
    ASSERT_GE(lines.size(), 5u) << run.stderr_bytes;
    EXPECT_EQ(lines[1], "   0: fail_from_test_code(char const*)");
    EXPECT_EQ(lines[2], "   1: compare_and_fail");
    // How many frames qsort adds depends on the C library, so any count is accepted.
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex("      \\[\\.\\.\\. omitted [0-9]+ frames? \\.\\.\\.\\]")))
        << lines[3];
    // Numbering continues over shown frames: 2 follows 1 although frames were omitted in between.
    EXPECT_EQ(lines[4], "   2: sort_and_fail()");
}

TEST(NativeBacktrace, FullGivesEveryFrameWithItsAddress)
{
    const ChildRun run = run_child("TwoReports", "full");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    const std::string report = without_thread_ids(run.stderr_bytes);
    EXPECT_EQ(report.find(hint), std::string::npos);
    EXPECT_EQ(report.find("note:"), std::string::npos);
    // The child unsets the variable after its first report, yet the second must be just as full.
    for (const char *text : {"first", "second"}) {
        const std::vector<std::string> lines =
            backtrace_after(report, child_header(text));
        ASSERT_GE(lines.size(), 3u) << report;
        EXPECT_EQ(lines.front(), "stack backtrace:");
        static const std::regex frame(" *[0-9]+: 0x[0-9a-f]{16} - .+");
        bool test_code_seen = false;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
            EXPECT_TRUE(lines[i].starts_with(std::string(i <= 10 ? 3 : 2, ' ') +
                                             std::to_string(i - 1) + ": "))
                << lines[i];
            // Gathers over all lines, because the position of this frame depends on how many
            // machinery frames precede it.
            test_code_seen |= lines[i].find(" - fail_from_test_code(char const*)+0x") !=
                              std::string::npos;
        }
        EXPECT_TRUE(test_code_seen) << report;
        // The machinery's frames come first, in full.
        EXPECT_EQ(lines[1].find("fail_from_test_code"), std::string::npos) << lines[1];
    }
}

}  // namespace
}  // namespace native
