// Error value implementation.
#include "core/base/error.h"

namespace itemgate {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::WithCode(Code code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  rep->has_code = true;
  return Error(std::move(rep));
}

Error Error::Wrap(Error inner, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->inner = std::move(inner.rep_);
  return Error(std::move(rep));
}

Error Error::WrapCode(Error inner, Code code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  rep->has_code = true;
  rep->inner = std::move(inner.rep_);
  return Error(std::move(rep));
}

Error Error::WithStack(std::string stack) const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->stack = std::move(stack);
  return Error(std::move(rep));
}

Error Error::WithPayloadOf(const void* type,
                           std::shared_ptr<const void> payload) const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->payload_type = type;
  rep->payload = std::move(payload);
  return Error(std::move(rep));
}

const void* Error::PayloadOf(const void* type) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->inner.get()) {
    if (r->payload_type == type) return r->payload.get();
  }
  return nullptr;
}

std::string Error::Text() const {
  if (!rep_) return {};
  if (rep_->text.empty() && rep_->has_code)
    return std::string(rep_->code.message);
  return rep_->text;
}

std::string Error::FullText() const {
  std::string out = Text();
  if (rep_ && rep_->inner) {
    out += ": ";
    out += Error(rep_->inner).FullText();
  }
  return out;
}

Code Error::GetCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->inner.get()) {
    if (r->has_code) return r->code;
  }
  return codes::kNil;
}

const std::string& Error::Stack() const {
  static const std::string kEmpty;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->inner.get()) {
    if (!r->stack.empty()) return r->stack;
  }
  return kEmpty;
}

Error Error::Unwrap() const {
  if (!rep_) return {};
  return Error(rep_->inner);
}

}  // namespace itemgate
