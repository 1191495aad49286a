// '+' as SQL Server reads it: between texts a concatenation, between numbers
// an addition. The translator writes every '+' that joins two operands as a
// call of tsql_add, which decides by the values.
#include <utility>

#include "sql/translate_internal.h"

namespace standin::sql::internal {

namespace {

// Whether `t` can end an operand (a '+' after it joins two operands).
bool OperandEnd(const Token& t) {
  switch (t.kind) {
    case TokenKind::kQuotedIdent:
    case TokenKind::kString:
    case TokenKind::kNString:
    case TokenKind::kNumber:
    case TokenKind::kBinary:
    case TokenKind::kParam:
    case TokenKind::kSysVar:
    case TokenKind::kRParen:
      return true;
    case TokenKind::kWord:
      return !IsBoundaryWord(t) || t.Is("end");
    default:
      return false;
  }
}

// Calls visit(i) for every token of [b, e) outside parentheses (a closing
// one included); a CASE ... END is passed over whole.
template <typename Visit>
void ForTopLevel(const Tokens& in, std::size_t b, std::size_t e, Visit visit) {
  int depth = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (depth == 0 && in[i].Is("case")) {
      i = MatchingEnd(in, i, e);
      continue;
    }
    if (in[i].kind == TokenKind::kLParen) ++depth;
    if (in[i].kind == TokenKind::kRParen) --depth;
    if (depth == 0) visit(i);
  }
}

// Copies [b,e) rewriting inside every parenthesised group and CASE.
void CopyTerm(const Tokens& in, std::size_t b, std::size_t e, Tokens* out) {
  for (std::size_t i = b; i < e; ++i) {
    bool is_case = in[i].Is("case");
    if (!is_case && in[i].kind != TokenKind::kLParen) {
      out->push_back(in[i]);
      continue;
    }
    std::size_t close =
        is_case ? MatchingEnd(in, i, e) : MatchingParen(in, i, e);
    out->push_back(in[i]);
    RewritePlus(in, i + 1, close, out);
    if (close < e) out->push_back(in[close]);
    i = close;
  }
}

// One expression without separators: its terms joined by '+' become nested
// tsql_add calls, left to right.
void RewriteSegment(const Tokens& in, std::size_t b, std::size_t e,
                    Tokens* out) {
  std::vector<std::pair<std::size_t, std::size_t>> terms;
  std::size_t start = b;
  ForTopLevel(in, b, e, [&](std::size_t i) {
    if (in[i].IsOp("+") && i > start && OperandEnd(in[i - 1])) {
      terms.push_back({start, i});
      start = i + 1;
    }
  });
  terms.push_back({start, e});
  if (terms.size() == 1) {
    CopyTerm(in, b, e, out);
    return;
  }
  Tokens acc;
  CopyTerm(in, terms[0].first, terms[0].second, &acc);
  for (std::size_t k = 1; k < terms.size(); ++k) {
    Tokens next;
    next.push_back(Synthetic(TokenKind::kWord, "tsql_add"));
    next.push_back(Synthetic(TokenKind::kLParen, "("));
    next.insert(next.end(), acc.begin(), acc.end());
    next.push_back(Synthetic(TokenKind::kComma, ","));
    CopyTerm(in, terms[k].first, terms[k].second, &next);
    next.push_back(Synthetic(TokenKind::kRParen, ")"));
    acc = std::move(next);
  }
  out->insert(out->end(), acc.begin(), acc.end());
}

}  // namespace

void RewritePlus(const Tokens& in, std::size_t b, std::size_t e, Tokens* out) {
  std::size_t seg = b;
  ForTopLevel(in, b, e, [&](std::size_t i) {
    bool boundary = in[i].kind == TokenKind::kComma ||
                    in[i].kind == TokenKind::kSemicolon ||
                    IsComparison(in[i]) ||
                    (IsBoundaryWord(in[i]) &&
                     !((in[i].Is("left") || in[i].Is("right")) && i + 1 < e &&
                       in[i + 1].kind == TokenKind::kLParen));
    if (!boundary) return;
    RewriteSegment(in, seg, i, out);
    out->push_back(in[i]);
    seg = i + 1;
  });
  RewriteSegment(in, seg, e, out);
}

}  // namespace standin::sql::internal
