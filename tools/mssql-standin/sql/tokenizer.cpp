// T-SQL tokenizer.
#include "sql/tokenizer.h"

#include <cctype>
#include <utility>

#include "common/ascii.h"

namespace standin::sql {

namespace {

bool WordStart(unsigned char c) {
  return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80;
}
bool WordPart(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '#' || c == '$' || c == '@' ||
         c >= 0x80;
}

// The first few characters of the text at `pos`, as SQL Server quotes them in
// "Incorrect syntax near" messages.
std::string Near(const std::string& text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() &&
         !std::isspace(static_cast<unsigned char>(text[end])) && end - pos < 30)
    ++end;
  if (end == pos) end = pos + 1;
  return text.substr(pos, end - pos);
}

}  // namespace

bool Token::Is(const char* word) const {
  if (kind != TokenKind::kWord) return false;
  std::size_t i = 0;
  for (; word[i] != 0; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  }
  return i == text.size();
}

std::string Lower(std::string s) { return common::AsciiLower(std::move(s)); }

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<SyntaxError> Tokenize(const std::string& text,
                                    std::vector<Token>* out) {
  out->clear();
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto push = [&](TokenKind kind, std::size_t begin, std::size_t end,
                  std::string value) {
    Token t;
    t.kind = kind;
    t.text = text.substr(begin, end - begin);
    t.value = std::move(value);
    t.begin = begin;
    t.end = end;
    out->push_back(std::move(t));
  };
  // Reads a quoted run starting after the opening quote; `close` doubled
  // stands for itself. Returns false when the text ends first.
  auto quoted = [&](std::size_t start, char close, std::string* value,
                    std::size_t* end) {
    std::size_t j = start;
    while (j < n) {
      if (text[j] == close) {
        if (j + 1 < n && text[j + 1] == close) {
          value->push_back(close);
          j += 2;
          continue;
        }
        *end = j + 1;
        return true;
      }
      value->push_back(text[j++]);
    }
    return false;
  };

  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      int depth = 0;
      std::size_t j = i;
      while (j < n) {
        if (text[j] == '/' && j + 1 < n && text[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (text[j] == '*' && j + 1 < n && text[j + 1] == '/') {
          j += 2;
          if (--depth == 0) break;
        } else {
          ++j;
        }
      }
      if (depth != 0) return SyntaxError{113, "Missing end comment mark '*/'."};
      i = j;
      continue;
    }
    if ((c == 'N' || c == 'n') && i + 1 < n && text[i + 1] == '\'') {
      std::string value;
      std::size_t end = 0;
      if (!quoted(i + 2, '\'', &value, &end))
        return SyntaxError{
            105, "Unclosed quotation mark after the character string '" +
                     value + "'."};
      push(TokenKind::kNString, i, end, std::move(value));
      i = end;
      continue;
    }
    if (c == '\'') {
      std::string value;
      std::size_t end = 0;
      if (!quoted(i + 1, '\'', &value, &end))
        return SyntaxError{
            105, "Unclosed quotation mark after the character string '" +
                     value + "'."};
      push(TokenKind::kString, i, end, std::move(value));
      i = end;
      continue;
    }
    if (c == '[' || c == '"') {
      std::string value;
      std::size_t end = 0;
      if (!quoted(i + 1, c == '[' ? ']' : '"', &value, &end))
        return SyntaxError{
            105, "Unclosed quotation mark after the character string '" +
                     value + "'."};
      push(TokenKind::kQuotedIdent, i, end, std::move(value));
      i = end;
      continue;
    }
    if (c == '@') {
      bool sys = i + 1 < n && text[i + 1] == '@';
      std::size_t j = i + (sys ? 2 : 1);
      while (j < n && WordPart(static_cast<unsigned char>(text[j]))) ++j;
      if (j == i + (sys ? 2 : 1))
        return SyntaxError{102, "Incorrect syntax near '@'."};
      push(sys ? TokenKind::kSysVar : TokenKind::kParam, i, j,
           text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      std::size_t j = i + 2;
      while (j < n && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
      push(TokenKind::kBinary, i, j, text.substr(i + 2, j - i - 2));
      i = j;
      continue;
    }
    if (std::isdigit(c) ||
        (c == '.' && i + 1 < n &&
         std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      std::size_t j = i;
      while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < n && text[j] == '.') {
        ++j;
        while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      }
      if (j < n && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < n && std::isdigit(static_cast<unsigned char>(text[k]))) {
          j = k;
          while (j < n && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        }
      }
      push(TokenKind::kNumber, i, j, text.substr(i, j - i));
      i = j;
      continue;
    }
    if (WordStart(c)) {
      std::size_t j = i;
      while (j < n && WordPart(static_cast<unsigned char>(text[j]))) ++j;
      push(TokenKind::kWord, i, j, text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '(':
        push(TokenKind::kLParen, i, i + 1, "");
        ++i;
        continue;
      case ')':
        push(TokenKind::kRParen, i, i + 1, "");
        ++i;
        continue;
      case ',':
        push(TokenKind::kComma, i, i + 1, "");
        ++i;
        continue;
      case '.':
        push(TokenKind::kDot, i, i + 1, "");
        ++i;
        continue;
      case ';':
        push(TokenKind::kSemicolon, i, i + 1, "");
        ++i;
        continue;
      default:
        break;
    }
    static const char* const kTwo[] = {"!=", "<>", "<=", ">=", "!<", "!>"};
    bool matched = false;
    for (const char* op : kTwo) {
      if (i + 1 < n && text[i] == op[0] && text[i + 1] == op[1]) {
        push(TokenKind::kOp, i, i + 2, "");
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::string("=<>+-*/%&|^~").find(static_cast<char>(c)) !=
        std::string::npos) {
      push(TokenKind::kOp, i, i + 1, "");
      ++i;
      continue;
    }
    return SyntaxError{102, "Incorrect syntax near '" + Near(text, i) + "'."};
  }
  return std::nullopt;
}

}  // namespace standin::sql
