// The one error value of the whole code base: a text, optionally a code
// (number and message), optionally a wrapped error and a stack description.
//
//   Error err = dao.Update(ctx, item);
//   if (err) return err;                       // pass upward unchanged
//   return Error::Wrap(err, "update failed");  // or add context
//
// A layer that decides on more than the text may attach a typed payload and
// read it back further up (an empty Error carries none, so a success costs
// nothing more):
//
//   return Error::New("link lost").WithPayload(Diag{...});
//   if (const Diag* d = err.Payload<Diag>()) ...   // own or a wrapped one's
//
// An empty Error means "no error" and costs one null pointer. Errors are
// immutable once made and cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace itemgate {

// A numbered error code with its fixed message, e.g. {52, "Database Operation
// Error"}.
struct Code {
  int number = -1;
  std::string_view message;
  std::string_view detail;
  friend bool operator==(const Code& a, const Code& b) {
    return a.number == b.number;
  }
};

// The codes that occur in answers and logs.
namespace codes {
inline constexpr Code kNil{-1, "", ""};
inline constexpr Code kOk{0, "OK", ""};
inline constexpr Code kInternalError{50, "Internal Error", ""};
inline constexpr Code kDbOperationError{52, "Database Operation Error", ""};
inline constexpr Code kInvalidParameter{53, "Invalid Parameter", ""};
inline constexpr Code kMissingParameter{54, "Missing Parameter", ""};
inline constexpr Code kInvalidConfiguration{56, "Invalid Configuration", ""};
inline constexpr Code kMissingConfiguration{57, "Missing Configuration", ""};
inline constexpr Code kNotAuthorized{61, "Not Authorized", ""};
inline constexpr Code kUnknown{64, "Unknown Error", ""};
inline constexpr Code kNotFound{65, "Not Found", ""};
inline constexpr Code kInvalidRequest{66, "Invalid Request", ""};
inline constexpr Code kInternalPanic{68, "Internal Panic", ""};
}  // namespace codes

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A plain error carrying only its text (no code).
  static Error New(std::string text);
  // An error with a code. An empty text makes the code's message the text.
  static Error WithCode(Code code, std::string text);
  // An error whose full text is `text` + ": " + inner's full text. The code
  // of the result is inner's code unless `code` is given.
  static Error Wrap(Error inner, std::string text);
  static Error WrapCode(Error inner, Code code, std::string text);

  // A copy of this error carrying `stack` as its stack description.
  Error WithStack(std::string stack) const;
  // A copy of this error carrying `payload` (replacing a payload of its own;
  // a wrapped error keeps its own). Nothing on an empty Error.
  template <class T>
  Error WithPayload(T payload) const {
    return WithPayloadOf(&TypeTag<T>::id,
                         std::make_shared<const T>(std::move(payload)));
  }
  // The payload of type T of this error, else of the wrapped one, and so
  // on; null when none. Lives as long as the error (or a copy of it).
  template <class T>
  const T* Payload() const {
    return static_cast<const T*>(PayloadOf(&TypeTag<T>::id));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's own text (the code's message when its own text is empty).
  std::string Text() const;
  // Own text, then ": " and the wrapped error's full text, recursively.
  std::string FullText() const;
  // Own code, else the wrapped error's, and so on; codes::kNil when none.
  Code GetCode() const;
  bool HasCode() const { return GetCode().number != -1; }
  // Own stack description, else the wrapped error's; empty when none.
  const std::string& Stack() const;
  // The wrapped error, empty when none.
  Error Unwrap() const;

 private:
  // One address per payload type names it.
  template <class T>
  struct TypeTag {
    static constexpr char id = 0;
  };
  struct Rep {
    std::string text;
    Code code = codes::kNil;
    bool has_code = false;
    std::string stack;
    std::shared_ptr<const Rep> inner;
    const void* payload_type = nullptr;
    std::shared_ptr<const void> payload;
  };
  Error WithPayloadOf(const void* type,
                      std::shared_ptr<const void> payload) const;
  const void* PayloadOf(const void* type) const;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace itemgate
