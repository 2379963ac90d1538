// Failed allocations inside the engine end the call as failures with their
// size, never as std::bad_alloc (which the module boundary cannot raise) and
// never by ending the process. This binary replaces the global allocation
// functions so that a test can make allocations fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "driver.hpp"
#include "failure.hpp"
#include "progress.hpp"
#include "tables.hpp"

namespace {

// Fails the next allocation made on the armed thread.
thread_local bool fail_next_here = false;
// Fails every allocation of at least this many bytes, on any thread.
std::atomic<std::size_t> fail_from_size{0};

// The one-shot flag is tested first and cleared as it fires, so a single allocation fails and
// later ones on that thread, such as those for the failure's own text, go through. The size limit,
// by contrast, stays in force until it is reset.
bool should_fail(std::size_t size) noexcept
{
    if (fail_next_here) {
        fail_next_here = false;
        return true;
    }
    // Zero has to mean "no limit": every size is at least 0, so without that check an unset limit
    // would fail each allocation.
    const std::size_t limit = fail_from_size.load();
    return limit != 0 && size >= limit;
}

void *allocate(std::size_t size, std::size_t alignment) noexcept
{
    if (should_fail(size)) {
        return nullptr;
    }
    void *p = nullptr;
    // posix_memalign rejects alignments that are not a multiple of the pointer size, so smaller
    // ones are raised.
    alignment = std::max(alignment, sizeof(void *));
    // A request for 0 bytes becomes 1, since operator new must return a non-null pointer on
    // success while posix_memalign may give null for size 0.
    return ::posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

}  // namespace

// The array forms need no replacement, because the standard library's defaults forward to these
// functions.
void *operator new(std::size_t size)
{
    if (void *p = allocate(size, alignof(std::max_align_t))) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, alignof(std::max_align_t));
}
void *operator new(std::size_t size, std::align_val_t alignment)
{
    if (void *p = allocate(size, static_cast<std::size_t>(alignment))) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t &) noexcept
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
// posix_memalign memory is released with free whatever its alignment, so the aligned and sized
// forms below do the same.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(p);
}

namespace native {
namespace {

std::string reports;  // guarded by the report lock

// Growing the string goes through the replaced operator new, and an exception leaving this
// noexcept function would end the process. The armed failure must therefore be spent, or its limit
// far above a report's size, by the time a report is written.
void capture_report(const char *bytes, std::size_t size) noexcept
{
    reports.append(bytes, size);
}

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports.clear();
        previous_writer_ = set_report_writer(&capture_report);
    }
    // Disarms first, so that whatever runs after the test can allocate again.
    void TearDown() override
    {
        fail_next_here = false;
        fail_from_size = 0;
        set_report_writer(previous_writer_);
    }

    // The text of the Failure that `action` ends with; fails the test when
    // it ends otherwise.
    static std::string failure_text(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const Failure &failure) {
            return failure.text();
        } catch (const std::bad_alloc &) {
            ADD_FAILURE() << "std::bad_alloc instead of a failure";
            return {};
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

private:
    ReportWriter previous_writer_ = nullptr;
};

// Requires a nonzero size without leading zeros. The digit check also rejects "memory allocation
// of bytes failed", where prefix and suffix share a space and index 21 holds 'b'.
bool is_allocation_failure(const std::string &text)
{
    const std::string_view prefix = "memory allocation of ";
    return text.starts_with(prefix) && text.ends_with(" bytes failed") &&
           text[prefix.size()] >= '1' && text[prefix.size()] <= '9';
}

// Every input is fixed, so what the bar draws does not depend on where the test runs. The write
// seam claims to have taken all bytes and drops them.
ProgressSeams visible_terminal()
{
    ProgressSeams seams;
    seams.clock = [] { return std::chrono::nanoseconds(0); };
    seams.stderr_is_terminal = true;
    seams.terminal_size = [] { return TerminalSize{24, 80}; };
    seams.write = [](std::string_view bytes) { return bytes.size(); };
    seams.environment = [](const char *name) -> std::optional<std::string> {
        if (std::string_view(name) == "TERM") {
            return "xterm";
        }
        return std::nullopt;
    };
    seams.colours = [] { return true; };
    return seams;
}

TEST_F(AllocationFailure, InTheProgressBarIsAFailureWithItsSize)
{
    struct Case {
        const char *operation;
        std::function<void(ProgressBar &)> run;
        // Whether the loop sets the template before arming; false where setting it is the
        // operation under test.
        bool template_set;
    };
    const std::vector<Case> cases = {
        {"set_template", [](ProgressBar &bar) { bar.set_template(kProgressTemplate); },
         false},
        {"first frame of advance", [](ProgressBar &bar) { bar.advance(1); }, true},
        {"finish", [](ProgressBar &bar) { bar.finish("Processing complete"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        reports.clear();
        // Built before arming, or the constructor's allocations could use up the one failure.
        ProgressBar bar(10, visible_terminal());
        if (c.template_set) {
            bar.set_template(kProgressTemplate);
        }
        const std::string text = failure_text([&] {
            // Armed inside the action, after the std::function around it has been made, so that
            // the next allocation belongs to the operation itself.
            fail_next_here = true;
            c.run(bar);
        });
        EXPECT_TRUE(is_allocation_failure(text)) << text;
        EXPECT_NE(reports.find(text), std::string::npos) << "a report names it";
    }
}

TEST_F(AllocationFailure, OnAWorkerEndsTheCallAndThePoolGoesOn)
{
    PoolOptions options;
    options.workers = 4;
    auto built = build_worker_pool(std::move(options));
    // The pool is owned by `built`, which must outlive this reference.
    WorkerPool &pool = *std::get<std::unique_ptr<WorkerPool>>(built);
    // Wide point rows, so that each copy asks for more than any other
    // allocation of the call.
    constexpr std::size_t kColumns = 1 << 16;
    const Matrix connected = testing::table({{0, 1, 1, NAN}, {0, 2, 2, NAN}});
    testing::Rows points(2, std::vector<double>(kColumns, 0.0));
    points[0][0] = points[0][1] = 1;
    points[1][0] = points[1][1] = 2;
    const Matrix points_in_rows = testing::table(points);
    const Matrix row_information = testing::table(
        {{1, 0, 0, 0, 1, 0, 0, 1, 1, 2, 2}, {2, 0, 0, 0, 2, 0, 0, 1, 1, 2, 2}});

    // Set once the tables exist, because each wide row vector itself takes 65536 * 8 = 524288
    // bytes. A size limit is used since the thread-local flag would not reach the workers.
    fail_from_size = kColumns * sizeof(double);
    const std::string text = failure_text([&] {
        (void)merge_rows_on_pool(pool, connected, points_in_rows, row_information, 0.5);
    });
    EXPECT_EQ(text, "memory allocation of " +
                        std::to_string(kColumns * sizeof(double)) + " bytes failed");
    fail_from_size = 0;

    // The same pool and inputs again: each of the two crop rows matches one point, hence two
    // result rows.
    const Matrix result =
        merge_rows_on_pool(pool, connected, points_in_rows, row_information, 0.5);
    EXPECT_EQ(result.rows(), 2U);
}

}  // namespace
}  // namespace native
