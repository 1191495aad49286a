// Slot<I>: the process-wide place where start-up registers the one
// implementation of a service interface I and handlers find it.
//
//   Slot<ITItemLb> localTItemLb("ITItemLb");
//   localTItemLb.Set(&impl);                 // once, at start-up
//   localTItemLb.Get().GetAll(ctx);          // from any request thread
//
// Set is called on the start-up thread before any request thread exists;
// afterwards the slot is only read, from any number of threads.
#pragma once

#include <stdexcept>
#include <string>

namespace itemgate::service {

template <class I>
class Slot {
 public:
  // `interface_name` names I in the fault Get reports; it must outlive the
  // slot (a string literal).
  explicit constexpr Slot(const char* interface_name) : name_(interface_name) {}

  // Stores `impl`; nullptr empties the slot.
  // REQUIRES: impl outlives every use of the slot.
  void Set(I* impl) { impl_ = impl; }

  // The stored implementation. Throws std::runtime_error when the slot is
  // empty, which is a fault of the program's assembly.
  I& Get() const {
    if (impl_ == nullptr) {
      throw std::runtime_error(
          std::string("implement not found for interface ") + name_ +
          ", forgot register?");
    }
    return *impl_;
  }

 private:
  const char* name_;
  I* impl_ = nullptr;
};

}  // namespace itemgate::service
