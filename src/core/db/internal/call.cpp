// Building sp_executesql calls, with the texts that repeat kept per thread.
#include "core/db/internal/call.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace itemgate::db::internal {
namespace {

// One letter per declared type, the key of a declaration.
char TypeLetter(const SqlValue& v, bool offset_supported) {
  const SqlValue::Kind k =
      v.kind == SqlValue::Kind::kNull ? v.null_kind : v.kind;
  switch (k) {
    case SqlValue::Kind::kInt64:
      return 'b';
    case SqlValue::Kind::kDouble:
      return 'f';
    case SqlValue::Kind::kDateTime:
      return offset_supported ? 'o' : 't';
    default:
      return v.kind == SqlValue::Kind::kText && odbc::Utf16Length(v.s) > 4000
                 ? 'N'
                 : 'n';
  }
}

std::string_view TypeOfLetter(char c) {
  switch (c) {
    case 'b':
      return "bigint";
    case 'f':
      return "float";
    case 'o':
      return "datetimeoffset(7)";
    case 't':
      return "datetime";
    case 'N':
      return "nvarchar(max)";
    default:
      return "nvarchar(4000)";
  }
}

// "{call sp_executesql(?" + ",?" per further parameter + ")}", for up to
// kMaxKept parameters made once.
const std::u16string* CallText(std::size_t params) {
  constexpr std::size_t kMaxKept = 256;
  static const std::vector<std::u16string>* kept = [] {
    auto* v = new std::vector<std::u16string>();
    std::u16string text = u"{call sp_executesql(?";
    for (std::size_t n = 1; n <= kMaxKept; ++n) {
      v->push_back(text + u")}");
      text += u",?";
    }
    return v;
  }();
  if (params >= 1 && params <= kMaxKept) return &(*kept)[params - 1];
  // Longer calls are rare: made and kept once each.
  static std::mutex mu;
  static auto* more = new std::unordered_map<std::size_t, std::u16string>();
  std::lock_guard lock(mu);
  auto [it, added] = more->try_emplace(params);
  if (added) {
    std::u16string& text = it->second;
    text = u"{call sp_executesql(?";
    for (std::size_t n = 1; n < params; ++n) text += u",?";
    text += u")}";
  }
  return &it->second;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

// The UTF-16 forms of the statement texts and declarations this thread has
// sent. Bounded: emptied when full.
struct KeptTexts {
  static constexpr std::size_t kLimit = 512;
  static constexpr std::size_t kLongest =
      16 * 1024;  // longer texts are not kept
  std::unordered_map<std::string, std::shared_ptr<const std::u16string>,
                     StringHash, std::equal_to<>>
      texts, declarations;

  std::shared_ptr<const std::u16string> Get(
      std::unordered_map<std::string, std::shared_ptr<const std::u16string>,
                         StringHash, std::equal_to<>>& map,
      std::string_view key, std::u16string (*make)(std::string_view)) {
    if (key.size() > kLongest)
      return std::make_shared<const std::u16string>(make(key));
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    if (map.size() >= kLimit) map.clear();
    auto made = std::make_shared<const std::u16string>(make(key));
    map.emplace(std::string(key), made);
    return made;
  }
};

KeptTexts& Kept() {
  thread_local KeptTexts kept;
  return kept;
}

std::u16string Utf16Of(std::string_view s) { return odbc::ToUtf16(s); }

// "@p1 bigint,@p2 nvarchar(4000)" from the letters of TypeLetter.
std::u16string DeclarationOf(std::string_view letters) {
  std::string decl;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (i) decl += ',';
    fmt::format_to(std::back_inserter(decl), "@p{} {}", i + 1,
                   TypeOfLetter(letters[i]));
  }
  return odbc::ToUtf16(decl);
}

odbc::Param::Type TypeOf(SqlValue::Kind k) {
  switch (k) {
    case SqlValue::Kind::kInt64:
      return odbc::Param::Type::kBigint;
    case SqlValue::Kind::kDouble:
      return odbc::Param::Type::kFloat;
    default:
      return odbc::Param::Type::kNText;
  }
}

void SetParam(odbc::Param& p, const SqlValue& v, bool offset_supported) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      p.type = odbc::Param::Type::kNull;
      p.null_type = TypeOf(v.null_kind);
      break;
    case SqlValue::Kind::kInt64:
      p.type = odbc::Param::Type::kBigint;
      p.i = v.i;
      break;
    case SqlValue::Kind::kDouble:
      p.type = odbc::Param::Type::kFloat;
      p.d = v.d;
      break;
    case SqlValue::Kind::kText:
      p.type = odbc::Param::Type::kNText;
      p.own = odbc::ToUtf16(v.s);
      break;
    case SqlValue::Kind::kDateTime: {
      // The driver cannot send an offset natively; the server converts this
      // text to the declared datetimeoffset(7) (or datetime).
      p.type = odbc::Param::Type::kNText;
      const std::string text =
          offset_supported
              ? v.t.OffsetText()
              : v.t.DateTimeText() +
                    fmt::format(".{:03}", v.t.nanosecond / 1'000'000);
      p.own = odbc::ToUtf16(text);
      break;
    }
  }
}

}  // namespace

std::string_view Declared(const SqlValue& v, bool offset_supported) {
  return TypeOfLetter(TypeLetter(v, offset_supported));
}

Call MakeCall(const Statement& st, bool offset_supported) {
  KeptTexts& kept = Kept();
  Call call;
  call.params.resize(st.args.empty() ? 1 : st.args.size() + 2);
  call.text = CallText(call.params.size());
  call.statement16 = kept.Get(kept.texts, st.text, &Utf16Of);
  call.params[0].type = odbc::Param::Type::kNText;
  call.params[0].shared = call.statement16.get();
  if (st.args.empty()) return call;
  char letters_buf[64];
  std::string letters_long;
  std::string_view letters;
  if (st.args.size() <= sizeof(letters_buf)) {
    for (std::size_t i = 0; i < st.args.size(); ++i) {
      letters_buf[i] = TypeLetter(st.args[i], offset_supported);
    }
    letters = std::string_view(letters_buf, st.args.size());
  } else {
    for (const SqlValue& v : st.args)
      letters_long += TypeLetter(v, offset_supported);
    letters = letters_long;
  }
  call.declaration16 = kept.Get(kept.declarations, letters, &DeclarationOf);
  call.params[1].type = odbc::Param::Type::kNText;
  call.params[1].shared = call.declaration16.get();
  for (std::size_t i = 0; i < st.args.size(); ++i) {
    SetParam(call.params[i + 2], st.args[i], offset_supported);
  }
  return call;
}

}  // namespace itemgate::db::internal
