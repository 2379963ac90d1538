// The progress bar on standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace native {

inline constexpr std::string_view kProgressTemplate =
    "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta})";

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t length);
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    ~ProgressBar();

    void set_template(std::string_view progress_template);
    // Safe from many threads; called under the result list's lock.
    void advance(std::uint64_t count);
    void finish(std::string_view message);
};

}  // namespace native
