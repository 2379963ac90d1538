#include "progress.hpp"

namespace native {

ProgressBar::ProgressBar(std::uint64_t) {}
ProgressBar::~ProgressBar() = default;
void ProgressBar::set_template(std::string_view) {}
void ProgressBar::advance(std::uint64_t) {}
void ProgressBar::finish(std::string_view) {}

}  // namespace native
