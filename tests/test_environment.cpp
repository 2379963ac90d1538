#include "environment.hpp"

#include <gtest/gtest.h>

#include <string>

namespace native {
namespace {

TEST(Utf8, WellFormedAndIllFormedSequences)
{
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"xterm-256color", true},
        {std::string("nul\0inside", 10), true},
        {"\x7f", true},
        {"\xc2\x80", true},          // U+0080, smallest two-byte
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800, smallest three-byte
        {"\xed\x9f\xbf", true},      // U+D7FF, last before the surrogates
        {"\xee\x80\x80", true},      // U+E000, first after them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000, smallest four-byte
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the largest code point
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\x80", false},  // continuation without a lead
        {"\xbf", false},
        {"\xc0\x80", false},          // overlong U+0000
        {"\xc1\xbf", false},          // overlong U+007F
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false},  // five-byte form
        {"\xfe", false},
        {"\xff", false},
        {"\xc3", false},  // truncated at the end
        {"\xe2\x82", false},
        {"\xf0\x9f\x98", false},
        {"\xc3(", false},  // continuation missing in the middle
        {"\xe2\x28\xac", false},
        {"\xe2\x82\x28", false},
        {"\xf0\x9f\x28\x80", false},
        {"\xf0\x9f\x98\x28", false},
        {"ok\xc3\xa9\xff", false},  // bad byte after good text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace native
