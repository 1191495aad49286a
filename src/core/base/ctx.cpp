// Request context implementation.
#include "core/base/ctx.h"

namespace itemgate {

Ctx& Ctx::Background() {
  static Ctx* background = new Ctx();  // lives to the end of the process
  return *background;
}

void Ctx::SetValue(std::string key, std::string value) {
  values_[std::move(key)] = std::move(value);
}

const std::string* Ctx::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Ctx::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

std::uint64_t Ctx::OnCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (cancelled_.load(std::memory_order_acquire)) {
    fn();
    return 0;
  }
  std::uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Ctx::RemoveOnCancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

}  // namespace itemgate
