#include "failure.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Everything that runs between the failing check and the capture of its
// backtrace lives in this section, so that a short backtrace can leave these
// frames out by address alone: the module's symbols are hidden, dladdr sees
// no names for them.
#define NATIVE_FAILURE_MACHINERY \
    __attribute__((noinline, section("native_failure_text")))

extern "C" {
extern const char __start_native_failure_text[] __attribute__((visibility("hidden")));
extern const char __stop_native_failure_text[] __attribute__((visibility("hidden")));
}

namespace native {

namespace {

constexpr std::string_view kThreadName = "<unnamed>";
constexpr std::string_view kBacktraceHint =
    "note: set the environment variable `NATIVE_BACKTRACE=1` to display a backtrace\n";
constexpr std::string_view kShortBacktraceNote =
    "note: some details are omitted; set `NATIVE_BACKTRACE=full` for a verbose "
    "backtrace.\n";
constexpr std::string_view kCleanupFailureText =
    "failure during the clean-up of another failure";
constexpr std::string_view kCleanupAbortLine =
    "thread caused non-unwinding panic. aborting.\n";
constexpr std::string_view kNestedAbortLine =
    "thread panicked while processing panic. aborting.\n";

// The header and failure text go out in one write(2) when they fit in this.
constexpr std::size_t kOneWriteLimit = 512;
// A short backtrace looks at this many frames, counted from the capture.
constexpr int kShortFrameLimit = 101;
constexpr int kFullFrameLimit = 512;

void write_to_stderr(const char *bytes, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::atomic<ReportWriter> report_writer{&write_to_stderr};

// Held for the whole of a report, so that the reports of two threads never
// interleave; taken by no other code.
std::mutex report_lock;
// Guarded by report_lock.
bool reported_before = false;

// Set while this thread holds report_lock for a report.
thread_local bool writing_report = false;

void emit(ReportWriter writer, std::string_view bytes) noexcept
{
    if (!bytes.empty()) {
        writer(bytes.data(), bytes.size());
    }
}

// Decimal or hexadecimal digits of `value` in a small stack buffer.
struct Digits {
    char buffer[24];
    std::size_t size;

    Digits(std::uintmax_t value, int base) noexcept
    {
        size = static_cast<std::size_t>(
            std::to_chars(buffer, buffer + sizeof buffer, value, base).ptr - buffer);
    }
    std::string_view view() const noexcept { return {buffer, size}; }
};

BacktraceStyle process_backtrace_style() noexcept
{
    static const BacktraceStyle style = [] {
        const char *value = std::getenv("NATIVE_BACKTRACE");
        return backtrace_style(
            value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
    }();
    return style;
}

NATIVE_FAILURE_MACHINERY void write_header(ReportWriter writer, std::string_view text,
                                           const std::source_location &where) noexcept
{
    const Digits tid(static_cast<std::uintmax_t>(::gettid()), 10);
    const Digits line(where.line(), 10);
    const Digits column(where.column(), 10);
    const std::string_view pieces[] = {
        "\nthread '",
        kThreadName,
        "' (",
        tid.view(),
        ") panicked at ",
        where.file_name(),
        ":",
        line.view(),
        ":",
        column.view(),
        ":\n",
        text,
        "\n",
    };
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    if (total <= kOneWriteLimit) {
        char buffer[kOneWriteLimit];
        char *end = buffer;
        for (const std::string_view piece : pieces) {
            std::memcpy(end, piece.data(), piece.size());
            end += piece.size();
        }
        writer(buffer, total);
        return;
    }
    for (const std::string_view piece : pieces) {
        emit(writer, piece);
    }
}

bool in_failure_machinery(std::uintptr_t pc) noexcept
{
    return pc >= reinterpret_cast<std::uintptr_t>(__start_native_failure_text) &&
           pc < reinterpret_cast<std::uintptr_t>(__stop_native_failure_text);
}

void write_frame(ReportWriter writer, BacktraceStyle style, int index,
                 std::uintptr_t pc, const Dl_info *info, char *&demangled,
                 std::size_t &demangled_size) noexcept
{
    char prefix[48];
    int length = 0;
    if (style == BacktraceStyle::full) {
        length = std::snprintf(prefix, sizeof prefix, "%4d: %#018jx - ", index,
                               static_cast<std::uintmax_t>(pc));
    } else {
        length = std::snprintf(prefix, sizeof prefix, "%4d: ", index);
    }
    emit(writer, std::string_view(prefix, static_cast<std::size_t>(length)));

    if (info != nullptr && info->dli_sname != nullptr && info->dli_saddr != nullptr) {
        const char *name = info->dli_sname;
        int status = 0;
        char *out = abi::__cxa_demangle(name, demangled, &demangled_size, &status);
        if (status == 0 && out != nullptr) {
            demangled = out;
            name = out;
        }
        emit(writer, name);
        if (style == BacktraceStyle::full) {
            emit(writer, "+0x");
            emit(writer,
                 Digits(pc - reinterpret_cast<std::uintptr_t>(info->dli_saddr), 16)
                     .view());
        }
    } else if (info != nullptr && info->dli_fname != nullptr &&
               info->dli_fname[0] != '\0') {
        emit(writer, info->dli_fname);
        emit(writer, "+0x");
        emit(writer,
             Digits(pc - reinterpret_cast<std::uintptr_t>(info->dli_fbase), 16).view());
    } else {
        emit(writer, "<unknown>");
        if (style != BacktraceStyle::full) {
            emit(writer, " 0x");
            emit(writer, Digits(pc, 16).view());
        }
    }
    emit(writer, "\n");
}

// A short backtrace shows the frames of this module's own code outside the
// failure machinery; frames of other objects (the C library, the C++
// runtime, the interpreter) are hidden too. Hidden runs before the first and
// after the last shown frame are not mentioned.
NATIVE_FAILURE_MACHINERY void write_backtrace(ReportWriter writer,
                                              BacktraceStyle style) noexcept
{
    void *frames[kFullFrameLimit];
    const int count = ::backtrace(
        frames, style == BacktraceStyle::full ? kFullFrameLimit : kShortFrameLimit);

    Dl_info own{};
    const bool own_known =
        ::dladdr(reinterpret_cast<const void *>(&in_failure_machinery), &own) != 0;

    emit(writer, "stack backtrace:\n");
    char *demangled = nullptr;
    std::size_t demangled_size = 0;
    int shown = 0;
    int omitted = 0;
    for (int i = 0; i < count; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        // A return address points after its call, past the end of the caller
        // when it called a function that does not return: look one byte back.
        Dl_info info{};
        const bool found = ::dladdr(reinterpret_cast<const void *>(pc - 1), &info) != 0;
        if (style == BacktraceStyle::brief) {
            const bool own_code = found && own_known &&
                                  info.dli_fbase == own.dli_fbase &&
                                  !in_failure_machinery(pc - 1);
            if (!own_code) {
                ++omitted;
                continue;
            }
            if (omitted > 0 && shown > 0) {
                char line[64];
                const int length = std::snprintf(line, sizeof line,
                                                 "      [... omitted %d frame%s ...]\n",
                                                 omitted, omitted == 1 ? "" : "s");
                emit(writer, std::string_view(line, static_cast<std::size_t>(length)));
            }
            omitted = 0;
        }
        write_frame(writer, style, shown, pc, found ? &info : nullptr, demangled,
                    demangled_size);
        ++shown;
    }
    std::free(demangled);
    if (style == BacktraceStyle::brief) {
        emit(writer, kShortBacktraceNote);
    }
}

// Called with report_lock held by this thread.
[[noreturn]] NATIVE_FAILURE_MACHINERY void abort_after_cleanup_failure(
    ReportWriter writer)
{
    write_header(writer, kCleanupFailureText, std::source_location::current());
    emit(writer, kCleanupAbortLine);
    std::abort();
}

NATIVE_FAILURE_MACHINERY void start_failure(std::string_view text,
                                            const std::source_location &where) noexcept
{
    if (writing_report) {
        // The writer failed us: report straight to fd 2, and take no lock,
        // since this thread holds it.
        write_header(&write_to_stderr, text, where);
        emit(&write_to_stderr, kNestedAbortLine);
        std::abort();
    }
    const bool during_cleanup = std::uncaught_exceptions() > 0;
    std::lock_guard lock(report_lock);
    writing_report = true;
    const ReportWriter writer = report_writer.load();
    write_header(writer, text, where);
    const BacktraceStyle style =
        during_cleanup ? BacktraceStyle::full : process_backtrace_style();
    if (style != BacktraceStyle::off) {
        write_backtrace(writer, style);
    } else if (!reported_before) {
        emit(writer, kBacktraceHint);
    }
    reported_before = true;
    if (during_cleanup) {
        abort_after_cleanup_failure(writer);
    }
    writing_report = false;
}

}  // namespace

std::string unexpected_error_text(std::string_view description)
{
    std::string text = "an error result turned up where none was expected: ";
    text += description;
    return text;
}

NATIVE_FAILURE_MACHINERY void fail(std::string text, std::source_location where)
{
    start_failure(text, where);
    throw Failure(std::move(text));
}

NATIVE_FAILURE_MACHINERY void fail_allocation(std::size_t bytes,
                                              std::source_location where)
{
    // Format on the stack: the heap is what just ran out.
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer,
                                     "memory allocation of %zu bytes failed", bytes);
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    start_failure(text, where);
    throw Failure(std::string(text));
}

BacktraceStyle backtrace_style(std::optional<std::string_view> value) noexcept
{
    if (!value.has_value() || *value == "0") {
        return BacktraceStyle::off;
    }
    if (*value == "full") {
        return BacktraceStyle::full;
    }
    return BacktraceStyle::brief;
}

ReportWriter set_report_writer(ReportWriter writer) noexcept
{
    return report_writer.exchange(writer == nullptr ? &write_to_stderr : writer);
}

}  // namespace native
