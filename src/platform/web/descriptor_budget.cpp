#include "platform/web/descriptor_budget.h"

#include <algorithm>

namespace brindle::platform::web {

std::optional<std::size_t> DescriptorBudget::ShareOf(std::optional<std::size_t> available) {
  if (!available) return std::nullopt;
  return *available - std::min(kReserve, *available / 2);
}

DescriptorBudget::Hold& DescriptorBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    GiveBack();
    held_ = other.held_;
    other.held_ = nullptr;
  }
  return *this;
}

void DescriptorBudget::Hold::GiveBack() {
  if (held_ == nullptr) return;
  held_->fetch_sub(1, std::memory_order_relaxed);
  held_ = nullptr;
}

DescriptorBudget::Hold DescriptorBudget::Take() {
  held_.fetch_add(1, std::memory_order_relaxed);
  return Hold(held_);
}

}  // namespace brindle::platform::web
