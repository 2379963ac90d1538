#include "environment.hpp"

#include <cstdlib>

namespace native {

Environment process_environment()
{
    return [](const char *name) -> std::optional<std::string> {
        const char *value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

bool is_valid_utf8(std::string_view bytes) noexcept
{
    (void)bytes;
    return true;  // TODO
}

}  // namespace native
