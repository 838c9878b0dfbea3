/*
 * Parses a small formula language (logic, comparisons, arithmetic, quoted texts, names) into a
 * tree and evaluates it. Lexer cuts the text into tokens, Parser pulls them one at a time and
 * builds Node objects by recursive descent, and Evaluator walks the tree, asking the caller's
 * resolver for the value of each name it reaches. TExpression keeps the finished tree, so one
 * Parse can serve many Evaluate calls with different resolvers. Failures at either stage come back
 * as false plus an ExprError holding a message and, where a token is to blame, its 1-based
 * position.
 */
#include "core/expr.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace core {

// ---------------------------------------------------------------- Values

ExprValue ExprValue::OfInteger(int64_t v) {
  // Each factory sets the type and the one field that goes with it; the other fields keep their
  // defaults, so readers must check type before touching a field.
  ExprValue r;
  r.type = ExprType::Integer;
  r.integer = v;
  return r;
}

ExprValue ExprValue::OfDouble(double v) {
  ExprValue r;
  r.type = ExprType::Double;
  r.number = v;
  return r;
}

ExprValue ExprValue::OfText(std::string_view v) {
  ExprValue r;
  r.type = ExprType::Text;
  r.text.assign(v);
  return r;
}

ExprValue ExprValue::OfBoolean(bool v) {
  ExprValue r;
  r.type = ExprType::Boolean;
  r.boolean = v;
  return r;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text that reads wholly as a decimal number: an optional sign, digits,
// optionally "." and more digits. Integers beyond 64 bits read as doubles.
bool ReadNumberText(std::string_view s, ExprValue& out) {
  // The whole text must match: "+5" and "-2.50" are accepted, while "", ".5", "5." and " 5" are
  // not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t digitsStart = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digitsStart) return false;
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t fracStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == fracStart) return false;
    fraction = true;
  }
  if (i != s.size()) return false;
  // from_chars takes no "+".
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  if (!fraction) {
    int64_t v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // An integer that does not fit falls through to the double conversion: "9223372036854775808"
    // (2^63) comes out as a Double instead of failing.
    if (res.ec == std::errc() && res.ptr == body.data() + body.size()) {
      out = ExprValue::OfInteger(v);
      return true;
    }
  }
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ptr != body.data() + body.size()) return false;
  if (res.ec == std::errc::result_out_of_range || !std::isfinite(d)) return false;
  out = ExprValue::OfDouble(d);
  return true;
}

// Numbers and booleans as a number (booleans 1 / 0); texts: false.
bool AsNumber(const ExprValue& v, ExprValue& out) {
  // Callers use the false result to report a text operand with a message of their own; even a text
  // such as '5' is not converted here.
  switch (v.type) {
    case ExprType::Integer:
    case ExprType::Double:
      out = v;
      return true;
    case ExprType::Boolean:
      out = ExprValue::OfInteger(v.boolean ? 1 : 0);
      return true;
    case ExprType::Text:
      return false;
  }
  return false;
}

// Expects a value that has passed AsNumber, since anything but a Double is read through its
// integer field. Integers beyond 2^53 may be rounded.
double ToDouble(const ExprValue& v) {
  return v.type == ExprType::Double ? v.number : static_cast<double>(v.integer);
}

const char* TypeName(ExprType t) {
  switch (t) {
    case ExprType::Integer: return "an integer";
    case ExprType::Double: return "a number";
    case ExprType::Text: return "a text";
    case ExprType::Boolean: return "a boolean";
  }
  return "a value";
}

}  // namespace

// Fractions are cut towards zero: 12.9 and the text "12.9" give 12, and -3.7 gives -3. On false,
// out is left unchanged.
bool ExprValueToInteger(const ExprValue& value, int64_t& out) {
  ExprValue n;
  if (value.type == ExprType::Text) {
    if (!ReadNumberText(value.text, n)) return false;
  } else {
    // The result can be ignored because AsNumber refuses only texts, which the branch above has
    // handled.
    AsNumber(value, n);
  }
  if (n.type == ExprType::Integer) {
    out = n.integer;
    return true;
  }
  // The range test below must come before the cast, as casting a double that does not fit is
  // undefined behaviour. Its negated form also turns away NaN, for which both comparisons are
  // false.
  const double t = std::trunc(n.number);
  // The doubles that fit: [-2^63, 2^63).
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(t);
  return true;
}

// Decides whether a final result counts as met, and is stricter than the truth test inside "and",
// "or" and "not": there any non-zero number is true, here an integer must be above 0 and a double
// at least 1. So -1 and 0.5 do not hold, the text "2" does, and a text that is no number does not.
bool ExprValueHolds(const ExprValue& value) {
  ExprValue n;
  if (value.type == ExprType::Text) {
    if (!ReadNumberText(value.text, n)) return false;
  } else {
    AsNumber(value, n);
  }
  if (n.type == ExprType::Integer) return n.integer > 0;
  return n.number >= 1.0;
}

// ---------------------------------------------------------------- Tree

enum class Op : uint8_t {
  Or, And, Not,
  Eq, Ne, Lt, Le, Gt, Ge,
  Add, Sub, Mul, Div,
  Neg, Pos,
};

// The kind says which fields are in use. Chains of one operator level are stored flat, so a long
// sum makes one wide node and not a deep tree; depth grows only through brackets, signs and "not",
// which the parser limits. That also bounds the recursion when the tree is evaluated or destroyed.
struct TExpression::Node {
  enum class Kind : uint8_t { Literal, Name, Logic, Unary, Compare, Arith };
  Kind kind = Kind::Literal;
  int position = 0;  // 1-based position of the token that names the node
  ExprValue literal;
  std::string name;
  // Logic and Arith: a chain of operands; ops[i] (at opPositions[i]) joins
  // operands[i] and operands[i + 1]. Unary: one operand. Compare: two.
  std::vector<std::unique_ptr<Node>> operands;
  std::vector<Op> ops;
  std::vector<int> opPositions;
  Op op = Op::Or;  // Unary and Compare
};

using Node = TExpression::Node;

namespace {

// ---------------------------------------------------------------- Tokens

enum class Tok : uint8_t {
  End, Number, Text, Name, True, False, And, Or, Not,
  Eq, Ne, Lt, Le, Gt, Ge, Plus, Minus, Star, Slash, LParen, RParen,
};

// Numbers arrive already converted and text literals already unquoted, so the parser never goes
// back to the source text.
struct Token {
  Tok kind = Tok::End;
  int position = 0;
  std::string text;  // names and text literals
  ExprValue number;  // number literals
};

// Ignores ASCII case in word; keyword itself must be given in lower case. The final length test
// demands a full match: "android" against "and" passes the loop, but 3 is not 7, so it stays a
// name.
bool KeywordIs(std::string_view word, const char* keyword) {
  size_t i = 0;
  for (; keyword[i] != 0; ++i) {
    if (i >= word.size()) return false;
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return i == word.size();
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips blanks and reads one token. At the end of the text pos_ no longer moves, so further
  // calls keep returning End. False means error has been filled in here, without going through the
  // parser's Fail.
  bool Next(Token& tok, ExprError& error) {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    // A fresh token drops the text and number of the previous one, since ReadText appends to
    // tok.text.
    tok = Token();
    tok.position = static_cast<int>(pos_) + 1;
    if (pos_ >= text_.size()) {
      tok.kind = Tok::End;
      return true;
    }
    const char c = text_[pos_];
    // The character after c, or '\0' at the end, lets two-character operators be recognised
    // without reading past the text.
    const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    if (IsDigit(c)) return ReadNumber(tok, error);
    if (IsNameStart(c)) {
      size_t start = pos_;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
      std::string_view word = text_.substr(start, pos_ - start);
      // Keywords are tested before names, so a name spelled like one in any letter case can't
      // reach the resolver.
      if (KeywordIs(word, "and")) tok.kind = Tok::And;
      else if (KeywordIs(word, "or")) tok.kind = Tok::Or;
      else if (KeywordIs(word, "not")) tok.kind = Tok::Not;
      else if (KeywordIs(word, "true")) tok.kind = Tok::True;
      else if (KeywordIs(word, "false")) tok.kind = Tok::False;
      else {
        tok.kind = Tok::Name;
        // Names keep their letter case; whether case matters is up to the resolver.
        tok.text.assign(word);
      }
      return true;
    }
    if (c == '\'') return ReadText(tok, error);
    auto two = [&](Tok k) { tok.kind = k; pos_ += 2; return true; };
    auto one = [&](Tok k) { tok.kind = k; pos_ += 1; return true; };
    switch (c) {
      case '(': return one(Tok::LParen);
      case ')': return one(Tok::RParen);
      case '+': return one(Tok::Plus);
      case '-': return one(Tok::Minus);
      case '*': return one(Tok::Star);
      case '/': return one(Tok::Slash);
      // "=" and "==" mean the same, as do "<>" and "!=" below.
      case '=': return n == '=' ? two(Tok::Eq) : one(Tok::Eq);
      case '<':
        if (n == '>') return two(Tok::Ne);
        if (n == '=') return two(Tok::Le);
        return one(Tok::Lt);
      case '>': return n == '=' ? two(Tok::Ge) : one(Tok::Gt);
      // A lone "!" yields the same token as the word "not" and so binds just as loosely: "!a = b"
      // means not (a = b).
      case '!': return n == '=' ? two(Tok::Ne) : one(Tok::Not);
      case '&':
        if (n == '&') return two(Tok::And);
        break;
      case '|':
        if (n == '|') return two(Tok::Or);
        break;
      default:
        break;
    }
    // A single '&' or '|' also ends up here, because only the doubled forms are operators.
    error.position = tok.position;
    error.message = std::string("unexpected character '") + c + "'";
    return false;
  }

 private:
  // Reads digits only; a sign is a token of its own, so a literal is never negative.
  bool ReadNumber(Token& tok, ExprError& error) {
    size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    // The point belongs to the number only when a digit follows. In "1." the number ends at 1 and
    // the point is then reported as an unexpected character at position 2.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsDigit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    std::string_view s = text_.substr(start, pos_ - start);
    tok.kind = Tok::Number;
    if (s.find('.') == std::string_view::npos) {
      int64_t v = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), v);
      // Unlike ReadNumberText, an integer literal beyond 64 bits is an error and does not become a
      // double.
      if (res.ec != std::errc()) {
        error.position = tok.position;
        error.message = "number out of range";
        return false;
      }
      tok.number = ExprValue::OfInteger(v);
      return true;
    }
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    if (res.ec != std::errc() || !std::isfinite(d)) {
      error.position = tok.position;
      error.message = "number out of range";
      return false;
    }
    tok.number = ExprValue::OfDouble(d);
    return true;
  }

  bool ReadText(Token& tok, ExprError& error) {
    ++pos_;  // opening quote
    tok.kind = Tok::Text;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c != '\'') {
        tok.text.push_back(c);
        continue;
      }
      // A doubled quote stands for one quote inside the text: 'it''s' yields it's. A single one
      // closes the literal.
      if (pos_ < text_.size() && text_[pos_] == '\'') {
        tok.text.push_back('\'');
        ++pos_;
        continue;
      }
      return true;
    }
    // Reports the opening quote, as the end of the input would say little about where the text
    // began.
    error.position = tok.position;
    error.message = "text not closed";
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- Parser

class Parser {
 public:
  // Each level calls the next tighter one: or, and, not, comparison, + and -, * and /, sign,
  // primary. On entry cur_ is the first token of the construct; on success it is the first token
  // after it. A null result means failure with error_ already filled in, and callers pass it
  // straight up.
  Parser(std::string_view text, ExprError& error) : lexer_(text), error_(error) {}

  std::unique_ptr<Node> ParseAll() {
    if (!Advance()) return nullptr;
    if (cur_.kind == Tok::End) return Fail(cur_.position, "empty expression");
    std::unique_ptr<Node> root = ParseOr();
    if (!root) return nullptr;
    // A complete expression followed by more tokens is refused: "1 2" fails at the 2.
    if (cur_.kind != Tok::End) return Fail(cur_.position, "unexpected " + Describe(cur_));
    return root;
  }

 private:
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of expression";
      case Tok::Number: return "number";
      case Tok::Text: return "text";
      case Tok::Name: return "name '" + t.text + "'";
      case Tok::RParen: return "')'";
      case Tok::LParen: return "'('";
      default: return "operator";
    }
  }

  // Keeps an earlier message if there is one, and returns null so that a parse method can fail in
  // a single return statement.
  std::unique_ptr<Node> Fail(int position, std::string message) {
    if (error_.message.empty()) {
      error_.position = position;
      error_.message = std::move(message);
    }
    return nullptr;
  }

  bool Advance() { return lexer_.Next(cur_, error_); }

  // Called wherever the grammar recurses into itself: "not", a sign and "(". The limit keeps long
  // runs such as "((((" from exhausting the stack. Error paths may skip Leave, because a failure
  // abandons the whole parse.
  bool Enter(int position) {
    if (++depth_ > kExprMaxDepth) {
      Fail(position, "expression nested too deeply");
      return false;
    }
    return true;
  }
  void Leave() { --depth_; }

  // A chain of one operator level; a single operand is returned as it is.
  template <typename Sub, typename Match>
  std::unique_ptr<Node> ParseChain(Node::Kind kind, Sub sub, Match match) {
    // The member pointer sub parses one operand of the next tighter level; match tells whether a
    // token is an operator of this level and which one.
    std::unique_ptr<Node> first = (this->*sub)();
    if (!first) return nullptr;
    Op op;
    // With no operator following, the operand goes up unwrapped, so a plain "5" doesn't gain a
    // node for every level. op is read only after match returned true.
    if (!match(cur_.kind, op)) return first;
    auto chain = std::make_unique<Node>();
    chain->kind = kind;
    chain->position = first->position;
    chain->operands.push_back(std::move(first));
    // Operators and operands are collected in source order, which makes the level
    // left-associative: "10 - 4 - 3" becomes operands 10, 4, 3 with two Sub, later computed as (10
    // - 4) - 3 = 3.
    while (match(cur_.kind, op)) {
      chain->ops.push_back(op);
      // Each operator's own position is kept so that an overflow or a division by zero is reported
      // at the operator that caused it.
      chain->opPositions.push_back(cur_.position);
      if (!Advance()) return nullptr;
      std::unique_ptr<Node> next = (this->*sub)();
      if (!next) return nullptr;
      chain->operands.push_back(std::move(next));
    }
    return chain;
  }

  std::unique_ptr<Node> ParseOr() {
    return ParseChain(Node::Kind::Logic, &Parser::ParseAnd, [](Tok t, Op& op) {
      op = Op::Or;
      return t == Tok::Or;
    });
  }

  std::unique_ptr<Node> ParseAnd() {
    return ParseChain(Node::Kind::Logic, &Parser::ParseNot, [](Tok t, Op& op) {
      op = Op::And;
      return t == Tok::And;
    });
  }

  // Sits between "and" and the comparisons: "not a = b and c" reads as (not (a = b)) and c.
  // Calling itself for the operand allows "not not a".
  std::unique_ptr<Node> ParseNot() {
    if (cur_.kind != Tok::Not) return ParseCompare();
    const int position = cur_.position;
    if (!Enter(position)) return nullptr;
    if (!Advance()) return nullptr;
    std::unique_ptr<Node> operand = ParseNot();
    Leave();
    if (!operand) return nullptr;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Unary;
    node->op = Op::Not;
    node->position = position;
    node->operands.push_back(std::move(operand));
    return node;
  }

  static bool CompareOp(Tok t, Op& op) {
    switch (t) {
      case Tok::Eq: op = Op::Eq; return true;
      case Tok::Ne: op = Op::Ne; return true;
      case Tok::Lt: op = Op::Lt; return true;
      case Tok::Le: op = Op::Le; return true;
      case Tok::Gt: op = Op::Gt; return true;
      case Tok::Ge: op = Op::Ge; return true;
      default: return false;
    }
  }

  std::unique_ptr<Node> ParseCompare() {
    std::unique_ptr<Node> left = ParseAdd();
    if (!left) return nullptr;
    Op op;
    if (!CompareOp(cur_.kind, op)) return left;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Compare;
    node->op = op;
    node->position = cur_.position;
    if (!Advance()) return nullptr;
    std::unique_ptr<Node> right = ParseAdd();
    if (!right) return nullptr;
    // "1 < 2 < 3" is refused at the second "<". The call may overwrite the local op, but node->op
    // has already taken the first operator. Brackets make such a form legal: in "(1 < 2) < 3" the
    // boolean counts as 1.
    if (CompareOp(cur_.kind, op)) return Fail(cur_.position, "comparisons cannot be chained");
    node->operands.push_back(std::move(left));
    node->operands.push_back(std::move(right));
    return node;
  }

  std::unique_ptr<Node> ParseAdd() {
    return ParseChain(Node::Kind::Arith, &Parser::ParseMul, [](Tok t, Op& op) {
      if (t == Tok::Plus) { op = Op::Add; return true; }
      if (t == Tok::Minus) { op = Op::Sub; return true; }
      return false;
    });
  }

  std::unique_ptr<Node> ParseMul() {
    return ParseChain(Node::Kind::Arith, &Parser::ParseSign, [](Tok t, Op& op) {
      if (t == Tok::Star) { op = Op::Mul; return true; }
      if (t == Tok::Slash) { op = Op::Div; return true; }
      return false;
    });
  }

  // Signs bind tighter than "*", and repeat by recursion: "2 * -3" gives -6 and "2 - -3" gives 5.
  std::unique_ptr<Node> ParseSign() {
    if (cur_.kind != Tok::Minus && cur_.kind != Tok::Plus) return ParsePrimary();
    const int position = cur_.position;
    const Op op = cur_.kind == Tok::Minus ? Op::Neg : Op::Pos;
    if (!Enter(position)) return nullptr;
    if (!Advance()) return nullptr;
    std::unique_ptr<Node> operand = ParseSign();
    Leave();
    if (!operand) return nullptr;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Unary;
    node->op = op;
    node->position = position;
    node->operands.push_back(std::move(operand));
    return node;
  }

  std::unique_ptr<Node> ParsePrimary() {
    // A new node is a Literal by default, so the literal cases below need to set only the value.
    auto node = std::make_unique<Node>();
    node->position = cur_.position;
    switch (cur_.kind) {
      case Tok::Number:
        node->literal = cur_.number;
        break;
      case Tok::Text:
        node->literal = ExprValue::OfText(cur_.text);
        break;
      case Tok::True:
      case Tok::False:
        node->literal = ExprValue::OfBoolean(cur_.kind == Tok::True);
        break;
      case Tok::Name:
        node->kind = Node::Kind::Name;
        // The name can be moved out of cur_ because the Advance at the end replaces the token.
        node->name = std::move(cur_.text);
        break;
      case Tok::LParen: {
        const int open = cur_.position;
        if (!Enter(open)) return nullptr;
        if (!Advance()) return nullptr;
        std::unique_ptr<Node> inner = ParseOr();
        // Leaving right after the inner expression makes depth_ count open nesting and not
        // brackets in total: "(1) + (2)" never goes beyond one level.
        Leave();
        if (!inner) return nullptr;
        if (cur_.kind != Tok::RParen) {
          // Gives both places: for "(1 + 2" the error is at position 7, the end, and the message
          // names the '(' at 1.
          return Fail(cur_.position, "')' expected for the '(' at " + std::to_string(open));
        }
        if (!Advance()) return nullptr;
        // Brackets leave no node of their own. Grouping survives because the inner chain remains a
        // separate operand: "10 - (4 - 3)" gives 9.
        return inner;
      }
      case Tok::End:
        return Fail(cur_.position, "value expected at the end of the expression");
      default:
        return Fail(cur_.position, "value expected, found " + Describe(cur_));
    }
    if (!Advance()) return nullptr;
    return node;
  }

  Lexer lexer_;
  ExprError& error_;
  Token cur_;
  int depth_ = 0;
};

// ---------------------------------------------------------------- Evaluation

class Evaluator {
 public:
  // Holds references only, so the resolver and the error must outlive the evaluator.
  Evaluator(const ExprResolver& resolver, ExprError& error)
      : resolver_(resolver), error_(error) {}

  // Computes one node, calling itself for the operands through the Eval helpers. On false, error_
  // is set and out must not be used.
  bool Eval(const Node& node, ExprValue& out) {
    switch (node.kind) {
      case Node::Kind::Literal:
        out = node.literal;
        return true;
      case Node::Kind::Name:
        // With an empty resolver every name that is reached counts as unknown; expressions of
        // literals alone still work.
        if (!resolver_ || !resolver_(node.name, out)) {
          return Fail(node.position, "unknown name '" + node.name + "'");
        }
        return true;
      case Node::Kind::Logic:
        return EvalLogic(node, out);
      case Node::Kind::Unary:
        return EvalUnary(node, out);
      case Node::Kind::Compare:
        return EvalCompare(node, out);
      case Node::Kind::Arith:
        return EvalArith(node, out);
    }
    return Fail(node.position, "bad expression");
  }

 private:
  bool Fail(int position, std::string message) {
    error_.position = position;
    error_.message = std::move(message);
    return false;
  }

  // Any non-zero number is true, negative ones included. A text is an error even if it reads as a
  // number, reported at the operand's position.
  bool Truth(const ExprValue& v, int position, bool& out) {
    switch (v.type) {
      case ExprType::Boolean: out = v.boolean; return true;
      case ExprType::Integer: out = v.integer != 0; return true;
      case ExprType::Double: out = v.number != 0; return true;
      case ExprType::Text: break;
    }
    return Fail(position, "a text is not a truth value");
  }

  // The result is a boolean whatever the operand types: "5 and 3" gives true, not 3. Operands
  // after the deciding one are not evaluated, so "false and x" succeeds even when x is unknown.
  bool EvalLogic(const Node& node, ExprValue& out) {
    ExprValue v;
    bool truth = false;
    if (!Eval(*node.operands[0], v) || !Truth(v, node.operands[0]->position, truth)) return false;
    // A Logic chain holds a single kind of operator, so stopping at the deciding operand settles
    // the whole chain.
    for (size_t i = 0; i < node.ops.size(); ++i) {
      // Short-circuit: "and" stops at the first false, "or" at the first true.
      if (node.ops[i] == Op::And ? !truth : truth) break;
      const Node& next = *node.operands[i + 1];
      if (!Eval(next, v) || !Truth(v, next.position, truth)) return false;
    }
    out = ExprValue::OfBoolean(truth);
    return true;
  }

  bool EvalUnary(const Node& node, ExprValue& out) {
    ExprValue v;
    if (!Eval(*node.operands[0], v)) return false;
    if (node.op == Op::Not) {
      bool truth = false;
      if (!Truth(v, node.operands[0]->position, truth)) return false;
      out = ExprValue::OfBoolean(!truth);
      return true;
    }
    ExprValue n;
    if (!AsNumber(v, n)) return Fail(node.position, "a text cannot take a sign");
    // A plus sign still converts: +true becomes the integer 1.
    if (node.op == Op::Pos) {
      out = n;
      return true;
    }
    if (n.type == ExprType::Double) {
      out = ExprValue::OfDouble(-n.number);
      return true;
    }
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow. Such
    // a value can come from a name.
    if (n.integer == std::numeric_limits<int64_t>::min()) {
      return Fail(node.position, "integer overflow");
    }
    out = ExprValue::OfInteger(-n.integer);
    return true;
  }

  bool Arith(Op op, const ExprValue& a, const ExprValue& b, int position, ExprValue& out) {
    ExprValue x, y;
    if (!AsNumber(a, x) || !AsNumber(b, y)) {
      return Fail(position, "a text cannot be computed with");
    }
    // Division works in doubles even for two integers: 7 / 2 gives 3.5, and 6 / 2 gives the Double
    // 3. The zero test precedes it so that the message is more exact than "number out of range".
    if (op == Op::Div) {
      const double d = ToDouble(y);
      if (d == 0) return Fail(position, "division by zero");
      return DoubleResult(ToDouble(x) / d, position, out);
    }
    // Two integers, booleans included, stay exact 64-bit integers: true + true is 2. One Double
    // operand moves the calculation to doubles.
    if (x.type == ExprType::Integer && y.type == ExprType::Integer) {
      int64_t r = 0;
      bool overflow = false;
      switch (op) {
        case Op::Add: overflow = __builtin_add_overflow(x.integer, y.integer, &r); break;
        case Op::Sub: overflow = __builtin_sub_overflow(x.integer, y.integer, &r); break;
        // Only Mul is left here, as division has returned above.
        default: overflow = __builtin_mul_overflow(x.integer, y.integer, &r); break;
      }
      if (overflow) return Fail(position, "integer overflow");
      out = ExprValue::OfInteger(r);
      return true;
    }
    const double p = ToDouble(x), q = ToDouble(y);
    switch (op) {
      case Op::Add: return DoubleResult(p + q, position, out);
      case Op::Sub: return DoubleResult(p - q, position, out);
      default: return DoubleResult(p * q, position, out);
    }
  }

  bool DoubleResult(double v, int position, ExprValue& out) {
    // Infinity and NaN are refused at once, so a computed value can't carry them into later
    // comparisons.
    if (!std::isfinite(v)) return Fail(position, "number out of range");
    out = ExprValue::OfDouble(v);
    return true;
  }

  // Folds the chain from left to right into acc. Every intermediate result must fit, so the
  // largest 64-bit integer + 1 - 1 fails at the "+", although the final value would fit.
  bool EvalArith(const Node& node, ExprValue& out) {
    ExprValue acc, next;
    if (!Eval(*node.operands[0], acc)) return false;
    for (size_t i = 0; i < node.ops.size(); ++i) {
      if (!Eval(*node.operands[i + 1], next)) return false;
      ExprValue r;
      if (!Arith(node.ops[i], acc, next, node.opPositions[i], r)) return false;
      acc = std::move(r);
    }
    out = std::move(acc);
    return true;
  }

  // -1, 0, 1 for two numbers.
  static int CompareNumbers(const ExprValue& x, const ExprValue& y) {
    // Integers are compared directly because doubles would merge large neighbours:
    // 9007199254740993 and 9007199254740992 become the same double.
    if (x.type == ExprType::Integer && y.type == ExprType::Integer) {
      return x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
    }
    const double p = ToDouble(x), q = ToDouble(y);
    return p < q ? -1 : (p > q ? 1 : 0);
  }

  bool EvalCompare(const Node& node, ExprValue& out) {
    ExprValue a, b;
    if (!Eval(*node.operands[0], a) || !Eval(*node.operands[1], b)) return false;
    int order = 0;
    ExprValue x, y;
    if (a.type == ExprType::Text && b.type == ExprType::Text) {
      // Two texts compare as numbers only if both read as such: '10' > '9' is true. With '10' and
      // '9a' the bytes decide, and '10' comes first because '1' is below '9'.
      if (ReadNumberText(a.text, x) && ReadNumberText(b.text, y)) {
        order = CompareNumbers(x, y);
      } else {
        const int c = a.text.compare(b.text);  // bytes, as unsigned char
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    } else {
      // Against a number or boolean, a text has to read as a number: '5' = 5 is true, while 'abc'
      // = 5 is an error and not simply false.
      const bool okA = a.type == ExprType::Text ? ReadNumberText(a.text, x) : AsNumber(a, x);
      const bool okB = b.type == ExprType::Text ? ReadNumberText(b.text, y) : AsNumber(b, y);
      if (!okA || !okB) {
        return Fail(node.position, std::string("cannot compare ") + TypeName(a.type) +
                                       " with " + TypeName(b.type));
      }
      order = CompareNumbers(x, y);
    }
    bool r = false;
    switch (node.op) {
      case Op::Eq: r = order == 0; break;
      case Op::Ne: r = order != 0; break;
      case Op::Lt: r = order < 0; break;
      case Op::Le: r = order <= 0; break;
      case Op::Gt: r = order > 0; break;
      default: r = order >= 0; break;
    }
    out = ExprValue::OfBoolean(r);
    return true;
  }

  const ExprResolver& resolver_;
  ExprError& error_;
};

}  // namespace

// ---------------------------------------------------------------- TExpression

TExpression::TExpression() = default;
TExpression::~TExpression() = default;
// Copies share the same tree through root_. That works because the tree is const after Parse, and
// a later Parse on one copy replaces only that copy's pointer.
TExpression::TExpression(const TExpression&) = default;
TExpression& TExpression::operator=(const TExpression&) = default;
TExpression::TExpression(TExpression&&) noexcept = default;
TExpression& TExpression::operator=(TExpression&&) noexcept = default;

bool TExpression::Parse(std::string_view text, ExprError& error) {
  // Dropping the old tree first means a failed Parse leaves the object unparsed, not holding the
  // previous expression. The error is cleared as well, since the parser's Fail writes only into an
  // empty message.
  root_.reset();
  error = ExprError();
  Parser parser(text, error);
  std::unique_ptr<Node> root = parser.ParseAll();
  if (!root) {
    // Guarantees that a false result comes with a message.
    if (error.message.empty()) {
      error.position = 1;
      error.message = "bad expression";
    }
    return false;
  }
  // Ownership passes from the parser's unique_ptr to a shared pointer to const; from here on nodes
  // are only read.
  root_ = std::shared_ptr<const Node>(std::move(root));
  return true;
}

bool TExpression::IsParsed() const { return root_ != nullptr; }

bool TExpression::Evaluate(const ExprResolver& resolver, ExprValue& result,
                           ExprError& error) const {
  // Clears what an earlier call left, so after success the message is empty.
  error = ExprError();
  if (!root_) {
    error.message = "no expression";
    return false;
  }
  Evaluator evaluator(resolver, error);
  // Evaluating into a local keeps result unchanged when evaluation fails partway.
  ExprValue v;
  if (!evaluator.Eval(*root_, v)) return false;
  result = std::move(v);
  return true;
}

// Parses the text anew at each call; to test one expression repeatedly, keep a TExpression. False
// means either "does not hold" or "failed": pass error and look for a non-empty message to tell
// them apart.
bool ExpressionHolds(std::string_view text, const ExprResolver& resolver, ExprError* error) {
  TExpression expr;
  ExprError local;
  ExprError& err = error ? *error : local;
  ExprValue v;
  if (!expr.Parse(text, err) || !expr.Evaluate(resolver, v, err)) return false;
  return ExprValueHolds(v);
}

}  // namespace core
