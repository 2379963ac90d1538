// Environment variables, injectable so that tests never touch the process's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace native {

// The value of a variable as raw bytes, or nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const char *name)>;

// getenv(3) of this process.
Environment process_environment();

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace native
