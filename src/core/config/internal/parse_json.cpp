// JSON reader: RapidJSON's iterative SAX parser builds the tree directly,
// with numbers kept as their written text.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {
namespace {

// Turns JSON text into a Value tree by keeping the containers that are still open on a stack. A
// finished value goes into the container on top, or becomes the root when none is open, and a
// container is added to its parent only when it closes. The validity check parses with the same
// flags but ignores the events, so it sets no depth limit.
constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                            rapidjson::kParseNumbersAsStringsFlag |
                            rapidjson::kParseValidateEncodingFlag;

// Builds the tree from SAX events; an explicit stack, never recursion.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value::Bool(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(Value::Number(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Add(Value::Text(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    keys_.emplace_back(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::MakeMap()); }
  bool StartArray() { return Open(Value::MakeList()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  Value TakeRoot() { return std::move(root_); }

 private:
  bool Open(Value v) {
    // With kMaxDepth containers open, one more is refused. Returning false makes the reader stop
    // with an error, and the flag records the real cause.
    if (static_cast<int>(open_.size()) >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(std::move(v));
    return true;
  }
  bool Close() {
    // The container leaves the stack before Add runs, so that Add sees its parent on top.
    Value v = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(v));
  }
  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = open_.back();
    if (top.IsMap()) {
      // Members are appended; with a repeated key the first one is found.
      top.map().emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    } else {
      top.list().push_back(std::move(v));
    }
    return true;
  }

  std::vector<Value> open_;
  // A stack, because in {"a": {"b": 1}} the key a still waits for its value while b is stored.
  std::vector<std::string> keys_;
  Value root_;
  bool too_deep_ = false;
};

}  // namespace

bool IsValidJson(std::string_view text) {
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  return !reader.Parse<kFlags>(ms, ignore).IsError();
}

Result<Value> ParseJson(std::string_view text) {
  Builder builder;
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult r = reader.Parse<kFlags>(ms, builder);
  // Tested before the parse error, since stopping the reader also sets one.
  if (builder.too_deep()) return TooDeep();
  if (r.IsError()) {
    return Error::New(fmt::format("{} (at offset {})",
                                  rapidjson::GetParseError_En(r.Code()),
                                  r.Offset()));
  }
  Value root = builder.TakeRoot();
  // A document that is just null counts as an empty map.
  if (root.IsNull()) return Value::MakeMap();
  return root;
}

}  // namespace itemgate::config::internal
