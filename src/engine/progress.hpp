// The progress bar on standard error.
//
// The bar draws itself in place with ECMA-48 control sequences and never
// writes a line feed. Everything that touches the outside world (clock,
// terminal size, output, environment, colour decision) comes in through
// `ProgressSeams`, so tests drive time and the terminal by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "memory.hpp"

namespace native {

inline constexpr std::string_view kProgressTemplate =
    "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta})";

// Window size in character cells; 0 in either field means "unknown".
struct TerminalSize {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
};

struct ProgressSeams {
    // A monotonic instant; only differences are used.
    std::function<std::chrono::nanoseconds()> clock;
    bool stderr_is_terminal = false;
    // Read for every frame.
    std::function<TerminalSize()> terminal_size;
    // Writes a prefix of the bytes and returns its length; less than all
    // means the write failed and the whole frame is kept for the next one.
    std::function<std::size_t(std::string_view)> write;
    Environment environment;
    // Asked the first time a styled part is rendered.
    std::function<bool()> colours;
};

// The real seams: the monotonic clock, fd 2 through isatty, TIOCGWINSZ and
// write(2), getenv, and the process-wide colour decision.
ProgressSeams standard_error_seams();

// Whether a bar is drawn at all: standard error a terminal, NO_COLOR not set
// to valid UTF-8, TERM set to valid UTF-8 other than "dumb".
bool progress_visible(bool stderr_is_terminal, const Environment &environment);

// Colours on unless CLICOLOR is "0" (or standard error fails the visibility
// tests), and always on when CLICOLOR_FORCE is valid UTF-8 other than "0".
bool colour_decision(bool stderr_is_terminal, const Environment &environment);

// The decision above for this process's standard error, made once.
bool process_colours();

// A parsed template: literals and `{key:width.style/alternate}` placeholders.
struct TemplatePart {
    bool is_key = false;
    std::string text;  // the literal, or the key
    std::optional<std::uint16_t> width;
    std::string style;
    std::string alternate_style;

    bool operator==(const TemplatePart &) const = default;
};

Vec<TemplatePart> parse_template(std::string_view progress_template);

// A span of time as whole seconds and nanoseconds, wide enough for any eta.
struct Span {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// "3s", "2m", "5h"...: the compact form of an estimated remaining time.
std::string compact_duration(Span span);

// "01:02:03", or "1d 00:00:00" from one day on.
std::string elapsed_precise(std::uint64_t seconds);

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t length);
    ProgressBar(std::uint64_t length, ProgressSeams seams);
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    // Writes nothing, finished or not; bytes of a failed write are dropped.
    ~ProgressBar();

    void set_template(std::string_view progress_template);
    // Safe from many threads; called under the result list's lock, which is
    // taken before the bar's own lock and never after it.
    void advance(std::uint64_t count);
    void finish(std::string_view message);

    // False when the bar never draws, so that its advances only count.
    bool visible() const noexcept { return visible_; }

private:
    using Instant = std::chrono::nanoseconds;

    bool tick_allowed(Instant now) noexcept;
    bool redraw_allowed(Instant now) noexcept;
    void record_rate(std::uint64_t position, Instant now) noexcept;
    Span remaining(std::uint64_t position, Instant now) const noexcept;
    void draw(Instant now, bool forced);
    void render_line(Instant now);
    void write_frame();

    const std::uint64_t length_;
    ProgressSeams seams_;
    const Instant created_;
    const bool visible_;

    std::atomic<std::uint64_t> position_{0};
    // The tick limiter lives outside the lock: a refused advance takes none.
    std::atomic<std::uint8_t> tick_capacity_{10};
    std::atomic<std::uint64_t> tick_mark_{0};  // ns after `created_`

    std::mutex mutex_;
    // Everything below is guarded by `mutex_`.
    bool finished_ = false;
    std::uint64_t ticks_ = 0;
    Text message_;
    double smoothed_rate_ = 0.0;
    double double_smoothed_rate_ = 0.0;
    std::uint64_t rate_position_ = 0;
    Instant rate_time_;
    Instant rate_start_;
    Vec<TemplatePart> template_;
    std::optional<bool> colours_;
    std::uint8_t redraw_capacity_ = 20;
    Instant redraw_mark_;
    std::uint64_t previous_rows_ = 0;
    Text line_;
    Text frame_;
};

}  // namespace native
