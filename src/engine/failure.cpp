#include "failure.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace native {

std::string unexpected_error_text(std::string_view description)
{
    std::string text = "an error result turned up where none was expected: ";
    text += description;
    return text;
}

void fail(std::string text, std::source_location where)
{
    static std::mutex report_lock;
    {
        std::lock_guard lock(report_lock);
        std::fprintf(stderr, "\nthread '<unnamed>' (%ld) panicked at %s:%u:%u:\n%s\n",
                     static_cast<long>(gettid()), where.file_name(), where.line(),
                     where.column(), text.c_str());
    }
    throw Failure(std::move(text));
}

void fail_allocation(std::size_t bytes, std::source_location where)
{
    fail("memory allocation of " + std::to_string(bytes) + " bytes failed", where);
}

}  // namespace native
