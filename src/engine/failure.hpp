// Failures: the one way the module's own code ends a call from inside.
//
// A failure is a text. `fail` writes the failure report on standard error
// where the failure starts, then throws `Failure`; the worker pool carries it
// across threads as an exception_ptr and the module boundary raises it as
// FailureException. There are no error codes inside the engine.
//
// A failure that starts while its thread is unwinding from another exception
// (a destructor's guard) cannot be carried anywhere: the process aborts after
// its report. So does a failure that starts while its thread writes a report.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace native {

class Failure final : public std::exception {
public:
    explicit Failure(std::string text) noexcept : text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

// The fixed failure texts.
inline constexpr std::string_view kMissingValueText =
    "expected a value, but found none";
inline constexpr std::string_view kIndexOutOfBoundsText = "array index out of bounds";
inline constexpr std::string_view kDefaultFailureText =
    "the module's native code failed";

// "<fixed sentence>: <description>", for an error result where none was expected.
std::string unexpected_error_text(std::string_view description);

// Writes the failure report for `text` at `where`, then throws Failure(text).
[[noreturn]] void fail(std::string text,
                       std::source_location where = std::source_location::current());

// A failed allocation of `bytes`: fail with "memory allocation of {} bytes
// failed". The report itself needs no heap memory.
[[noreturn]] void fail_allocation(
    std::size_t bytes, std::source_location where = std::source_location::current());

// How much backtrace a failure report carries.
enum class BacktraceStyle {
    off,    // none; the hint line after the first report of the process
    brief,  // the frames of the failing code, then a note
    full,   // every frame, with its address
};

// The style that a value of NATIVE_BACKTRACE asks for (nullopt: unset). The
// reports use the value the variable had at the first report of the process.
BacktraceStyle backtrace_style(std::optional<std::string_view> value) noexcept;

// Receives the bytes of every write(2) a failure report makes, under the
// report lock. The default writes all of them to fd 2.
using ReportWriter = void (*)(const char *bytes, std::size_t size) noexcept;

// Installs `writer` (nullptr: the default) and returns the one it replaces.
ReportWriter set_report_writer(ReportWriter writer) noexcept;

}  // namespace native
