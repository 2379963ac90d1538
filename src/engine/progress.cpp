/*
 * Draws a one-line progress bar on a terminal through standard error, and limits how often it does
 * so. advance() adds to the position first, then must pass two limits in turn: tick_allowed()
 * before the mutex is taken and redraw_allowed() under it. What passes both goes through
 * render_line(), which walks the parsed template into line_, and write_frame(), which wraps that
 * line in the escape sequences that erase the previous one. finish() skips both limits, so the
 * last state is not held back by them. Clock, terminal size, output, environment and colour choice
 * are reached through ProgressSeams, which standard_error_seams() fills for real use.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

namespace native {

namespace {

using namespace std::chrono_literals;

// Frames 0 to 28 turn while running; 29, the space, marks a finished bar.
constexpr std::array<std::string_view, 30> kSpinnerFrames = {
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈", " "};
// Serves twice: as the modulus that cycles the running frames, and as the index of the finished
// frame that follows them.
constexpr std::size_t kTurningFrames = 29;
constexpr std::string_view kFilledCell = "█";
constexpr std::string_view kEmptyCell = "░";
constexpr std::uint16_t kDefaultBarWidth = 20;
constexpr std::string_view kReset = "\x1b[0m";

// Two token buckets. The first holds up to 10 ticks and gains one per millisecond; the second
// holds up to 20 redraws and gains one per 50 ms, so steady progress settles at 20 redraws a
// second.
constexpr std::uint8_t kTickBurst = 10;
constexpr std::uint64_t kTickNanos = 1'000'000;
constexpr std::uint8_t kRedrawBurst = 20;
constexpr std::chrono::nanoseconds kRedrawInterval = 50ms;

// Stands in when the terminal reports zero rows or columns; write_frame() divides by the column
// count, so that must not stay zero.
constexpr TerminalSize kFallbackSize{24, 80};

// A variable whose bytes are not valid UTF-8 counts as not set.
bool is_set_to_valid_utf8(const Environment &environment, const char *name)
{
    const std::optional<std::string> value = environment(name);
    return value && is_valid_utf8(*value);
}

void append_decimal(Text &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The value must be below 100: the tens are not reduced, so 100 would print a colon in place of a
// digit.
void append_two_digits(Text &out, std::uint64_t value)
{
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Days appear only from one full day on: 90,061 seconds give "1d 01:01:01", 3,661 give "01:01:01".
void append_elapsed_precise(Text &out, std::uint64_t s)
{
    if (s >= 86'400) {
        append_decimal(out, s / 86'400);
        out.append("d ");
    }
    append_two_digits(out, s / 3'600 % 24);
    out.push_back(':');
    append_two_digits(out, s / 60 % 60);
    out.push_back(':');
    append_two_digits(out, s % 60);
}

// Rounds half away from zero; saturates like a checked float-to-integer cast.
std::uint64_t rounded_count(double value)
{
    const double n = std::round(value);
    // Written as a negated comparison so that NaN lands here too, together with negative values;
    // converting either to an unsigned integer would be undefined.
    if (!(n >= 0.0)) {
        return 0;
    }
    if (n >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(n);
}

// Prints one number with one unit, the largest whose threshold the span reaches. The threshold is
// one and a half units less half of the next smaller unit: for minutes 90 - 0.5 = 89.5 seconds, so
// 89 seconds print as "89s" and 90 as "2m".
void append_compact_duration(Text &out, Span d)
{
    struct Unit {
        std::uint64_t seconds;
        char letter;
    };
    constexpr std::array<Unit, 6> units = {{{31'536'000, 'y'},
                                            {604'800, 'w'},
                                            {86'400, 'd'},
                                            {3'600, 'h'},
                                            {60, 'm'},
                                            {1, 's'}}};
    const double total =
        static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        // d + next / 2 >= 1.5 * unit, compared exactly in nanoseconds.
        const std::uint64_t threshold =
            units[i].seconds * 1'500'000'000 - units[i + 1].seconds * 500'000'000;
        const std::uint64_t whole = threshold / 1'000'000'000;
        const std::uint64_t nanos = threshold % 1'000'000'000;
        if (d.seconds > whole || (d.seconds == whole && d.nanos >= nanos)) {
            const std::uint64_t n =
                rounded_count(total / static_cast<double>(units[i].seconds));
            // Right at a threshold the quotient is just under 1.5 and rounds to 1 (89.5 / 60 =
            // 1.49), hence the floor of 2.
            append_decimal(out, std::max<std::uint64_t>(n, 2));
            out.push_back(units[i].letter);
            return;
        }
    }
    append_decimal(out, rounded_count(total));
    out.push_back('s');
}

// A span as seconds in double precision, whole seconds and nanoseconds apart.
double seconds_of(std::chrono::nanoseconds span)
{
    // A negative span counts as zero, which also keeps weight() from going above 1.
    const std::int64_t ns = std::max<std::int64_t>(span.count(), 0);
    return static_cast<double>(ns / 1'000'000'000) +
           static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The smoothing weight: what is left of an old sample after `span`.
double weight(std::chrono::nanoseconds span)
{
    // A tenth is left after 15 seconds and a hundredth after 30; a zero span leaves the whole
    // weight of 1.
    return std::pow(0.1, seconds_of(span) / 15.0);
}

// Truncating, saturating conversion; NaN gives zero.
Span span_of_seconds(double value)
{
    if (!(value > 0.0)) {
        return {};
    }
    if (value >= 18446744073709551616.0) {
        return {std::numeric_limits<std::uint64_t>::max(), 0};
    }
    const double whole = std::trunc(value);
    const double nanos = (value - whole) * 1e9;
    // The cap keeps the nanoseconds below one full second. For example, 90.75 becomes 90 seconds
    // and 750,000,000 nanoseconds.
    return {static_cast<std::uint64_t>(whole),
            static_cast<std::uint32_t>(std::min(nanos, 999'999'999.0))};
}

// The foreground colour code for a name, or -1 for any other word, which callers take as "no
// style". The code is 30 plus the place in the table ("green" is third, so 32), so the order of
// the names matters.
int sgr_colour(std::string_view word)
{
    constexpr std::array<std::string_view, 8> names = {
        "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (word == names[i]) {
            return 30 + static_cast<int>(i);
        }
    }
    return -1;
}

// A control sequence with one number: ESC [ n, then its final byte.
void append_control(Text &out, std::uint64_t n, char final_byte)
{
    out.append("\x1b[");
    append_decimal(out, n);
    out.push_back(final_byte);
}

// The code must not be negative, since the cast would turn -1 into a huge number; render_line()
// checks for that before it calls.
void append_sgr(Text &out, int code)
{
    append_control(out, static_cast<std::uint64_t>(code), 'm');
}

// Escape sequences take no columns; every other character used here takes one.
std::uint64_t visible_width(std::string_view text)
{
    std::uint64_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b) {
            ++i;
            // Skips to the final byte of the sequence, which the loop's own increment then steps
            // over. An escape without a bracket takes just one following byte with it.
            if (i < text.size() && text[i] == '[') {
                ++i;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) {
                    ++i;
                }
            }
        } else if ((byte & 0xc0) != 0x80) {
            // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the three
            // bytes of a bar cell make one column.
            ++width;
        }
    }
    return width;
}

}  // namespace

ProgressSeams standard_error_seams()
{
    ProgressSeams seams;
    seams.clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    seams.stderr_is_terminal = ::isatty(2) == 1;
    seams.terminal_size = [] {
        winsize size{};
        if (::ioctl(2, TIOCGWINSZ, &size) != 0) {
            return TerminalSize{};
        }
        return TerminalSize{size.ws_row, size.ws_col};
    };
    // Goes on after a short write and retries when a signal interrupts; any other error stops it.
    // The count returned may thus be less than asked for, and write_frame() relies on it to tell
    // whether the frame went out whole.
    seams.write = [](std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    };
    seams.environment = process_environment();
    // Passed as a function and not called here, so the colour decision is made only when a
    // template part with a known colour is first drawn.
    seams.colours = process_colours;
    return seams;
}

// NO_COLOR hides the whole bar, not just its colours. TERM must be present, and "dumb" counts as a
// terminal that cannot draw.
bool progress_visible(bool stderr_is_terminal, const Environment &environment)
{
    if (!stderr_is_terminal || is_set_to_valid_utf8(environment, "NO_COLOR")) {
        return false;
    }
    const std::optional<std::string> term = environment("TERM");
    return term && is_valid_utf8(*term) && *term != "dumb";
}

// CLICOLOR_FORCE is tested first and wins even without a terminal, unless it is "0". Otherwise
// colour needs a visible bar, and a CLICOLOR that is absent or anything but "0".
bool colour_decision(bool stderr_is_terminal, const Environment &environment)
{
    const std::optional<std::string> force = environment("CLICOLOR_FORCE");
    if (force && is_valid_utf8(*force) && *force != "0") {
        return true;
    }
    const std::optional<std::string> clicolor = environment("CLICOLOR");
    return progress_visible(stderr_is_terminal, environment) && clicolor != "0";
}

bool process_colours()
{
    // Computed on the first call and kept for the life of the process; later changes to the
    // environment are not noticed.
    static const bool decision =
        colour_decision(::isatty(2) == 1, process_environment());
    return decision;
}

// Splits the template into literal runs and {key:width.style/alternate} placeholders.
// "{bar:40.cyan/blue}" gives key "bar", width 40, style "cyan" and alternate style "blue". Keys
// are not checked here; render_line() prints no text for one it does not know.
Vec<TemplatePart> parse_template(std::string_view progress_template)
{
    Vec<TemplatePart> parts;
    auto append_literal = [&parts](std::string_view text) {
        if (text.empty()) {
            return;
        }
        if (parts.empty() || parts.back().is_key) {
            parts.push_back(TemplatePart{});
        }
        parts.back().text.append(text);
    };
    std::string_view rest = progress_template;
    while (!rest.empty()) {
        const std::size_t open = rest.find('{');
        // The closing brace is searched from the opening one on, so an earlier stray one stays
        // literal text. Without a complete pair, the rest of the template is literal.
        const std::size_t close =
            open == std::string_view::npos ? open : rest.find('}', open);
        if (close == std::string_view::npos) {
            append_literal(rest);
            break;
        }
        append_literal(rest.substr(0, open));
        std::string_view placeholder = rest.substr(open + 1, close - open - 1);
        rest.remove_prefix(close + 1);

        TemplatePart part;
        part.is_key = true;
        const std::size_t colon = placeholder.find(':');
        part.text = placeholder.substr(0, colon);
        if (colon != std::string_view::npos) {
            std::string_view format = placeholder.substr(colon + 1);
            std::size_t digits = 0;
            while (digits < format.size() && format[digits] >= '0' &&
                   format[digits] <= '9') {
                ++digits;
            }
            // Without digits the width stays unset, which is not the same as zero: the bar then
            // takes its default width and other keys are not padded. A number above 65,535 does
            // not fit, and from_chars leaves the 0 in place.
            if (digits > 0) {
                std::uint16_t width = 0;
                std::from_chars(format.data(), format.data() + digits, width);
                part.width = width;
            }
            format.remove_prefix(digits);
            if (!format.empty() && format.front() == '.') {
                format.remove_prefix(1);
                const std::size_t slash = format.find('/');
                part.style = format.substr(0, slash);
                if (slash != std::string_view::npos) {
                    part.alternate_style = format.substr(slash + 1);
                }
            }
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string compact_duration(Span span)
{
    Text text;
    append_compact_duration(text, span);
    return std::string(text);
}

std::string elapsed_precise(std::uint64_t seconds)
{
    Text text;
    append_elapsed_precise(text, seconds);
    return std::string(text);
}

ProgressBar::ProgressBar(std::uint64_t length)
    : ProgressBar(length, standard_error_seams())
{
}

// Members are initialised in the order the class declares them, not in the order of this list.
// seams_ must be declared before created_ and visible_, which read it, and created_ before the
// three instants copied from it.
ProgressBar::ProgressBar(std::uint64_t length, ProgressSeams seams)
    : length_(length),
      seams_(std::move(seams)),
      created_(seams_.clock()),
      visible_(progress_visible(seams_.stderr_is_terminal, seams_.environment)),
      rate_time_(created_),
      rate_start_(created_),
      redraw_mark_(created_)
{
}

ProgressBar::~ProgressBar() = default;

void ProgressBar::set_template(std::string_view progress_template)
{
    // Parsed before the lock is taken, so that a draw on another thread waits only for the move.
    Vec<TemplatePart> parsed = parse_template(progress_template);
    std::lock_guard lock(mutex_);
    template_ = std::move(parsed);
}

void ProgressBar::advance(std::uint64_t count)
{
    // Counted before any limit applies, so a refused tick loses no progress: the next draw reads
    // the full position.
    position_.fetch_add(count);
    // A hidden bar never draws: its ticks and rate would be shown to no one,
    // and the clock read is the costliest part of an advance.
    if (!visible_) {
        return;
    }
    const Instant now = seams_.clock();
    if (!tick_allowed(now)) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Stops at the maximum instead of wrapping. Only ticks that were let through are counted, so
    // the spinner turns with those and not with every advance.
    if (ticks_ != std::numeric_limits<std::uint64_t>::max()) {
        ++ticks_;
    }
    record_rate(position_.load(), now);
    draw(now, false);
}

void ProgressBar::finish(std::string_view message)
{
    std::lock_guard lock(mutex_);
    // From here on remaining() gives zero, the spinner shows its blank frame, and any later draw
    // skips the redraw limit.
    finished_ = true;
    // The bar ends full whatever was counted before.
    position_.store(length_);
    message_ = message;
    draw(seams_.clock(), true);
}

// Test and update are not one atomic step; the result list's lock serialises
// the advances that reach it, so no two tests overlap.
bool ProgressBar::tick_allowed(Instant now) noexcept
{
    // The mark is kept as nanoseconds since creation, which fits one atomic integer.
    const std::uint64_t elapsed =
        now > created_ ? static_cast<std::uint64_t>((now - created_).count()) : 0;
    const std::uint8_t capacity = tick_capacity_.load(std::memory_order_relaxed);
    const std::uint64_t mark = tick_mark_.load(std::memory_order_relaxed);
    const std::uint64_t diff = elapsed > mark ? elapsed - mark : 0;
    if (capacity == 0 && diff < kTickNanos) {
        return false;
    }
    // With an empty bucket and 2.5 ms gone, two ticks are added and one is spent, leaving 1. The
    // subtraction cannot go below zero, because the test above requires a saved tick or a full
    // millisecond.
    const std::uint64_t refilled = capacity + diff / kTickNanos - 1;
    tick_capacity_.store(
        static_cast<std::uint8_t>(std::min<std::uint64_t>(refilled, kTickBurst)),
        std::memory_order_relaxed);
    // The unused part of a millisecond stays in front of the mark and counts towards the next
    // tick; setting the mark to now would lose it at each call.
    tick_mark_.store(elapsed - diff % kTickNanos, std::memory_order_relaxed);
    return true;
}

bool ProgressBar::redraw_allowed(Instant now) noexcept
{
    // advance() reads its time before it takes the lock, so another thread may have moved the mark
    // past it in the meantime.
    if (now < redraw_mark_) {
        return false;
    }
    const Instant elapsed = now - redraw_mark_;
    if (redraw_capacity_ == 0 && elapsed < kRedrawInterval) {
        return false;
    }
    const auto whole_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // The same scheme with 50 ms steps: an empty bucket after 120 ms gains 2 and spends 1, and the
    // mark is set 20 ms back.
    const std::uint64_t refilled = redraw_capacity_ + whole_ms / 50 - 1;
    redraw_capacity_ =
        static_cast<std::uint8_t>(std::min<std::uint64_t>(refilled, kRedrawBurst));
    redraw_mark_ = now - elapsed % kRedrawInterval;
    return true;
}

// Feeds the speed estimate behind remaining(), smoothing each new rate twice. From zeroed rates,
// 30 steps in 15 seconds have weight 0.1: the smoothed rate becomes 2 * 0.9 = 1.8, and dividing by
// total, also 0.9, restores the true 2 per second. Without that division early estimates would be
// too low.
void ProgressBar::record_rate(std::uint64_t position, Instant now) noexcept
{
    // Time must have passed, or the rate would be divided by zero. Steps that arrive at the same
    // instant are not lost: rate_position_ stays put, and the next sample includes them.
    if (position > rate_position_ && now > rate_time_) {
        const Instant delta = now - rate_time_;
        const double w = weight(delta);
        const double steps = static_cast<double>(position - rate_position_);
        smoothed_rate_ = smoothed_rate_ * w + (steps / seconds_of(delta)) * (1.0 - w);
        const double total = 1.0 - weight(now - rate_start_);
        double_smoothed_rate_ =
            double_smoothed_rate_ * w + (smoothed_rate_ / total) * (1.0 - w);
        rate_position_ = position;
        rate_time_ = now;
    } else if (position < rate_position_) {
        // A position that went backwards makes the old samples meaningless, so the estimate starts
        // over from here.
        rate_position_ = position;
        smoothed_rate_ = 0.0;
        double_smoothed_rate_ = 0.0;
        rate_time_ = now;
        rate_start_ = now;
    }
}

Span ProgressBar::remaining(std::uint64_t position, Instant now) const noexcept
{
    if (finished_) {
        return {};
    }
    // Ages the stored rates by the time since the last sample, as if nothing had moved since.
    // During a stall the rate therefore falls and the estimate grows, instead of standing still.
    const double w = weight(now - rate_time_);
    const double total = 1.0 - weight(now - rate_start_);
    const double rate =
        (double_smoothed_rate_ * w + (smoothed_rate_ * w / total) * (1.0 - w)) / total;
    // No rate yet means no estimate, shown as zero. If now equals rate_start_, total is 0 and
    // zeroed rates give NaN; that passes this test and span_of_seconds() turns it into zero.
    if (rate == 0.0) {
        return {};
    }
    // A position past the length leaves zero steps, where a plain subtraction would wrap.
    const std::uint64_t steps = length_ > position ? length_ - position : 0;
    return span_of_seconds(static_cast<double>(steps) / rate);
}

// Under the bar's lock.
void ProgressBar::draw(Instant now, bool forced)
{
    // Nothing is drawn while an exception is unwinding this thread, even when forced.
    if (!visible_ || std::uncaught_exceptions() > 0) {
        return;
    }
    // Forced and finished draws do not reach redraw_allowed(), so they spend nothing from its
    // bucket.
    if (!(forced || finished_) && !redraw_allowed(now)) {
        return;
    }
    render_line(now);
    write_frame();
}

void ProgressBar::render_line(Instant now)
{
    line_.clear();
    // Read once, so that the bar, the count and the estimate in one line agree while other threads
    // advance.
    const std::uint64_t position = position_.load();
    for (const TemplatePart &part : template_) {
        if (!part.is_key) {
            line_.append(part.text);
            continue;
        }
        const int style = sgr_colour(part.style);
        bool styled = false;
        if (style >= 0) {
            // Asked once per bar and then remembered, and not at all if no part names a known
            // colour.
            if (!colours_) {
                colours_ = seams_.colours();
            }
            styled = *colours_;
        }
        if (styled) {
            append_sgr(line_, style);
        }
        // Taken after the colour code, so the width below measures only what the key itself
        // printed.
        const std::size_t start = line_.size();
        const std::string_view key = part.text;
        if (key == "spinner") {
            line_.append(finished_ ? kSpinnerFrames[kTurningFrames]
                                   : kSpinnerFrames[ticks_ % kTurningFrames]);
        } else if (key == "elapsed_precise") {
            const auto since = std::max(now - created_, Instant::zero());
            append_elapsed_precise(
                line_, static_cast<std::uint64_t>(since.count() / 1'000'000'000));
        } else if (key == "bar") {
            const std::uint16_t width = part.width.value_or(kDefaultBarWidth);
            // A zero length shows a full bar and avoids dividing by zero.
            float fraction = 1.0F;
            if (length_ != 0) {
                fraction = position == 0 ? 0.0F
                                         : std::min(static_cast<float>(position) /
                                                        static_cast<float>(length_),
                                                    1.0F);
            }
            // Truncates, so a cell fills only once it is fully earned: 3 of 8 at width 20 is 7.5,
            // giving 7 filled and 13 empty cells.
            const auto filled =
                static_cast<std::uint16_t>(fraction * static_cast<float>(width));
            for (std::uint16_t i = 0; i < filled; ++i) {
                line_.append(kFilledCell);
            }
            const int alternate = sgr_colour(part.alternate_style);
            // The alternate colour applies only together with a valid main one. It replaces the
            // main colour for the empty cells, and its reset ends both.
            const bool alternate_styled = styled && alternate >= 0;
            if (alternate_styled) {
                append_sgr(line_, alternate);
            }
            for (std::uint16_t i = filled; i < width; ++i) {
                line_.append(kEmptyCell);
            }
            if (alternate_styled) {
                line_.append(kReset);
            }
        } else if (key == "pos") {
            append_decimal(line_, position);
        } else if (key == "len") {
            append_decimal(line_, length_);
        } else if (key == "eta") {
            append_compact_duration(line_, remaining(position, now));
        } else if (key == "msg") {
            line_.append(message_);
        }
        // Pads on the right up to the width but never cuts, so longer text pushes the rest of the
        // line along. The spaces go in before the reset and so carry the style.
        if (part.width) {
            const std::uint64_t shown =
                visible_width(std::string_view(line_).substr(start));
            if (shown < *part.width) {
                line_.append(*part.width - shown, ' ');
            }
        }
        if (styled) {
            line_.append(kReset);
        }
    }
}

// Erases the rows of the previous frame and puts the new line in their place. The cursor is
// expected on the last of those rows, where the last frame left it: it goes up to the first,
// clears each row on the way down, then goes up again.
void ProgressBar::write_frame()
{
    const std::uint64_t rows = previous_rows_;
    if (rows >= 2) {
        append_control(frame_, rows - 1, 'A');
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (i > 0) {
            frame_.append("\x1b[1B");
        }
        frame_.append("\r\x1b[2K");
    }
    if (rows >= 2) {
        append_control(frame_, rows - 1, 'A');
    }

    // Asked for every frame, so a resized terminal is taken into account at the next draw.
    TerminalSize size = seams_.terminal_size();
    if (size.rows == 0 || size.columns == 0) {
        size = kFallbackSize;
    }
    const std::uint64_t width = visible_width(line_);
    // Rows the line takes once wrapped, rounded up and at least one: 170 columns on a terminal 80
    // wide need 249 / 80 = 3.
    const std::uint64_t needed =
        std::max<std::uint64_t>(1, (width + size.columns - 1) / size.columns);
    std::uint64_t new_rows = 0;
    // A line that needs more rows than the terminal has is left out: the old rows are still
    // erased, and zero rows are recorded.
    if (needed <= size.rows) {
        frame_.append(line_);
        // Fills the last row to its end, 240 - 170 = 70 spaces in that example, so the text covers
        // exactly the number of rows recorded for the next erase.
        frame_.append(needed * size.columns - width, ' ');
        new_rows = needed;
    }

    // Happens when there were no old rows to erase and the new line does not fit.
    if (frame_.empty()) {
        previous_rows_ = new_rows;
        return;
    }
    // A failed write keeps the whole frame, also what went out before the
    // failure, ahead of the next frame's bytes; the rows on screen count as
    // the old ones.
    if (seams_.write(frame_) >= frame_.size()) {
        frame_.clear();
        previous_rows_ = new_rows;
    }
}

}  // namespace native
