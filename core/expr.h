// The expression evaluator behind the account query, the compound
// conditions of message rules and the anti-spam meta rules.
//
// An expression is parsed once into a tree and evaluated any number of
// times; names in it are looked up at evaluation through a resolver. A
// name's value is data: whatever text it holds, it is compared or computed
// with, never read as part of the expression.
//
// Syntax (keywords and names are ASCII; keywords in any letter case):
//   literals     123   1.5   'text' ('' inside is one quote)   true   false
//   names        a letter or "_", then letters, digits, "_"
//   grouping     ( ... )
// Operators, loosest first:
//   1  or  ||                         logical, short-circuit
//   2  and &&                         logical, short-circuit
//   3  not !                          logical, prefix ("not a = b" is not (a = b))
//   4  = == <> != < <= > >=           comparison, not chained
//   5  + -                            arithmetic, left to right
//   6  * /                            arithmetic, left to right ("/" gives a double)
//   7  - +                            prefix sign
//
// Values: integer (64-bit), double, text (bytes), boolean.
// - Logical operators take booleans and numbers (not 0 = true) and give a
//   boolean. A text there is an error.
// - Arithmetic takes numbers and booleans (1 / 0); integers stay integers
//   unless a double takes part or "/" is used. Integer overflow, division
//   by zero and results out of the double range are errors. Texts are not
//   computed with.
// - Comparisons: numbers and booleans numerically. Two texts that both read
//   wholly as decimal numbers ("-12", "3.5") compare as numbers, other texts
//   byte by byte (case counts). A text and a number compare as numbers when
//   the text reads as one; otherwise that is an error.
//
// Nesting (parentheses and repeated prefix operators) is bounded by
// kExprMaxDepth; chains of one operator level are evaluated in a loop, so
// neither parsing nor evaluation recurses without bound.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core {

constexpr int kExprMaxDepth = 100;

enum class ExprType : uint8_t { Integer, Double, Text, Boolean };

struct ExprValue {
  ExprType type = ExprType::Integer;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string text;

  static ExprValue OfInteger(int64_t v);
  static ExprValue OfDouble(double v);
  static ExprValue OfText(std::string_view v);
  static ExprValue OfBoolean(bool v);
};

// Where and why an expression failed. position is 1-based in the expression
// text (one past its end for an expression that ends too early).
struct ExprError {
  int position = 0;
  std::string message;
};

// Gives the value of a name as written in the expression; false when the
// name is unknown (an evaluation error).
using ExprResolver = std::function<bool(std::string_view name, ExprValue& value)>;

// The value read as an integer: integers as they are, doubles truncated
// toward zero, booleans 1 or 0, texts that read wholly as a decimal number
// as that number. False (out untouched) for other texts and for doubles out
// of the 64-bit range.
bool ExprValueToInteger(const ExprValue& value, int64_t& out);
// The callers' test of a result: the value read as an integer is above 0
// (a double of at least 1, however large; a text that is no number: false).
bool ExprValueHolds(const ExprValue& value);

class TExpression {
 public:
  TExpression();
  ~TExpression();
  TExpression(const TExpression&);
  TExpression& operator=(const TExpression&);
  TExpression(TExpression&&) noexcept;
  TExpression& operator=(TExpression&&) noexcept;

  // Parses text, replacing any earlier expression. On failure the object
  // holds no expression and error says where and why.
  bool Parse(std::string_view text, ExprError& error);
  bool IsParsed() const;

  // Evaluates the parsed expression. False with error for a name the
  // resolver does not know (an empty resolver knows none), a type error,
  // overflow or division by zero, or when nothing is parsed. Const and
  // free of shared state: one parsed expression may be evaluated on several
  // threads at once.
  bool Evaluate(const ExprResolver& resolver, ExprValue& result, ExprError& error) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// Parse and evaluate once: true when the expression holds (ExprValueHolds).
// Any parse or evaluation error gives false and, when error is given, fills it.
bool ExpressionHolds(std::string_view text, const ExprResolver& resolver,
                     ExprError* error = nullptr);

}  // namespace core
