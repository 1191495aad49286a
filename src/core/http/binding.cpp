// Parameter collection and record binding.
#include "core/http/binding.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <utility>

#include "core/http/charset.h"
#include "core/http/json_writer.h"
#include "core/http/multipart.h"

namespace itemgate::http {
namespace {

// Deepest nesting accepted in a JSON body, and in bracketed names. Deeper
// input is treated as unreadable (JSON) or as a decoding error (names), so
// that no later recursion over the values can exhaust the stack.
constexpr int kMaxJsonDepth = 64;
constexpr std::size_t kMaxBracketDepth = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (StartsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a query component ('+' is a blank). On a bad escape,
// returns false and sets `error` to a description.
bool Unescape(std::string_view s, std::string& out, std::string& error) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 ||
          HexValue(s[i + 2]) < 0) {
        error =
            "bad percent-escape \"" +
            std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i))) +
            "\"";
        return false;
      }
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Names with brackets: "a[]" appends to a list, "a[k]" sets a map member,
// nested as deep as the brackets go.

// A value under construction. Kept small (one text and one pointer) since a
// body may hold many of them.
struct Node {
  enum class Kind : unsigned char { kText, kList, kMap };
  struct Kids;
  Kind kind = Kind::kText;
  std::string text;
  std::unique_ptr<Kids> kids;  // set for kList and kMap

  static Node Container(Kind k) {
    Node n;
    n.kind = k;
    n.kids = std::make_unique<Kids>();
    return n;
  }
};
struct Node::Kids {
  std::vector<Node> items;
  std::map<std::string, Node, std::less<>> members;
};

// Compact JSON of a node (depth bounded by kMaxBracketDepth).
void AppendNodeJson(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kText:
      AppendJsonString(out, n.text);
      return;
    case Node::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : n.kids->items) {
        if (!first) out.push_back(',');
        first = false;
        AppendNodeJson(out, item);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : n.kids->members) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        AppendNodeJson(out, m);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string_view StripQuotes(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') &&
      s.back() == s.front()) {
    s.remove_prefix(1);
    s.remove_suffix(1);
  }
  return s;
}

// Builds the parameters of one URL-encoded source.
class NameTree {
 public:
  // Adds one decoded pair. Returns an error description on a conflict of
  // plain, list and map uses of one name; ignored names are no error.
  std::optional<std::string> Add(std::string_view name, std::string value) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.empty() || name.front() == '[') return std::nullopt;

    // Split "base[k1][k2]..." into base and keys; a name whose first bracket
    // never closes is taken whole as a plain name.
    std::string_view base = name;
    std::vector<std::string_view> keys;
    if (const std::size_t open = name.find('[');
        open != std::string_view::npos &&
        name.find(']', open) != std::string_view::npos) {
      base = name.substr(0, open);
      std::size_t pos = open;
      while (pos < name.size() && name[pos] == '[') {
        const std::size_t close = name.find(']', pos + 1);
        if (close == std::string_view::npos) break;
        keys.push_back(StripQuotes(name.substr(pos + 1, close - pos - 1)));
        pos = close + 1;
      }
    }
    if (keys.size() > kMaxBracketDepth) {
      return "name \"" + std::string(name.substr(0, 64)) +
             "\" is nested too deeply";
    }
    std::string key(StripQuotes(base));
    for (auto& c : key) {
      if (c == ' ' || c == '.') c = '_';
    }
    if (key.empty()) return std::nullopt;

    if (keys.empty()) {
      Node& n = roots_[key];
      n = Node{};
      n.text = std::move(value);
      return std::nullopt;
    }
    auto it = roots_.find(key);
    if (it == roots_.end()) {
      it = roots_.emplace(key, Node::Container(KindFor(keys[0]))).first;
    }
    Node* cur = &it->second;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool list = keys[i].empty();
      if (cur->kind == Node::Kind::kText) {
        return "name \"" + key + "\" used with brackets after a plain use";
      }
      if ((cur->kind == Node::Kind::kList) != list) {
        return "name \"" + key + "\" used both as a list and as a map";
      }
      const bool last = i + 1 == keys.size();
      Node* next;
      if (list) {
        cur->kids->items.push_back(
            last ? Node{} : Node::Container(KindFor(keys[i + 1])));
        next = &cur->kids->items.back();
      } else {
        auto& members = cur->kids->members;
        auto m = members.find(keys[i]);
        if (m == members.end()) {
          m = members
                  .emplace(
                      std::string(keys[i]),
                      last ? Node{} : Node::Container(KindFor(keys[i + 1])))
                  .first;
        } else if (last) {
          m->second = Node{};  // a plain use replaces
        }
        next = &m->second;
      }
      cur = next;
    }
    cur->text = std::move(value);
    return std::nullopt;
  }

  Params Take() {
    Params out;
    for (auto& [k, n] : roots_) {
      ParamValue v;
      if (n.kind == Node::Kind::kText) {
        v.text = std::move(n.text);
      } else {
        v.kind = ParamValue::Kind::kJson;
        AppendNodeJson(v.text, n);
      }
      out.emplace(k, std::move(v));
    }
    roots_.clear();
    return out;
  }

 private:
  static Node::Kind KindFor(std::string_view key) {
    return key.empty() ? Node::Kind::kList : Node::Kind::kMap;
  }

  std::map<std::string, Node, std::less<>> roots_;
};

// Lenient URL-encoded decoding (query string, URL-encoded body).
Result<Params> DecodeUrlEncoded(std::string_view text) {
  NameTree tree;
  std::string name, value, error;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view()
                                         : text.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!Unescape(piece.substr(0, eq), name, error) ||
        !Unescape(piece.substr(eq + 1), value, error)) {
      return Error::New(error);
    }
    if (auto conflict = tree.Add(name, std::move(value))) {
      return Error::New(*conflict);
    }
  }
  return tree.Take();
}

// Strict decoding of form pairs: an unescaped ';' or a bad escape fails.
// `plain`, when given, tells whether every piece is a pair with a name that
// the parameter tree takes unchanged (no brackets, blanks, dots or quotes),
// so that decoding the same text leniently gives exactly the parameters of
// these pairs.
using Pairs = std::vector<std::pair<std::string, std::string>>;

Error DecodeStrict(std::string_view text, Pairs* out, bool* plain = nullptr) {
  if (plain != nullptr) *plain = true;
  std::string name, value, error;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view()
                                         : text.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      return Error::New("unescaped \";\" in \"" +
                        std::string(piece.substr(0, 64)) + "\"");
    }
    const std::size_t eq = piece.find('=');
    if (!Unescape(piece.substr(0, eq), name, error)) return Error::New(error);
    if (eq == std::string_view::npos) {
      value.clear();
    } else if (!Unescape(piece.substr(eq + 1), value, error)) {
      return Error::New(error);
    }
    if (plain != nullptr &&
        (eq == std::string_view::npos ||
         name.find_first_of("[ .\"'") != std::string::npos)) {
      *plain = false;
    }
    if (out != nullptr) out->emplace_back(name, std::move(value));
  }
  return {};
}

// Form fields by name, in first-seen order, with all their values.
class FormFields {
 public:
  void Add(std::string name, std::string value) {
    auto [it, fresh] = index_.try_emplace(name, fields_.size());
    if (fresh) fields_.push_back({std::move(name), {}});
    fields_[it->second].second.push_back(std::move(value));
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& fields()
      const {
    return fields_;
  }

  // The text of a lone field whose name and values together look like a
  // JSON object or XML document posted with a form Content-Type. With
  // `strict`, its first character alone decides (so that a document cut
  // short is still taken as one, and then refused).
  std::optional<std::string> PostedDocument(bool strict) const {
    if (fields_.size() != 1) return std::nullopt;
    const auto& [name, values] = fields_[0];
    const bool unusual = std::any_of(name.begin(), name.end(), [](char c) {
      return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '[' ||
               c == ']');
    });
    if (!unusual) return std::nullopt;
    std::string text = name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text.push_back(' ');
      text += values[i];
    }
    const std::string_view t = TrimSpace(text);
    if ((t.starts_with('{') && (strict || t.ends_with('}'))) ||
        (t.starts_with('<') && (strict || t.ends_with('>')))) {
      return std::string(t);
    }
    return std::nullopt;
  }

  // The fields as parameters: the last value of each, or all values of a
  // name ending in "[]"; bracketed names build lists and maps.
  Result<Params> ToParams() && {
    NameTree tree;
    for (auto& [name, values] : fields_) {
      if (name.ends_with("[]")) {
        for (auto& v : values) {
          if (auto conflict = tree.Add(name, std::move(v))) {
            return Error::New(*conflict);
          }
        }
      } else if (auto conflict = tree.Add(name, std::move(values.back()))) {
        return Error::New(*conflict);
      }
    }
    return tree.Take();
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
  std::unordered_map<std::string, std::size_t> index_;
};

// ---------------------------------------------------------------------------
// JSON body: read with an explicit stack (no recursion), numbers kept as
// their literal text, only the first value read. Members of the top-level
// object become parameters; values nested in them are turned into their
// compact JSON text as soon as they close, so a large body never becomes a
// large tree.

class JsonBuilder {
 public:
  bool Null() { return Leaf(ParamValue::Kind::kJsonNull, "null", {}); }
  bool Bool(bool b) {
    return Leaf(ParamValue::Kind::kJsonBool, b ? "true" : "false",
                b ? "true" : "false");
  }
  bool Int(int) { return false; }  // numbers arrive as RawNumber
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    return Leaf(ParamValue::Kind::kJsonNumber, text, text);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    if (stack_.size() == 1) {
      return Put(ParamValue{ParamValue::Kind::kJsonString, std::string(text),
                            nullptr});
    }
    std::string json;
    AppendJsonString(json, text);
    return PutJson(std::move(json));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    // Keys in byte order; of duplicate keys the last one wins.
    std::stable_sort(
        f.members.begin(), f.members.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string json = "{";
    bool first = true;
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() &&
          f.members[i + 1].first == f.members[i].first) {
        continue;
      }
      if (!first) json.push_back(',');
      first = false;
      AppendJsonString(json, f.members[i].first);
      json.push_back(':');
      json += f.members[i].second;
    }
    json.push_back('}');
    return PutJson(std::move(json));
  }
  bool EndArray(rapidjson::SizeType) {
    std::string json = std::move(stack_.back().items);
    stack_.pop_back();
    json.push_back(']');
    return PutJson(std::move(json));
  }

  // The members of the top-level object, once it was read completely.
  Params TakeParams() { return done_ ? std::move(params_) : Params{}; }

  // Why the builder stopped the reader, empty when it did not.
  const std::string& refusal() const { return refusal_; }

 private:
  struct Frame {
    bool object = false;
    std::string key;
    std::vector<std::pair<std::string, std::string>> members;  // key, JSON
    std::string items = "[";  // JSON of the array so far
  };
  bool Open(bool object) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      refusal_ =
          "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    if (stack_.empty() && !object) return NotAnObject();
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }
  // A scalar: its JSON text, and the text it gives as a top-level member.
  bool Leaf(ParamValue::Kind kind, std::string_view json,
            std::string_view text) {
    if (stack_.size() == 1) {
      return Put(ParamValue{kind, std::string(text), nullptr});
    }
    return PutJson(std::string(json));
  }
  bool PutJson(std::string json) {
    if (stack_.size() == 1) {
      return Put(ParamValue{ParamValue::Kind::kJson, std::move(json), nullptr});
    }
    if (stack_.empty()) return NotAnObject();
    Frame& f = stack_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(json));
    } else {
      if (f.items.size() > 1) f.items.push_back(',');
      f.items += json;
    }
    return true;
  }
  bool Put(ParamValue v) {
    params_.insert_or_assign(std::move(stack_.back().key), std::move(v));
    return true;
  }
  bool NotAnObject() {
    refusal_ = "the body is not a JSON object";
    return false;
  }

  std::vector<Frame> stack_;
  Params params_;
  bool done_ = false;
  std::string refusal_;
};

// How a reader may use the memory of the text it reads.
enum class Memory {
  kReadOnly,  // not at all: it reads a copy
  kScratch,   // it parses in place; the text is lost
  kKeep,      // it parses in place only once it knows the text gives
              // parameters; a text that gives none stays as it was (it is
              // then read as a form)
};

// The text as a NUL-terminated buffer the reader may overwrite: the text
// itself when `memory` allows it (the byte after it becomes the NUL), else
// a copy in `copy`.
char* InPlace(std::string_view text, Memory memory, std::string& copy) {
  if (memory == Memory::kReadOnly) {
    copy.assign(text);
    return copy.data();
  }
  char* p = const_cast<char*>(text.data());
  p[text.size()] = '\0';
  return p;
}

// Reads a NUL-terminated text the way the reader's in-place stream does,
// without writing to it: for checking a document before parsing it in place.
class CheckStream {
 public:
  using Ch = char;
  explicit CheckStream(char* text) : src_(text), head_(text) {}
  Ch Peek() const { return *src_; }
  Ch Take() { return *src_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  Ch* PutBegin() {
    put_ = 0;
    return src_;
  }
  void Put(Ch) { ++put_; }
  std::size_t PutEnd(Ch*) { return put_; }
  void Flush() {}

 private:
  char* src_;
  char* head_;
  std::size_t put_ = 0;
};

// Accepts what JsonBuilder accepts, building nothing: counts the members of
// the top-level object.
class JsonChecker {
 public:
  bool Null() { return Scalar(); }
  bool Bool(bool) { return Scalar(); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Scalar(); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (depth_ == 1) ++members_;
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  std::size_t members() const { return members_; }

 private:
  bool Scalar() const { return depth_ > 0; }
  bool Open(bool object) {
    if (depth_ >= kMaxJsonDepth || (depth_ == 0 && !object)) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::size_t members_ = 0;
};

constexpr unsigned kJsonFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;

Error JsonReadError(const rapidjson::ParseResult& read,
                    const std::string& refusal) {
  std::string reason = refusal;
  if (reason.empty()) {
    reason = rapidjson::GetParseError_En(read.Code());
    if (reason.ends_with('.')) reason.pop_back();
  }
  return Error::New(reason + " (offset " + std::to_string(read.Offset()) + ")");
}

// Members of a JSON object body. Fails with a description when the first
// value of the text is no JSON object or cannot be read; with `whole`, also
// when anything but blanks follows it. Strings are decoded in place (see
// Memory), so a body is never copied whole.
Result<Params> ReadJson(std::string_view text, bool whole, Memory memory) {
  std::string copy;
  char* buffer = InPlace(text, memory, copy);
  rapidjson::Reader reader;
  if (memory == Memory::kKeep) {
    CheckStream check(buffer);
    JsonChecker checker;
    const rapidjson::ParseResult read =
        reader.Parse<kJsonFlags>(check, checker);
    if (read.IsError()) return JsonReadError(read, "");
    if (checker.members() == 0) return Params{};
  }
  rapidjson::InsituStringStream in(buffer);
  JsonBuilder builder;
  const rapidjson::ParseResult read = reader.Parse<kJsonFlags>(in, builder);
  if (read.IsError()) return JsonReadError(read, builder.refusal());
  if (whole && !TrimSpace(text.substr(in.Tell())).empty()) {
    return Error::New("text after the JSON object (offset " +
                      std::to_string(in.Tell()) + ")");
  }
  return builder.TakeParams();
}

// Members of a JSON object body; empty when the text is no valid JSON.
Params JsonBodyParams(std::string_view text, Memory memory) {
  Result<Params> params = ReadJson(text, /*whole=*/false, memory);
  return params ? std::move(*params) : Params{};
}

// ---------------------------------------------------------------------------
// XML body: the root element's child elements, name to text. Documents with
// a DTD are refused, so no entity is ever expanded and nothing is fetched.

// The encoding named by an XML declaration, empty when none.
std::string DeclaredEncoding(std::string_view text) {
  if (!StartsWithNoCase(text, "<?xml")) return {};
  const std::size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view decl = text.substr(0, end);
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && IsSpace(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && IsSpace(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const char quote = decl[i++];
  const std::size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(i, close - i));
}

// Whether the XML reader, told to find the encoding itself, takes `text`
// as UTF-8: it looks at the first four bytes (too few are UTF-8) for byte
// order marks and zero bytes, and at the declaration for Latin-1.
bool TakenAsUtf8(std::string_view text) {
  if (text.size() < 4) return false;  // taken as UTF-8, but the NUL counts
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  if (b(0) == 0xFE || b(0) == 0xFF || b(1) == 0xFE || b(1) == 0xFF) {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (b(i) == 0) return false;
  }
  if (text.starts_with("<?xm")) {
    const std::string_view decl = text.substr(0, text.find("?>"));
    if (ContainsNoCase(decl, "latin") || ContainsNoCase(decl, "8859")) {
      return false;
    }
  }
  return true;
}

// The child elements of the root element of an XML body. Fails with a
// description when the document cannot be read. `utf8`: the text is UTF-8
// whatever its declaration says (it was converted already). With
// Memory::kKeep the document is read from a copy; `owner`, when given, is
// the buffer of the text, released once the document is known to give
// parameters (so that the text and the copy are not both kept while the
// parameters are made).
Result<Params> ReadXml(std::string_view text, bool utf8, Memory memory,
                       std::string* owner = nullptr) {
  if (ContainsNoCase(text, "<!DOCTYPE") || ContainsNoCase(text, "<!ENTITY")) {
    return Error::New("document type declarations are not accepted");
  }
  std::string converted;
  pugi::xml_encoding encoding =
      utf8 ? pugi::encoding_utf8 : pugi::encoding_auto;
  const std::string declared = utf8 ? std::string() : DeclaredEncoding(text);
  std::string lower = declared;
  for (auto& c : lower) c = Lower(c);
  if (!declared.empty() && lower != "utf-8" && lower != "utf8" &&
      lower != "utf-16" && lower != "utf16") {
    std::optional<std::string> as_utf8 = ConvertToUtf8(text, declared);
    if (!as_utf8) {
      return Error::New("cannot read the encoding \"" + declared.substr(0, 64) +
                        "\"");
    }
    converted = std::move(*as_utf8);
    text = converted;
    encoding = pugi::encoding_utf8;
    memory = Memory::kScratch;
    owner = nullptr;
  }
  pugi::xml_document doc;
  const unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  pugi::xml_parse_result read;
  // load_buffer parses a copy that ends in a NUL, which the parser reads as
  // part of the text; in place, the same bytes are read. Text in another
  // encoding is converted by the parser anyway, so only UTF-8 is read in
  // place.
  if (memory == Memory::kScratch &&
      (encoding == pugi::encoding_utf8 || TakenAsUtf8(text))) {
    char* p = const_cast<char*>(text.data());
    p[text.size()] = '\0';
    read = doc.load_buffer_inplace(p, text.size() + 1, options, encoding);
  } else {
    read = doc.load_buffer(text.data(), text.size(), options, encoding);
  }
  if (!read) {
    return Error::New(std::string(read.description()) + " (offset " +
                      std::to_string(read.offset) + ")");
  }
  const pugi::xml_node root = doc.document_element();
  if (owner != nullptr && root.find_child([](pugi::xml_node n) {
        return n.type() == pugi::node_element;
      })) {
    std::string().swap(*owner);  // `text` is gone from here on
  }
  Params out;
  for (pugi::xml_node child = root.first_child(); child;
       child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string value;
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) {
        value += t.value();
      }
    }
    out.insert_or_assign(child.name(), ParamValue{ParamValue::Kind::kText,
                                                  std::move(value), nullptr});
  }
  return out;
}

Params XmlBodyParams(std::string_view text, Memory memory, std::string* owner) {
  Result<Params> params = ReadXml(text, /*utf8=*/false, memory, owner);
  return params ? std::move(*params) : Params{};
}

// ---------------------------------------------------------------------------

// A body text to read parameters from, and what may be done with it.
struct BodySource {
  std::string_view text;
  // The text's memory is ours: documents are parsed in place.
  bool writable = false;
  // The request's buffer that holds the text, released early where a
  // reader can tell that the text is not needed any more; or null.
  std::string* owner = nullptr;
  // The text was read as form pairs already, and reading it as a form
  // again gives exactly those (see DecodeStrict's `plain`).
  bool read_as_form = false;
};

// The parameters of `text`, a form; none when it was read as one already
// (`text` is then the whole of the source's text) or cannot be decoded.
Params FormBodyParams(const BodySource& body, std::string_view text) {
  if (body.read_as_form && text.data() == body.text.data() &&
      text.size() == body.text.size()) {
    return {};
  }
  Result<Params> decoded = DecodeUrlEncoded(text);
  return decoded ? std::move(*decoded) : Params{};
}

// Body parameters of the trimmed body text.
Params BodyParams(const BodySource& body, bool multipart) {
  const std::string_view text = TrimSpace(body.text);
  if (text.empty()) return {};
  // A document that gives nothing is read as a form: its text must stay.
  const Memory memory = body.writable ? Memory::kKeep : Memory::kReadOnly;
  Params out;
  if (text.starts_with('{') && text.ends_with('}')) {
    out = JsonBodyParams(text, memory);
  } else if ((text.size() > 5 && StartsWithNoCase(text, "<?xml")) ||
             (text.starts_with('<') && text.ends_with('>'))) {
    out = XmlBodyParams(text, memory, body.owner);
  }
  if (out.empty() && !multipart) out = FormBodyParams(body, text);
  return out;
}

// ---------------------------------------------------------------------------
// Strict reading of bodies (BodyRule::kStrict).

enum class Document { kNone, kJson, kXml };

// The kind of document a Content-Type names.
Document DocumentOf(std::string_view content_type) {
  const std::string type = MediaTypeOf(content_type);
  if (type == "application/json" || type == "text/json" ||
      type.ends_with("+json")) {
    return Document::kJson;
  }
  if (type == "application/xml" || type == "text/xml" ||
      type.ends_with("+xml")) {
    return Document::kXml;
  }
  return Document::kNone;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 text as UTF-8; nullopt for an odd number of bytes or a surrogate
// without its pair.
std::optional<std::string> Utf16ToUtf8(std::string_view bytes, bool little) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// The body as UTF-8: a UTF-8 byte order mark dropped; UTF-16 converted when
// a byte order mark or the Content-Type's charset says so, or, for a JSON
// Content-Type, when one of the first two bytes is zero (JSON text begins
// with an ASCII character). `utf16` tells whether it was converted;
// nullopt when it claims to be UTF-16 and is not.
std::optional<std::string_view> BodyAsUtf8(std::string_view body,
                                           std::string_view content_type,
                                           Document by_type,
                                           std::string& storage, bool& utf16) {
  utf16 = false;
  if (body.starts_with("\xEF\xBB\xBF")) return body.substr(3);
  std::optional<bool> little_endian;  // set for UTF-16
  std::string_view units = body;
  if (body.starts_with("\xFF\xFE")) {
    little_endian = true;
    units.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    little_endian = false;
    units.remove_prefix(2);
  } else {
    std::string charset =
        MediaTypeParam(content_type, "charset").value_or(std::string());
    for (auto& c : charset) c = Lower(c);
    const bool zero_first = body.size() >= 2 && body[0] == '\0';
    const bool zero_second = body.size() >= 2 && body[1] == '\0';
    if (charset == "utf-16le") {
      little_endian = true;
    } else if (charset == "utf-16be") {
      little_endian = false;
    } else if (charset == "utf-16") {
      little_endian = zero_second && !zero_first;
    } else if (by_type == Document::kJson && (zero_first || zero_second)) {
      little_endian = zero_second;
    }
  }
  if (!little_endian.has_value()) return body;
  std::optional<std::string> utf8 = Utf16ToUtf8(units, *little_endian);
  if (!utf8) return std::nullopt;
  storage = std::move(*utf8);
  utf16 = true;
  return std::string_view(storage);
}

Error DocumentError(Document kind, const Error& cause) {
  return Error::WithCode(
      codes::kInvalidParameter,
      std::string(kind == Document::kXml ? "Parse XML body failed: "
                                         : "Parse JSON body failed: ") +
          cause.FullText());
}

// Body parameters under BodyRule::kStrict (see CollectParams).
Result<Params> StrictBodyParams(const BodySource& body,
                                std::string_view content_type, bool multipart) {
  const Document by_type = DocumentOf(content_type);
  std::string storage;
  bool utf16 = false;
  std::optional<std::string_view> utf8 =
      BodyAsUtf8(body.text, content_type, by_type, storage, utf16);
  if (!utf8) {
    if (by_type != Document::kNone) {
      return DocumentError(by_type, Error::New("invalid UTF-16 text"));
    }
    utf8 = body.text;
  }
  const std::string_view text = TrimSpace(*utf8);
  if (text.empty()) return Params{};
  // Nothing else reads a document's text: it is parsed in place when ours.
  const Memory memory =
      utf16 || body.writable ? Memory::kScratch : Memory::kReadOnly;
  Document kind = by_type;
  if (kind == Document::kNone) {
    if (text.starts_with('{')) kind = Document::kJson;
    if (text.starts_with('<')) kind = Document::kXml;
  }
  switch (kind) {
    case Document::kJson: {
      Result<Params> params = ReadJson(text, /*whole=*/true, memory);
      if (!params) return DocumentError(kind, params.error());
      return params;
    }
    case Document::kXml: {
      Result<Params> params = ReadXml(text, /*utf8=*/utf16, memory);
      if (!params) return DocumentError(kind, params.error());
      return params;
    }
    case Document::kNone:
      break;
  }
  if (multipart) return Params{};
  return FormBodyParams(body, text);
}

void Overlay(Params& into, Params&& from) {
  for (auto& [k, v] : from) into.insert_or_assign(k, std::move(v));
}

// Form pairs that cannot be decoded are code 53, a multipart body that
// cannot be parsed code 66.
Error FormError(const Error& cause, Code code) {
  return Error::WithCode(code, "Parse Form failed: " + cause.FullText());
}

}  // namespace

Result<Params> CollectParams(const RequestView& request,
                             const BindOptions& options) {
  // A body handed over is released at the latest on the way out.
  struct Release {
    std::string* buffer;
    ~Release() {
      if (buffer != nullptr) std::string().swap(*buffer);
    }
  } release{request.body_buffer};
  std::string_view query;
  if (const std::size_t q = request.target.find('?');
      q != std::string_view::npos) {
    query = request.target.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }

  Result<Params> query_params = DecodeUrlEncoded(query);
  if (!query_params) {
    return Error::WithCode(
        codes::kInvalidParameter,
        "Parse Query failed: " + query_params.error().FullText());
  }
  Params params = std::move(*query_params);

  const bool strict = options.body == BodyRule::kStrict;

  // Form fields.
  std::optional<std::string> posted_document;
  bool plain_form = false;  // the body was decoded as plain form pairs
  const std::string_view ct = request.content_type;
  const bool multipart = ct.find("multipart/") != std::string_view::npos;
  if (request.has_body && !ct.empty() &&
      (multipart || ct.find("form") != std::string_view::npos)) {
    if (Error e = DecodeStrict(query, nullptr)) {
      return FormError(e, codes::kInvalidParameter);
    }
    FormFields form;
    std::vector<std::pair<std::string, ParamValue>> files;
    if (multipart) {
      if (MediaTypeOf(ct) != "multipart/form-data") {
        return FormError(Error::New("Content-Type is not multipart/form-data"),
                         codes::kInvalidRequest);
      }
      std::optional<std::string> boundary = MediaTypeParam(ct, "boundary");
      if (!boundary || boundary->empty()) {
        return FormError(Error::New("no multipart boundary in Content-Type"),
                         codes::kInvalidRequest);
      }
      Result<std::vector<MultipartPart>> parts =
          ParseMultipart(request.body, *boundary);
      if (!parts) return FormError(parts.error(), codes::kInvalidRequest);
      std::size_t budget = options.form_parsing_memory;
      for (auto& part : *parts) {
        if (!part.filename) {
          form.Add(std::move(part.name), std::string(part.data));
          continue;
        }
        auto file = std::make_shared<UploadedFile>();
        file->filename = *part.filename;
        file->content_type = std::move(part.content_type);
        file->size = part.data.size();
        if (part.data.size() <= budget) {
          file->data.assign(part.data);
          budget -= part.data.size();
        } else {
          file->dropped = true;
        }
        files.emplace_back(std::move(part.name),
                           ParamValue{ParamValue::Kind::kFile, *part.filename,
                                      std::move(file)});
      }
    } else {
      const std::string_view m = request.method;
      if ((m == "POST" || m == "PUT" || m == "PATCH") &&
          MediaTypeOf(ct) == "application/x-www-form-urlencoded") {
        Pairs pairs;
        if (Error e = DecodeStrict(request.body, &pairs, &plain_form)) {
          return FormError(e, codes::kInvalidParameter);
        }
        for (auto& [n, v] : pairs) form.Add(std::move(n), std::move(v));
      }
    }
    posted_document = form.PostedDocument(strict);
    if (!posted_document) {
      Result<Params> form_params = std::move(form).ToParams();
      if (!form_params) {
        return FormError(form_params.error(), codes::kInvalidParameter);
      }
      Overlay(params, std::move(*form_params));
    }
    for (auto& [name, value] : files)
      params.insert_or_assign(name, std::move(value));
  }

  // Body parameters.
  if (request.has_body) {
    BodySource body;
    if (posted_document) {
      body.text = *posted_document;
      body.writable = true;
    } else {
      body.text = request.body;
      body.writable = request.body_buffer != nullptr;
      body.owner = request.body_buffer;
      body.read_as_form = plain_form;
    }
    if (strict) {
      Result<Params> body_params = StrictBodyParams(body, ct, multipart);
      if (!body_params) return body_params.error();
      Overlay(params, std::move(*body_params));
    } else {
      Overlay(params, BodyParams(body, multipart));
    }
  }
  return params;
}

Error BodyReadError(std::string reason) {
  return Error::WithCode(codes::kInternalError,
                         "Read from request Body failed: " + reason);
}

namespace internal {

namespace {
// The name with every ASCII character other than a letter or digit removed
// and ASCII letters lower-cased; other bytes stay.
std::string Loose(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(Lower(c));
    }
  }
  return out;
}
}  // namespace

void MatchFields(const Params& params, std::span<const FieldNames> fields,
                 std::span<const ParamValue*> out) {
  std::vector<const std::string*> taken;
  bool all_exact = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = params.find(fields[i].json);
    if (it == params.end()) it = params.find(fields[i].name);
    if (it != params.end()) {
      out[i] = &it->second;
      taken.push_back(&it->first);
    } else {
      out[i] = nullptr;
      all_exact = false;
    }
  }
  if (all_exact) return;
  std::vector<std::pair<std::string, const ParamValue*>> loose;
  for (const auto& [name, value] : params) {
    if (std::find(taken.begin(), taken.end(), &name) != taken.end()) continue;
    loose.emplace_back(Loose(name), &value);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (out[i] != nullptr) continue;
    std::string want(fields[i].name);
    for (auto& c : want) c = Lower(c);
    for (const auto& [name, value] : loose) {
      if (name == want) {
        out[i] = value;
        break;
      }
    }
  }
}

}  // namespace internal

}  // namespace itemgate::http
