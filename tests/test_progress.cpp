/*
 * Tests a progress bar by comparing the exact bytes it would send to a terminal. FakeTerminal
 * supplies clock, size, environment, colour answer and writer through ProgressSeams, so a test
 * sets the time by hand, advances the bar and reads the recorded writes. The helpers spinner, bar
 * and kClear build the expected frames from the same pieces the bar uses. Other tests call the
 * template parser, the duration texts and the visibility and colour rules directly. A frame is
 * padded with spaces to full terminal rows, which is where the space counts in the expected texts
 * come from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "progress.hpp"

namespace native {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Repeats a whole text, which the fill constructor of std::string cannot do for the bar cells
// because each of them takes several bytes in UTF-8.
std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out.append(text);
    }
    return out;
}

// Carriage return, then the escape sequence that erases the whole line. It starts each frame that
// replaces one already on a single row.
const std::string kClear = "\r\x1b[2K";
const std::string kGreen = "\x1b[32m";
const std::string kCyan = "\x1b[36m";
const std::string kBlue = "\x1b[34m";
const std::string kReset = "\x1b[0m";

// The map moves into the callable. An absent name gives no value while an empty text is a value, a
// difference the visibility and colour rules depend on.
Environment fake_environment(std::map<std::string, std::string> variables)
{
    return [variables =
                std::move(variables)](const char *name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// A terminal whose clock, size and output the test sets by hand.
struct FakeTerminal {
    std::atomic<std::int64_t> now_ns{0};
    TerminalSize size{24, 80};
    bool is_terminal = true;
    bool colours = true;
    std::map<std::string, std::string> environment{{"TERM", "xterm-256color"}};
    std::vector<std::string> writes;  // every write attempt, failed ones included
    // The next this many writes fail and later ones succeed again.
    int failures_to_come = 0;
    std::size_t bytes_before_failure = 0;  // what a failing write still transfers
    int size_reads = 0;
    int colour_questions = 0;

    void at(nanoseconds t) { now_ns = t.count(); }

    // is_terminal and environment are copied now, so they must be set before this call. The clock,
    // size, colours and write failures go through the pointer to this object and can be changed
    // while the bar runs. For the same reason the terminal has to outlive the bar.
    ProgressSeams seams()
    {
        ProgressSeams seams;
        seams.clock = [this] { return nanoseconds(now_ns.load()); };
        seams.stderr_is_terminal = is_terminal;
        seams.terminal_size = [this] {
            ++size_reads;
            return size;
        };
        seams.write = [this](std::string_view bytes) -> std::size_t {
            // Recorded before success is decided, so a test sees the full attempt even when the
            // write fails.
            writes.emplace_back(bytes);
            if (failures_to_come > 0) {
                --failures_to_come;
                // A count shorter than the text is how a failed write is reported to the bar; it
                // is 0 unless the test sets how much still went out.
                return std::min(bytes_before_failure, bytes.size());
            }
            return bytes.size();
        };
        seams.environment = fake_environment(environment);
        seams.colours = [this] {
            ++colour_questions;
            return colours;
        };
        return seams;
    }
};

std::string spinner(std::string_view frame, bool colours = true)
{
    return colours ? kGreen + std::string(frame) + kReset : std::string(frame);
}

std::string bar(std::size_t filled, bool colours = true)
{
    // The bar is 40 cells wide, so filled must not exceed 40, or the unsigned subtraction below
    // would wrap.
    const std::string cells = repeat("█", filled);
    const std::string empty = repeat("░", 40 - filled);
    // The blue part sits inside the cyan one, hence two resets at the end. They and the blue code
    // are expected even for a full bar, where no empty cells follow.
    return colours ? kCyan + cells + kBlue + empty + kReset + kReset : cells + empty;
}

// A bar of `rows` rows advanced by one every `step`, then finished.
void run_steadily(FakeTerminal &terminal, std::uint64_t rows, nanoseconds step)
{
    ProgressBar progress(rows, terminal.seams());
    progress.set_template(kProgressTemplate);
    for (std::uint64_t i = 0; i < rows; ++i) {
        // The first advance happens at time zero, and the clock is not moved again before
        // finish().
        terminal.at(static_cast<std::int64_t>(i) * step);
        progress.advance(1);
    }
    progress.finish("Processing complete");
}

// ---- the template ---------------------------------------------------------

TEST(ProgressTemplate, ParsesIntoItsTwelveParts)
{
    auto key = [](std::string k, std::optional<std::uint16_t> width = std::nullopt,
                  std::string style = "", std::string alternate = "") {
        // The leading flag separates a placeholder from literal text. The two lambdas let the list
        // below name just what differs from a bare part.
        return TemplatePart{true, std::move(k), width, std::move(style),
                            std::move(alternate)};
    };
    auto literal = [](std::string text) {
        return TemplatePart{false, std::move(text), {}, "", ""};
    };
    // Text between two placeholders forms one literal, so "] [" is a single part and the square
    // brackets have no meaning to the parser.
    const Vec<TemplatePart> expected = {
        key("spinner", std::nullopt, "green"),
        literal(" ["),
        key("elapsed_precise"),
        literal("] ["),
        key("bar", 40, "cyan", "blue"),
        literal("] "),
        key("pos"),
        literal("/"),
        key("len"),
        literal(" ("),
        key("eta"),
        literal(")"),
    };
    EXPECT_EQ(parse_template(kProgressTemplate), expected);
}

// ---- text forms -----------------------------------------------------------

TEST(CompactDuration, ChoosesUnitsAtTheBoundaries)
{
    struct Case {
        Span span;
        std::string text;
    };
    // A unit takes over at one and a half of itself less half of the next smaller one. For minutes
    // that is 90 - 0.5 = 89.5 s, for hours 90 - 0.5 = 89.5 minutes or 5370 s, for days 35.5 hours
    // or 127,800 s. Weeks start at 10 days and years at 544 days by the same rule. The last case
    // makes sure the largest span does not wrap when rounded.
    const std::vector<Case> cases = {
        {{0, 0}, "0s"},
        {{0, 490'000'000}, "0s"},
        {{0, 500'000'000}, "1s"},
        {{89, 400'000'000}, "89s"},
        {{89, 499'999'999}, "89s"},
        {{89, 500'000'000}, "2m"},  // at least 2 above the second, not 1m
        {{150, 0}, "3m"},           // 2.5 rounds away from zero
        {{5'369, 0}, "89m"},
        {{5'370, 0}, "2h"},
        {{127'799, 999'999'999}, "35h"},
        {{127'800, 0}, "2d"},
        {{863'999, 0}, "10d"},
        {{864'000, 0}, "2w"},
        {{47'001'599, 0}, "78w"},
        {{47'001'600, 0}, "2y"},
        {{UINT64_MAX, 999'999'999}, "584942417355y"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compact_duration(c.span), c.text)
            << c.span.seconds << " s " << c.span.nanos << " ns";
    }
}

TEST(ElapsedPrecise, ShowsDaysFromOneDayOn)
{
    // Below one day there is no day prefix, not even "0d". The value 90,061 is one day, one hour,
    // one minute and one second.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "00:00:00"},         {7, "00:00:07"},
        {3'599, "00:59:59"},     {3'600, "01:00:00"},
        {86'399, "23:59:59"},    {86'400, "1d 00:00:00"},
        {90'061, "1d 01:01:01"}, {12 * 86'400 + 23 * 3'600, "12d 23:00:00"},
    };
    for (const auto &[seconds, text] : cases) {
        EXPECT_EQ(elapsed_precise(seconds), text) << seconds;
    }
}

// ---- frames ---------------------------------------------------------------

TEST(ProgressFrames, MatchTheSampleFramesByteForByte)
{
    FakeTerminal terminal;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template(kProgressTemplate);
    // A steady 160 rows a second: 500 rows left are 3.125 s.
    terminal.at(125ms);
    progress.advance(20);
    terminal.at(1625ms);
    progress.advance(240);
    terminal.at(3125ms);
    progress.advance(240);
    terminal.at(7s);
    progress.finish("Processing complete");

    // Three advances and the final frame, each far enough apart that no limiter holds one back.
    ASSERT_EQ(terminal.writes.size(), 4U);
    // At 3.125 s elapsed time is cut to 3 s, and 500 rows left at 160 a second round to 3s. Half
    // of the rows fill 20 of 40 cells. The visible line is 69 columns wide, so 11 spaces complete
    // the 80.
    EXPECT_EQ(terminal.writes[2], kClear + spinner("⠙") + " [00:00:03] [" + bar(20) +
                                      "] 500/1000 (3s)" + std::string(11, ' '));
    // finish() comes at 500 rows, yet the last frame shows the full count, a full bar, a blank
    // spinner and no time left.
    EXPECT_EQ(terminal.writes[3], kClear + spinner(" ") + " [00:00:07] [" + bar(40) +
                                      "] 1000/1000 (0s)" + std::string(10, ' '));
}

TEST(ProgressFrames, WithColoursOffCarryNoStyleButStillClear)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template(kProgressTemplate);
    progress.advance(500);
    terminal.at(7s);
    progress.finish("Processing complete");

    ASSERT_EQ(terminal.writes.size(), 2U);
    // The first frame has no clear in front because nothing is on screen yet. No time has passed,
    // so there is no rate to estimate from and the remaining time reads 0s.
    EXPECT_EQ(terminal.writes[0], spinner("⠁", false) + " [00:00:00] [" +
                                      bar(20, false) + "] 500/1000 (0s)" +
                                      std::string(11, ' '));
    EXPECT_EQ(terminal.writes[1], kClear + spinner(" ", false) + " [00:00:07] [" +
                                      bar(40, false) + "] 1000/1000 (0s)" +
                                      std::string(10, ' '));
}

TEST(ProgressFrames, NoRowsGiveOnlyTheFinalFrameWithoutClearing)
{
    FakeTerminal terminal;
    ProgressBar progress(0, terminal.seams());
    progress.set_template(kProgressTemplate);
    progress.finish("Processing complete");

    ASSERT_EQ(terminal.writes.size(), 1U);
    // A length of zero counts as complete: the bar is full rather than the result of dividing zero
    // by zero. The line takes 64 columns, leaving 16 to pad.
    EXPECT_EQ(terminal.writes[0], spinner(" ") + " [00:00:00] [" + bar(40) +
                                      "] 0/0 (0s)" + std::string(16, ' '));
}

TEST(ProgressFrames, OneRowDrawsAFullBarThenTheFinalFrame)
{
    FakeTerminal terminal;
    ProgressBar progress(1, terminal.seams());
    progress.set_template(kProgressTemplate);
    progress.advance(1);  // at the creation instant: the first advance always draws
    progress.finish("Processing complete");

    const std::string tail =
        " [00:00:00] [" + bar(40) + "] 1/1 (0s)" + std::string(16, ' ');
    ASSERT_EQ(terminal.writes.size(), 2U);
    EXPECT_EQ(terminal.writes[0], spinner("⠁") + tail);
    EXPECT_EQ(terminal.writes[1], kClear + spinner(" ") + tail);
}

TEST(ProgressFrames, SpinnerTurnsThroughTwentyNineFramesWhileRunning)
{
    const std::vector<std::string> frames = {
        "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
        "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(100, terminal.seams());
    progress.set_template("{spinner}");
    for (std::size_t tick = 1; tick <= 60; ++tick) {
        // Steps of 100 ms keep the limiters out of the way, so each advance gives exactly one
        // frame and one turn of the spinner.
        terminal.at(tick * 100ms);
        progress.advance(1);
        ASSERT_EQ(terminal.writes.size(), tick);
        const std::string expected_start =
            (tick == 1 ? "" : kClear) + frames[tick % 29];
        // Compares just the start, because the rest of the frame is padding.
        EXPECT_EQ(terminal.writes.back().substr(0, expected_start.size()),
                  expected_start)
            << "tick " << tick;
    }
}

TEST(ProgressFrames, EstimateFollowsASteadyRate)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template("{eta}");
    for (int second = 1; second <= 5; ++second) {
        terminal.at(second * 1s);
        progress.advance(100);
    }
    // 500 rows left at 100 a second.
    EXPECT_EQ(terminal.writes.back(), kClear + "5s" + std::string(78, ' '));
}

TEST(ProgressFrames, ShowDaysAfterOneDay)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(2, terminal.seams());
    progress.set_template("[{elapsed_precise}]");
    // The extra 999 ms must be dropped, not rounded up to another second.
    terminal.at(86'400s + 999ms);
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 1U);
    EXPECT_EQ(terminal.writes[0], "[1d 00:00:00]" + std::string(67, ' '));
}

TEST(ProgressFrames, WrapOverTwoRowsOfANarrowTerminal)
{
    FakeTerminal terminal;
    terminal.size = {24, 50};
    ProgressBar progress(1000, terminal.seams());
    progress.set_template(kProgressTemplate);
    progress.advance(1000);  // 1000/1000 (0s): 70 visible columns
    progress.finish("Processing complete");

    ASSERT_EQ(terminal.writes.size(), 2U);
    const std::string line = " [00:00:00] [" + bar(40) + "] 1000/1000 (0s)";
    // The 70 columns need two rows of 50, and 30 spaces fill the second row to its end.
    EXPECT_EQ(terminal.writes[0], spinner("⠁") + line + std::string(30, ' '));
    // The cursor was left on the lower row. Clearing goes up one, erases, goes down, erases, and
    // goes up again, so the new frame starts where the old one did.
    EXPECT_EQ(terminal.writes[1], "\x1b[1A" + kClear + "\x1b[1B" + kClear + "\x1b[1A" +
                                      spinner(" ") + line + std::string(30, ' '));
}

TEST(ProgressFrames, ClearOnlyWhenTheTerminalHasTooFewRows)
{
    FakeTerminal terminal;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template(kProgressTemplate);
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 1U);

    terminal.size = {1, 50};  // the line now needs two rows
    terminal.at(1s);
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 2U);
    // The old one-row line is erased, but the new frame would need two rows and just one exists,
    // so nothing is drawn in its place.
    EXPECT_EQ(terminal.writes[1], kClear);

    terminal.at(2s);
    progress.advance(1);
    progress.finish("Processing complete");
    EXPECT_EQ(terminal.writes.size(), 2U) << "nothing left to clear, nothing to write";
    // Three advances and finish() make four reads, even though the last two frames write nothing.
    EXPECT_EQ(terminal.size_reads, 4) << "the size is read for every frame";
}

TEST(ProgressFrames, FallBackToEightyByTwentyFourWithoutASize)
{
    FakeTerminal terminal;
    // Zero rows make the whole size unusable, so the 120 columns are ignored as well and the line
    // is padded to 80.
    terminal.size = {0, 120};
    terminal.colours = false;
    ProgressBar progress(1, terminal.seams());
    progress.set_template("{pos}");
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 1U);
    EXPECT_EQ(terminal.writes[0], "1" + std::string(79, ' '));
}

TEST(ProgressFrames, ResendAFailedWriteAheadOfTheNextFrame)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(10, terminal.seams());
    progress.set_template("{pos}");
    // Just the first write fails, with no byte transferred.
    terminal.failures_to_come = 1;
    progress.advance(1);
    terminal.at(1s);
    progress.advance(1);
    terminal.at(2s);
    progress.advance(1);

    const std::string first = "1" + std::string(79, ' ');
    const std::string second = "2" + std::string(79, ' ');
    ASSERT_EQ(terminal.writes.size(), 3U);
    EXPECT_EQ(terminal.writes[0], first);
    // The rows on screen did not change, so the next frame clears nothing.
    EXPECT_EQ(terminal.writes[1], first + second);
    // The second write went through, so its bytes are not sent again and the usual clear is back.
    EXPECT_EQ(terminal.writes[2], kClear + "3" + std::string(79, ' '));
}

TEST(ProgressFrames, ResendTheWholeFrameAfterAWriteFailedPartway)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(10, terminal.seams());
    progress.set_template("{pos}");
    terminal.failures_to_come = 1;
    // Five of the 80 bytes still go out before the failure.
    terminal.bytes_before_failure = 5;
    progress.advance(1);
    terminal.at(1s);
    progress.advance(1);

    const std::string first = "1" + std::string(79, ' ');
    ASSERT_EQ(terminal.writes.size(), 2U);
    // The whole first frame comes again from its first byte, not from the sixth, although five
    // bytes had been accepted.
    EXPECT_EQ(terminal.writes[1], first + "2" + std::string(79, ' '));
}

TEST(ProgressFrames, NeverEndWithALineFeed)
{
    FakeTerminal terminal;
    // At 30 columns the 64-column line covers three rows, and they must be reached by wrapping
    // alone, since a line feed on the bottom row would scroll the screen.
    terminal.size = {24, 30};
    run_steadily(terminal, 7, 100ms);
    ASSERT_FALSE(terminal.writes.empty());
    for (const std::string &bytes : terminal.writes) {
        EXPECT_EQ(bytes.find('\n'), std::string::npos);
    }
}

// ---- limits ---------------------------------------------------------------

TEST(ProgressLimits, ThousandRowsInFiveMillisecondsGiveAtMostFifteenFrames)
{
    FakeTerminal terminal;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template(kProgressTemplate);
    for (int i = 0; i < 1000; ++i) {
        // The 1000 advances span just under 5 ms.
        terminal.at(i * 5us);
        progress.advance(1);
    }
    const std::size_t running_frames = terminal.writes.size();
    terminal.at(5ms);
    progress.finish("Processing complete");

    EXPECT_GE(running_frames, 10U);
    // Ten frames may be drawn at one instant, and RefusedAdvancesStillCount shows another allowed
    // after 1 ms; over 5 ms that gives between 10 and 15.
    EXPECT_LE(running_frames, 15U);
    ASSERT_EQ(terminal.writes.size(), running_frames + 1);
    EXPECT_NE(terminal.writes.back().find("1000/1000"), std::string::npos);
}

TEST(ProgressLimits, RedrawsTwentyInABurstThenOnePerFiftyMilliseconds)
{
    FakeTerminal terminal;
    ProgressBar progress(100'000, terminal.seams());
    progress.set_template(kProgressTemplate);
    for (int ms = 0; ms < 1000; ++ms) {
        terminal.at(ms * 1ms);
        progress.advance(1);
        // The integer division gives one more frame for each full 50 ms after the burst of 20: at
        // 49 ms the limit is 20, at 50 ms it is 21.
        ASSERT_LE(terminal.writes.size(), 20U + ms / 50) << "at " << ms << " ms";
    }
    // Reached exactly, not just kept under: 20 + 19 = 39 frames in the last of the 1000 steps.
    // Advances come 1 ms apart here, so the slower limiter is the one that decides.
    EXPECT_EQ(terminal.writes.size(), 20U + 999 / 50);

    // The final frame ignores both limiters.
    progress.finish("Processing complete");
    EXPECT_EQ(terminal.writes.size(), 20U + 999 / 50 + 1);
}

TEST(ProgressLimits, RefusedAdvancesStillCount)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(1000, terminal.seams());
    progress.set_template("{pos}");
    for (int i = 0; i < 30; ++i) {
        progress.advance(1);  // all at one instant: the tick limiter lets 10 through
    }
    EXPECT_EQ(terminal.writes.size(), 10U);
    terminal.at(1ms);
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 11U);
    // Ten advances were drawn and twenty refused at the first instant. The next frame shows 31, so
    // the refused ones were added to the position without being drawn.
    EXPECT_EQ(terminal.writes.back(), kClear + "31" + std::string(78, ' '));
}

TEST(ProgressLimits, AdvancesFromManyThreadsAllCount)
{
    constexpr int kThreads = 6;
    constexpr int kAdvances = 2'000;
    // Runs once with the callers taking turns under a lock of their own, as code that appends to a
    // shared result list would, and once with advances truly at the same time.
    for (const bool outer_lock : {true, false}) {
        FakeTerminal terminal;
        terminal.colours = false;
        ProgressSeams seams = terminal.seams();
        // Real threads need a moving clock, so this replaces the hand-set one before the seams go
        // to the bar.
        seams.clock = [] {
            return std::chrono::steady_clock::now().time_since_epoch();
        };
        ProgressBar progress(kThreads * kAdvances, std::move(seams));
        progress.set_template("{pos}/{len}");
        std::mutex result_list;
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < kAdvances; ++i) {
                    if (outer_lock) {
                        std::lock_guard lock(result_list);
                        progress.advance(1);
                    } else {
                        progress.advance(1);
                    }
                }
            });
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
        progress.finish("Processing complete");
        const std::string total = std::to_string(kThreads * kAdvances);
        EXPECT_EQ(
            terminal.writes.back(),
            kClear + total + "/" + total + std::string(80 - 2 * total.size() - 1, ' '));
    }
}

// ---- visibility and colours -----------------------------------------------

struct EnvironmentCase {
    bool is_terminal;
    std::map<std::string, std::string> variables;
    // Stands for visibility in the first table below and for colours in the second.
    bool expected;
};

TEST(ProgressVisibility, FollowsTerminalNoColorAndTerm)
{
    // The bar shows on a terminal whose TERM is set and not exactly "dumb", so "dumb " with a
    // space passes. NO_COLOR hides it by being set, even to "" or "0". A value that is not valid
    // UTF-8 counts as unset: it hides the bar for TERM and has no effect for NO_COLOR.
    const std::vector<EnvironmentCase> cases = {
        {true, {{"TERM", "xterm"}}, true},
        {false, {{"TERM", "xterm"}}, false},
        {true, {}, false},
        {true, {{"TERM", "dumb"}}, false},
        {true, {{"TERM", "dumb "}}, true},
        {true, {{"TERM", ""}}, true},
        {true, {{"TERM", "\xff"}}, false},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", "0"}}, false},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", "\xc3"}}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(progress_visible(cases[i].is_terminal,
                                   fake_environment(cases[i].variables)),
                  cases[i].expected)
            << "case " << i;
    }
}

TEST(ProgressColours, FollowCliColorAndCliColorForce)
{
    const std::map<std::string, std::string> shown = {{"TERM", "xterm"}};
    auto with = [&shown](std::map<std::string, std::string> extra) {
        // insert keeps keys that are already there, so TERM from the argument would win over the
        // one added here.
        extra.insert(shown.begin(), shown.end());
        return extra;
    };
    // CLICOLOR_FORCE decides first: a readable value other than "0", even an empty one, turns
    // colours on without a terminal or with TERM "dumb". Otherwise the conditions for a visible
    // bar apply, and CLICOLOR takes colours away when it is exactly "0"; "00" and "" do not.
    const std::vector<EnvironmentCase> cases = {
        {true, with({}), true},
        {true, with({{"CLICOLOR", "0"}}), false},
        {true, with({{"CLICOLOR", "1"}}), true},
        {true, with({{"CLICOLOR", ""}}), true},
        {true, with({{"CLICOLOR", "00"}}), true},
        {true, with({{"CLICOLOR", "\xff"}}), true},
        {true, with({{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}), true},
        {true, with({{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", ""}}), true},
        {true, with({{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}}), false},
        {true, with({{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "\xff"}}), false},
        {true, with({{"NO_COLOR", "1"}}), false},
        {true, {{"TERM", "dumb"}}, false},
        {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "yes"}}, true},
        {false, {}, false},
        {false, {{"CLICOLOR_FORCE", "1"}}, true},
        {false, {{"CLICOLOR_FORCE", "0"}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(
            colour_decision(cases[i].is_terminal, fake_environment(cases[i].variables)),
            cases[i].expected)
            << "case " << i;
    }
}

TEST(ProgressVisibility, HiddenBarCountsButNeverWritesOrAsks)
{
    // Covers two reasons to be hidden: standard error is no terminal, or it is one but TERM is
    // "dumb". Both are set before run_steadily, which takes its copy of them when it calls
    // seams().
    for (const bool is_terminal : {false, true}) {
        FakeTerminal terminal;
        terminal.is_terminal = is_terminal;
        if (is_terminal) {
            terminal.environment = {{"TERM", "dumb"}};
        }
        run_steadily(terminal, 3, 1s);
        EXPECT_TRUE(terminal.writes.empty());
        EXPECT_EQ(terminal.size_reads, 0);
        EXPECT_EQ(terminal.colour_questions, 0);
    }
}

TEST(ProgressColours, AreDecidedOnceAtTheFirstStyledPart)
{
    FakeTerminal terminal;
    ProgressBar progress(10, terminal.seams());
    progress.set_template("{pos}");
    progress.advance(1);
    EXPECT_EQ(terminal.colour_questions, 0) << "no styled part rendered yet";
    // The template may change while the bar runs; position and screen state carry on.
    progress.set_template(kProgressTemplate);
    for (int i = 0; i < 5; ++i) {
        terminal.at(i * 1s);
        progress.advance(1);
    }
    progress.finish("Processing complete");
    // Five more advances and the final frame use styled parts, but the answer to the first
    // question is kept.
    EXPECT_EQ(terminal.colour_questions, 1);
}

// ---- failures -------------------------------------------------------------

TEST(ProgressFailure, ReleasingAnUnfinishedBarDuringAFailureWritesNothing)
{
    FakeTerminal terminal;
    try {
        // Declared inside the try block so that its destructor runs while the exception is on its
        // way to the handler, before the writes are counted again.
        ProgressBar progress(10, terminal.seams());
        progress.set_template(kProgressTemplate);
        progress.advance(1);
        ASSERT_EQ(terminal.writes.size(), 1U);
        throw std::runtime_error("row failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(terminal.writes.size(), 1U);
}

TEST(ProgressFailure, AThreadCarryingAFailureDrawsNoFrame)
{
    FakeTerminal terminal;
    terminal.colours = false;
    ProgressBar progress(10, terminal.seams());
    progress.set_template("{pos}");
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 1U);

    struct AdvanceOnUnwind {
        ProgressBar &progress;
        // Runs while the stack unwinds, so the advance happens with an exception in flight. A
        // destructor is noexcept by default, so an exception leaving advance() here would end the
        // program.
        ~AdvanceOnUnwind() { progress.advance(1); }
    };
    // A full second later no limiter would refuse a frame, so a missing one can be put down to the
    // failure.
    terminal.at(1s);
    try {
        AdvanceOnUnwind guard{progress};
        throw std::runtime_error("row failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(terminal.writes.size(), 1U);

    terminal.at(2s);
    progress.advance(1);
    ASSERT_EQ(terminal.writes.size(), 2U);
    // The position reads 3, so the advance made during unwinding was counted although it drew
    // nothing, and drawing works again once the exception is handled.
    EXPECT_EQ(terminal.writes.back(), kClear + "3" + std::string(79, ' '));
}

}  // namespace
}  // namespace native
