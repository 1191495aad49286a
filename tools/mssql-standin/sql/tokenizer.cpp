// T-SQL tokenizer.
#include "sql/tokenizer.h"

#include <cctype>
#include <utility>

#include "common/ascii.h"

namespace standin::sql {

namespace {

// Bytes from 0x80 up count as letters, so the bytes of a multi-byte character stay inside one
// word. Digits, '$' and '@' are missing here on purpose of order: a digit starts a number and '@'
// a variable, while WordPart accepts all three once a word has begun.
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
  // Stops at white space or after 30 bytes, whichever comes first.
  std::size_t end = pos;
  while (end < text.size() &&
         !std::isspace(static_cast<unsigned char>(text[end])) && end - pos < 30)
    ++end;
  // When `pos` sits on white space the run is empty, so one character is taken to give the message
  // something to quote. `pos` must not lie beyond the end of the text, or substr throws.
  if (end == pos) end = pos + 1;
  return text.substr(pos, end - pos);
}

// One pass over a batch's text. Each Read* reads the token at `i_` when it
// starts there and says whether it did; a malformed one sets `error_`.
class Lexer {
 public:
  // Keeps a reference to the text and the caller's pointer, so both must outlive the lexer.
  Lexer(const std::string& text, std::vector<Token>* out)
      : text_(text), n_(text.size()), out_(out) {}

  std::optional<SyntaxError> Run() {
    // A reader that meets a malformed token returns true and may leave `i_` where it was; the test
    // of `error_` is what ends the loop then.
    while (i_ < n_ && !error_) {
      if (std::isspace(static_cast<unsigned char>(text_[i_]))) {
        ++i_;
        continue;
      }
      // The order matters. Comments go first because '-' and '/' are also operators, ReadQuoted
      // precedes ReadWord so that N'x' is not read as the word N, and ReadNumber precedes
      // ReadSymbol so that .5 is not split at its dot.
      if (SkipComment() || ReadQuoted() || ReadVariable() || ReadNumber() ||
          ReadWord() || ReadSymbol())
        continue;
      // Reached when no reader accepts the character, for example a '?' or a '!' that does not
      // begin a two-character operator.
      return SyntaxError{102,
                         "Incorrect syntax near '" + Near(text_, i_) + "'."};
    }
    return error_;
  }

 private:
  // Gives '\0' past the end, which lets the readers look one or two characters ahead without a
  // bounds check of their own.
  char At(std::size_t i) const { return i < n_ ? text_[i] : '\0'; }
  bool DigitAt(std::size_t i) const {
    return i < n_ && std::isdigit(static_cast<unsigned char>(text_[i]));
  }

  // Adds the token [begin, end) and moves past it.
  void Push(TokenKind kind, std::size_t begin, std::size_t end,
            std::string value) {
    Token t;
    t.kind = kind;
    // `text` is cut from the source while `value` comes from the caller, so for 'it''s' the first
    // keeps the quotes and the second is it's.
    t.text = text_.substr(begin, end - begin);
    t.value = std::move(value);
    t.begin = begin;
    t.end = end;
    out_->push_back(std::move(t));
    i_ = end;
  }

  // Reads a quoted run starting after the opening quote; `close` doubled
  // stands for itself. Returns false when the text ends first.
  bool Quoted(std::size_t start, char close, std::string* value,
              std::size_t* end) const {
    std::size_t j = start;
    while (j < n_) {
      if (text_[j] == close) {
        // Tested before the run is closed. In 'it''s' the quote at offset 3 has another at 4, so
        // one quote is stored and reading goes on at 5; the quote at 6 stands alone and the end
        // becomes 7. In the same way [a]]b] yields a]b.
        if (j + 1 < n_ && text_[j + 1] == close) {
          value->push_back(close);
          j += 2;
          continue;
        }
        *end = j + 1;
        return true;
      }
      value->push_back(text_[j++]);
    }
    return false;
  }

  // -- to the end of the line; /* */ nested.
  bool SkipComment() {
    // The newline itself is left for Run to skip as white space. A comment that runs to the end of
    // the text is complete.
    if (At(i_) == '-' && At(i_ + 1) == '-') {
      while (i_ < n_ && text_[i_] != '\n') ++i_;
      return true;
    }
    if (!(At(i_) == '/' && At(i_ + 1) == '*')) return false;
    int depth = 0;
    std::size_t j = i_;
    while (j < n_) {
      if (text_[j] == '/' && j + 1 < n_ && text_[j + 1] == '*') {
        ++depth;
        j += 2;
      } else if (text_[j] == '*' && j + 1 < n_ && text_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) break;
      } else {
        ++j;
      }
    }
    // A depth above zero means that the text ran out first.
    if (depth != 0) error_ = SyntaxError{113, "Missing end comment mark '*/'."};
    i_ = j;
    return true;
  }

  // N'...', '...', [...] and "...".
  bool ReadQuoted() {
    char c = At(i_);
    TokenKind kind;
    std::size_t start;
    char close = '\'';
    // An N counts as a prefix only when the quote follows directly; otherwise it is left to
    // ReadWord.
    if ((c == 'N' || c == 'n') && At(i_ + 1) == '\'') {
      kind = TokenKind::kNString;
      start = i_ + 2;
    } else if (c == '\'') {
      kind = TokenKind::kString;
      start = i_ + 1;
    } else if (c == '[' || c == '"') {
      kind = TokenKind::kQuotedIdent;
      start = i_ + 1;
      // Only the closing character is special inside the quotes, so a '[' within [...] is plain
      // content.
      close = c == '[' ? ']' : '"';
    } else {
      return false;
    }
    std::string value;
    std::size_t end = 0;
    // Returns true although no token is added, because the input was recognised; Run then sees
    // `error_` and stops. The message carries all the content read up to the end of the text.
    if (!Quoted(start, close, &value, &end)) {
      error_ = SyntaxError{
          105, "Unclosed quotation mark after the character string '" + value +
                   "'."};
      return true;
    }
    Push(kind, i_, end, std::move(value));
    return true;
  }

  // @name and @@name.
  bool ReadVariable() {
    if (At(i_) != '@') return false;
    bool sys = At(i_ + 1) == '@';
    // The prefix is stepped over first, so that the check below can tell a bare @ or @@ from a
    // name.
    std::size_t j = i_ + (sys ? 2 : 1);
    while (j < n_ && WordPart(static_cast<unsigned char>(text_[j]))) ++j;
    if (j == i_ + (sys ? 2 : 1)) {
      error_ = SyntaxError{102, "Incorrect syntax near '@'."};
      return true;
    }
    // The value keeps its '@', and the translator looks parameters up by that spelling in lower
    // case.
    Push(sys ? TokenKind::kSysVar : TokenKind::kParam, i_, j,
         text_.substr(i_, j - i_));
    return true;
  }

  // 0x1F, 12, 1.5, .5, 1e3.
  bool ReadNumber() {
    // Must come before the decimal case, which would read 0x1F as the number 0 followed by the
    // word x1F. The value holds the digits without the prefix, here 1F, and is empty for a bare
    // 0x.
    if (At(i_) == '0' && (At(i_ + 1) == 'x' || At(i_ + 1) == 'X')) {
      std::size_t j = i_ + 2;
      while (j < n_ && std::isxdigit(static_cast<unsigned char>(text_[j]))) ++j;
      Push(TokenKind::kBinary, i_, j, text_.substr(i_ + 2, j - i_ - 2));
      return true;
    }
    // A dot starts a number only when a digit follows, which leaves the dot of t.name to
    // ReadSymbol.
    if (!(DigitAt(i_) || (At(i_) == '.' && DigitAt(i_ + 1)))) return false;
    std::size_t j = i_;
    while (DigitAt(j)) ++j;
    if (At(j) == '.') {
      ++j;
      while (DigitAt(j)) ++j;
    }
    if (At(j) == 'e' || At(j) == 'E') {
      // `k` looks ahead and `j` moves only once a digit is found. So 1e3 is one number, while 12em
      // gives the number 12 and then the word em.
      std::size_t k = j + 1;
      if (At(k) == '+' || At(k) == '-') ++k;
      if (DigitAt(k)) {
        j = k;
        while (DigitAt(j)) ++j;
      }
    }
    Push(TokenKind::kNumber, i_, j, text_.substr(i_, j - i_));
    return true;
  }

  bool ReadWord() {
    // Keywords are not told apart here; they become kWord tokens like any name, and later code
    // asks Token::Is.
    if (!WordStart(static_cast<unsigned char>(text_[i_]))) return false;
    std::size_t j = i_;
    while (j < n_ && WordPart(static_cast<unsigned char>(text_[j]))) ++j;
    Push(TokenKind::kWord, i_, j, text_.substr(i_, j - i_));
    return true;
  }

  // Punctuation and operators.
  bool ReadSymbol() {
    switch (text_[i_]) {
      case '(':
        // Punctuation and operators carry an empty value, so they are recognised by kind or by
        // `text`.
        Push(TokenKind::kLParen, i_, i_ + 1, "");
        return true;
      case ')':
        Push(TokenKind::kRParen, i_, i_ + 1, "");
        return true;
      case ',':
        Push(TokenKind::kComma, i_, i_ + 1, "");
        return true;
      case '.':
        Push(TokenKind::kDot, i_, i_ + 1, "");
        return true;
      case ';':
        Push(TokenKind::kSemicolon, i_, i_ + 1, "");
        return true;
      default:
        break;
    }
    static const char* const kTwo[] = {"!=", "<>", "<=", ">=", "!<", "!>"};
    // Pairs are tried before single characters, or <= would come out as < and =.
    for (const char* op : kTwo) {
      if (i_ + 1 < n_ && text_[i_] == op[0] && text_[i_ + 1] == op[1]) {
        Push(TokenKind::kOp, i_, i_ + 2, "");
        return true;
      }
    }
    if (std::string("=<>+-*/%&|^~").find(text_[i_]) != std::string::npos) {
      Push(TokenKind::kOp, i_, i_ + 1, "");
      return true;
    }
    return false;
  }

  const std::string& text_;
  const std::size_t n_;
  std::vector<Token>* out_;
  std::size_t i_ = 0;
  std::optional<SyntaxError> error_;
};

}  // namespace

bool Token::Is(const char* word) const {
  // A quoted name never matches a keyword, so a column written [from] cannot be taken for FROM.
  if (kind != TokenKind::kWord) return false;
  std::size_t i = 0;
  for (; word[i] != 0; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  }
  // True only when both words end together: for the text "inner" and the word "in" the loop stops
  // at 2, which is not 5.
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
  // Old contents of `out` are dropped. After an error it still holds the tokens read before the
  // bad one, so callers should check the result first.
  out->clear();
  return Lexer(text, out).Run();
}

}  // namespace standin::sql
