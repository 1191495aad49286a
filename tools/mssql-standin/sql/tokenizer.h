// T-SQL tokenizer: turns a batch into tokens (identifiers, literals,
// parameters, operators) with their positions in the original text.
// Comments are dropped.
//
//   std::vector<Token> tokens;
//   std::optional<SyntaxError> err = Tokenize(text, &tokens);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace standin::sql {

enum class TokenKind {
  kWord,          // bare identifier or keyword: sx#, SELECT, t_item_info
  kQuotedIdent,   // [x] or "x"; value holds the name
  kString,        // 'x'; value holds the content, quotes undoubled
  kNString,       // N'x'
  kNumber,        // 12, 1.5, 1e3
  kBinary,        // 0x1F
  kParam,         // @name; value holds the name with '@'
  kSysVar,        // @@ROWCOUNT
  kOp,            // = != <> < > <= >= + - * / % & | ^ ~ !< !>
  kLParen,
  kRParen,
  kComma,
  kDot,
  kSemicolon,
};

struct Token {
  TokenKind kind = TokenKind::kWord;
  std::string text;   // exactly as written
  std::string value;  // identifier name, string content, parameter name
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character

  // Case-insensitive keyword test for bare words.
  bool Is(const char* word) const;
  bool IsOp(const char* op) const { return kind == TokenKind::kOp && text == op; }
};

struct SyntaxError {
  int number = 102;
  std::string message;
};

// Splits `text` into tokens. Unclosed strings, identifiers or comments give
// an error in SQL Server's words (105 / 102).
std::optional<SyntaxError> Tokenize(const std::string& text, std::vector<Token>* out);

// ASCII lower-case copy.
std::string Lower(std::string s);
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace standin::sql
