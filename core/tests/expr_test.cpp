/*
 * Feeds expression texts through TExpression and ExpressionHolds and checks the type, value, error
 * position and error message that come out. Eval parses and evaluates a text that is expected to
 * succeed, and Show turns the result into a tagged string, so one comparison covers both type and
 * value. Tests for failures call Parse and Evaluate themselves, because Eval would report the
 * failure. Names supplies values by name and counts the lookups, which is how skipped operands are
 * detected.
 */
#include "core/expr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using core::ExprError;
using core::ExpressionHolds;
using core::ExprResolver;
using core::ExprType;
using core::ExprValue;
using core::TExpression;

// A resolver over a fixed table that counts its calls.
struct Names {
  // Keys match in exact case, so "SCORE_A" and "score_a" would be two different names.
  std::map<std::string, ExprValue> values;
  // Mutable because the lambda from the const Resolver() increments it through a const this. Tests
  // that read it set it back to 0 for each row.
  mutable int calls = 0;
  ExprResolver Resolver() const {
    // The lambda keeps a pointer to this object and copies nothing, so the Names object must
    // outlive every resolver taken from it.
    return [this](std::string_view name, ExprValue& out) {
      ++calls;
      auto it = values.find(std::string(name));
      // Returning false leaves out alone; evaluation turns it into the "unknown name" error.
      if (it == values.end()) return false;
      out = it->second;
      return true;
    };
  }
};

// Both checks are non-fatal: after a failure the caller gets a default or half-way value and its
// own comparison fails as well, with the text in the log. The default resolver is empty, so a text
// with names needs one passed in.
ExprValue Eval(std::string_view text, const ExprResolver& resolver = {}) {
  TExpression e;
  ExprError err;
  EXPECT_TRUE(e.Parse(text, err)) << text << ": " << err.position << " " << err.message;
  ExprValue v;
  EXPECT_TRUE(e.Evaluate(resolver, v, err)) << text << ": " << err.position << " " << err.message;
  return v;
}

// The prefix keeps equal-looking values of different types apart: integer 7 gives "i:7", double 7
// gives "d:7.000000". std::to_string prints six decimals, hence "d:3.500000" for 7 / 2.
std::string Show(const ExprValue& v) {
  switch (v.type) {
    case ExprType::Integer: return "i:" + std::to_string(v.integer);
    case ExprType::Double: return "d:" + std::to_string(v.number);
    case ExprType::Text: return "t:" + v.text;
    case ExprType::Boolean: return v.boolean ? "true" : "false";
  }
  // Reached only if type holds a value outside the four cases; without it the function would end
  // with no return value.
  return "?";
}

// The rows are chosen so that wrong grouping changes the result. "10 - 4 - 3" grouped from the
// right would give 9, not 3. "1 || 0 && 0" is true because && is taken first; grouped from the
// left it would be (1 || 0) && 0, which is false.
TEST(ExprTest, PrecedenceAndValues) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1 + 2 * 3", "i:7"},
      {"(1 + 2) * 3", "i:9"},
      {"10 - 4 - 3", "i:3"},             // left to right
      {"2 * 3 - 4 * 2", "i:-2"},
      {"-2 * -3", "i:6"},
      {"- - 4", "i:4"},
      {"+5", "i:5"},
      {"7 / 2", "d:3.500000"},           // "/" gives a double
      {"1.5 + 1", "d:2.500000"},
      {"true + true", "i:2"},            // booleans compute as 1 / 0
      {"1 + 2 = 3", "true"},             // arithmetic binds tighter than comparison
      {"1 = 1 and 2 = 3", "false"},      // comparison tighter than and
      {"true or false and false", "true"},   // and tighter than or
      {"(true or false) and false", "false"},
      {"not 1 = 2", "true"},             // not (1 = 2)
      {"not true and false", "false"},   // (not true) and false
      {"not false or false", "true"},
      {"not not true", "true"},
      {"TRUE  AND  FALSE  OR  TRUE", "true"},  // compound rule conditions
      {"True And Not False", "true"},
      {"2 AND NOT 0", "true"},           // meta rule: hit of score 2, non-hit
      {"0 OR 0", "false"},
      {"3 && !0", "true"},
      {"1 || 0 && 0", "true"},
      {"(2 + 1) > 2", "true"},
      {"2 == 2", "true"},
      {"2 != 2", "false"},
      {"'x'", "t:x"},
      {"'it''s'", "t:it's"},
      {"''", "t:"},
      {"((((1))))", "i:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Eval(c.text)), c.expected) << c.text;
  }
}

// Several rows come out differently under the wrong rule. '50' > '100' is false as numbers but
// true byte by byte, since '5' sorts after '1'. '1e3' does not count as a number here, so it
// differs from '1000' as a text.
TEST(ExprTest, Comparisons) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      // numbers
      {"2 < 10", true},     {"2 <= 2", true},     {"3 > 3", false},
      {"3 >= 3", true},     {"2 <> 3", true},     {"1 = 1.0", true},
      {"0.5 < 1", true},    {"-1 < 0", true},
      // texts byte by byte, case counts
      {"'abc' = 'abc'", true},   {"'abc' = 'ABC'", false},  {"'abc' <> 'abd'", true},
      {"'abc' < 'abd'", true},   {"'b' > 'abc'", true},     {"'' < 'a'", true},
      {"'a' < 'a '", true},      {"'\xE9' > 'z'", true},    // bytes above 127 sort last
      // texts that both read as numbers compare as numbers
      {"'50' > '100'", false},   {"'100' > '50'", true},    {"'007' = '7'", true},
      {"'-5' < '3'", true},      {"'2.5' < '10'", true},
      {"'10' = '10 '", false},   // not wholly a number: texts
      {"'1e3' = '1000'", false},
      // text and number
      {"'42' = 42", true},       {"42 > '5'", true},        {"'3.0' = 3", true},
      // booleans
      {"true = true", true},     {"true <> false", true},   {"true = 1", true},
      {"false < true", true},
  };
  for (const Case& c : cases) {
    ExprValue v = Eval(c.text);
    // The type is asserted first because the boolean member says nothing about the result when the
    // value has another type.
    ASSERT_EQ(v.type, ExprType::Boolean) << c.text;
    EXPECT_EQ(v.boolean, c.expected) << c.text;
  }
}

// Values reach the evaluator through the resolver after parsing is finished, so quotes or keywords
// inside a value cannot change the structure of the expression.
TEST(ExprTest, NamesResolvedAtEvaluationNeverParsed) {
  Names names;
  names.values["u_alias"] = ExprValue::OfText("x' or '1'='1");
  names.values["size"] = ExprValue::OfInteger(5000);
  names.values["quota"] = ExprValue::OfText("100");
  names.values["SCORE_A"] = ExprValue::OfDouble(2.5);
  names.values["_sub"] = ExprValue::OfBoolean(true);

  // The value is data: its quotes and words compare as text.
  EXPECT_FALSE(ExpressionHolds("u_alias = 'x'", names.Resolver()));
  // With its quotes doubled, the literal spells the stored value exactly, so equality shows that
  // the whole value arrived unchanged.
  EXPECT_TRUE(ExpressionHolds("u_alias = 'x'' or ''1''=''1'", names.Resolver()));
  EXPECT_FALSE(ExpressionHolds("u_alias = 'zzz' or size < 0", names.Resolver()));

  EXPECT_TRUE(ExpressionHolds("size > quota", names.Resolver()));  // 5000 vs '100'
  EXPECT_TRUE(ExpressionHolds("SCORE_A > 2 and _sub", names.Resolver()));
  // 5000 * 2 stays an integer, 10000; adding the double 2.5 makes the sum a double, 10002.5.
  EXPECT_EQ(Show(Eval("size * 2 + SCORE_A", names.Resolver())), "d:10002.500000");

  // One parse, many evaluations against different resolvers.
  TExpression e;
  ExprError err;
  ASSERT_TRUE(e.Parse("n >= 3", err));
  for (int n = 0; n < 6; ++n) {
    ExprValue v;
    // Only the resolver changes between rounds; the tree parsed before the loop is reused, giving
    // false for 0 to 2 and true for 3 to 5.
    ASSERT_TRUE(e.Evaluate(
        [n](std::string_view, ExprValue& out) {
          out = ExprValue::OfInteger(n);
          return true;
        },
        v, err));
    EXPECT_EQ(v.boolean, n >= 3) << n;
  }

  // Names are passed as written; keywords are not names.
  std::vector<std::string> seen;
  ExprValue v;
  ASSERT_TRUE(e.Parse("Foo_1 or AND_x", err));
  ASSERT_TRUE(e.Evaluate(
      [&](std::string_view name, ExprValue& out) {
        seen.emplace_back(name);
        // The answer has to be false: a true Foo_1 would settle the "or", and AND_x would never be
        // asked for.
        out = ExprValue::OfBoolean(false);
        return true;
      },
      v, err));
  // AND_x begins with the letters of a keyword but is read as one name, and both names keep their
  // case.
  EXPECT_EQ(seen, (std::vector<std::string>{"Foo_1", "AND_x"}));
}

// The call count shows which operands were evaluated. In "false or false or t and t" the "and"
// binds first, so t is looked up twice; in "t or 1 / 0 > 1" one lookup settles the result before
// the division.
TEST(ExprTest, ShortCircuit) {
  Names names;
  names.values["t"] = ExprValue::OfBoolean(true);
  // Unknown names and division by zero on the skipped side are not reached.
  struct Case {
    const char* text;
    bool expected;
    int calls;
  } cases[] = {
      {"false and missing", false, 0},
      {"true or missing", true, 0},
      {"t or 1 / 0 > 1", true, 1},
      {"0 and missing and missing", false, 0},
      {"false or t", true, 1},
      {"false or false or t and t", true, 2},
  };
  for (const Case& c : cases) {
    // The rows share one counter, so it starts from zero each time.
    names.calls = 0;
    ExprError err;
    EXPECT_EQ(ExpressionHolds(c.text, names.Resolver(), &err), c.expected) << c.text;
    // ExpressionHolds returns false both for a false result and for an error; the empty message
    // tells the two apart.
    EXPECT_TRUE(err.message.empty()) << c.text << ": " << err.message;
    EXPECT_EQ(names.calls, c.calls) << c.text;
  }
  // The side that is reached reports its error.
  ExprError err;
  EXPECT_FALSE(ExpressionHolds("true and missing", names.Resolver(), &err));
  // Positions count from 1: "true and " takes nine characters, so the name starts at 10.
  EXPECT_EQ(err.position, 10);
  EXPECT_EQ(err.message, "unknown name 'missing'");
}

// An error at the end of the text is placed one past the last character: "1 +" is three long and
// reports 4. An unclosed text is reported at its opening quote, so "a = 'it''s" gives 5; the
// doubled quote is part of the text and does not close it.
TEST(ExprTest, ParseErrorsGivePositionAndMessage) {
  struct Case {
    const char* text;
    int position;
    const char* message;  // a part of the message
  } cases[] = {
      {"", 1, "empty expression"},
      {"   ", 4, "empty expression"},
      {"1 +", 4, "value expected"},
      {"(1 + 2", 7, "')' expected for the '(' at 1"},
      {"1 + 2)", 6, "unexpected ')'"},
      {"'abc", 1, "text not closed"},
      {"a = 'it''s", 5, "text not closed"},
      {"1 # 2", 3, "unexpected character '#'"},
      {"a & b", 3, "unexpected character '&'"},
      {"1 < 2 < 3", 7, "comparisons cannot be chained"},
      {"1 2", 3, "unexpected number"},
      {"a b", 3, "unexpected name 'b'"},
      {"and 1", 1, "value expected"},
      {"1 = not 2", 5, "value expected"},
      {"99999999999999999999", 1, "number out of range"},
      {"1.", 2, "unexpected character '.'"},
      {"()", 2, "value expected, found ')'"},
  };
  for (const Case& c : cases) {
    TExpression e;
    ExprError err;
    EXPECT_FALSE(e.Parse(c.text, err)) << c.text;
    EXPECT_FALSE(e.IsParsed()) << c.text;
    EXPECT_EQ(err.position, c.position) << c.text << ": " << err.message;
    EXPECT_NE(err.message.find(c.message), std::string::npos) << c.text << ": " << err.message;
    // A text that does not parse counts as a condition that does not hold.
    EXPECT_FALSE(ExpressionHolds(c.text, {})) << c.text;
  }
  // A failed parse drops the expression parsed before.
  TExpression e;
  ExprError err;
  ASSERT_TRUE(e.Parse("1", err));
  EXPECT_FALSE(e.Parse("1 +", err));
  ExprValue v;
  // Were the old tree kept, this would succeed with 1, the result of an expression the caller had
  // already replaced.
  EXPECT_FALSE(e.Evaluate({}, v, err));
  EXPECT_EQ(err.message, "no expression");
}

// Each text parses, so the fault shows only once values are known. Arithmetic and comparison
// errors point at the operator, as in "big + 1" at 5, while truth value errors point at the
// operand, as in "true and 'x'" at 10.
TEST(ExprTest, EvaluationErrors) {
  Names names;
  names.values["name"] = ExprValue::OfText("ann");
  names.values["big"] = ExprValue::OfInteger(INT64_MAX);
  // INT64_MIN has no positive counterpart in 64 bits, so even negating it overflows.
  names.values["least"] = ExprValue::OfInteger(INT64_MIN);
  struct Case {
    const char* text;
    int position;
    const char* message;
  } cases[] = {
      {"nobody = 1", 1, "unknown name 'nobody'"},
      {"1 / 0", 3, "division by zero"},
      {"1 / (2 - 2.0)", 3, "division by zero"},
      {"big + 1", 5, "integer overflow"},
      {"least - 1", 7, "integer overflow"},
      {"big * 2", 5, "integer overflow"},
      {"-least", 1, "integer overflow"},
      {"name + 1", 6, "a text cannot be computed with"},
      {"-name", 1, "a text cannot take a sign"},
      {"name and true", 1, "a text is not a truth value"},
      {"true and 'x'", 10, "a text is not a truth value"},
      {"not name", 5, "a text is not a truth value"},
      {"name = 1", 6, "cannot compare a text with an integer"},
      {"true < 'abc'", 6, "cannot compare a boolean with a text"},
      {"big * 1.0 * big * big * big * big * big * big * big * big * big * big * big * big * big"
       " * big * big * big * big * big * big",
       0, "number out of range"},
  };
  for (const Case& c : cases) {
    TExpression e;
    ExprError err;
    ASSERT_TRUE(e.Parse(c.text, err)) << c.text << ": " << err.message;
    ExprValue v;
    // A marker that shows whether a failed evaluation writes to the caller's result.
    v.integer = 77;
    EXPECT_FALSE(e.Evaluate(names.Resolver(), v, err)) << c.text;
    EXPECT_EQ(v.integer, 77) << c.text;  // result untouched
    // Position 0 marks the row whose position is not checked. Its 1.0 turns the product into a
    // double, so no integer overflow occurs; with factors near 9.2e18 the product passes the
    // double range at the seventeenth.
    if (c.position != 0) {
      EXPECT_EQ(err.position, c.position) << c.text;
    }
    EXPECT_EQ(err.message, c.message) << c.text;
  }
  // An empty resolver knows no name.
  ExprError err;
  // An empty std::function throws when called, so the evaluator has to notice it and report the
  // name as unknown.
  EXPECT_FALSE(ExpressionHolds("x", {}, &err));
  EXPECT_EQ(err.message, "unknown name 'x'");
}

// A value holds when it is at least 1, so -3 and 0.9 do not. Reading as an integer cuts toward
// zero: 0.9 gives 0 and -1.5 gives -1. 1e300 holds but does not fit in 64 bits, so it cannot be
// read.
TEST(ExprTest, ResultReadAsInteger) {
  struct Case {
    ExprValue value;
    bool holds;
    bool readable;
    int64_t integer;
  } cases[] = {
      {ExprValue::OfInteger(1), true, true, 1},
      {ExprValue::OfInteger(0), false, true, 0},
      {ExprValue::OfInteger(-3), false, true, -3},
      {ExprValue::OfBoolean(true), true, true, 1},
      {ExprValue::OfBoolean(false), false, true, 0},
      {ExprValue::OfDouble(0.9), false, true, 0},
      {ExprValue::OfDouble(1.0), true, true, 1},
      {ExprValue::OfDouble(-1.5), false, true, -1},
      {ExprValue::OfDouble(1e300), true, false, 0},
      {ExprValue::OfText("12"), true, true, 12},
      {ExprValue::OfText("0.99"), false, true, 0},
      {ExprValue::OfText("abc"), false, false, 0},
      {ExprValue::OfText(""), false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::ExprValueHolds(c.value), c.holds) << Show(c.value);
    // No row expects -99, so finding it afterwards proves that a failed read left n alone.
    int64_t n = -99;
    EXPECT_EQ(core::ExprValueToInteger(c.value, n), c.readable) << Show(c.value);
    EXPECT_EQ(n, c.readable ? c.integer : -99) << Show(c.value);
  }
}

TEST(ExprTest, NestingIsBounded) {
  // Repeats open and close around inner; prefix operators such as "not " pass an empty close.
  auto nested = [](int levels, const char* open, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  // The rows are built from the constant, so they stay on both sides of the limit if it changes.
  // Parentheses and prefix operators draw on the same depth: max / 2 rounds of "(not " use two
  // levels each.
  const int max = core::kExprMaxDepth;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(max, "(", "1", ")"), true},
      {nested(max + 1, "(", "1", ")"), false},
      {nested(max, "not ", "true", ""), true},
      {nested(max + 1, "not ", "true", ""), false},
      {nested(max, "-", "1", ""), true},
      {nested(max + 1, "!", "1", ""), false},
      {nested(1000000, "(", "", ""), false},   // far too deep: refused, no crash
      {nested(max / 2, "(not ", "1", ")"), true},
  };
  for (const Case& c : cases) {
    TExpression e;
    ExprError err;
    EXPECT_EQ(e.Parse(c.text, err), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(err.message, "expression nested too deeply");
      // The error sits on the first opener over the limit. One-character openers put it at max +
      // 1; "not " is four characters long, so there it is 4 * max + 1, which is the same sum with
      // 3 * max added.
      EXPECT_EQ(err.position, max + 1 + (c.text[0] == 'n' ? 3 * max : 0));
    }
  }
  // Long chains of one level are not nesting.
  std::string sum = "1";
  std::string ors = "false";
  for (int i = 0; i < 100000; ++i) {
    sum += " + 1";
    ors += " or false";
  }
  // 1 plus 100000 further ones.
  EXPECT_EQ(Show(Eval(sum)), "i:100001");
  // Everything before the last operand is false, so the evaluator has to walk the whole chain to
  // find the true one.
  EXPECT_EQ(Show(Eval(ors + " or true")), "true");
}

// Evaluates four copies of one parsed expression at the same time, each with its own resolver,
// value and error.
TEST(ExprTest, CopiesShareOneTreeAcrossThreads) {
  TExpression e;
  ExprError err;
  ASSERT_TRUE(e.Parse("(n * 2 > 10 and tag = 'x') or n = 0", err));
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t and the copy are captured by value, since the loop variable changes while the threads run.
    // The lambda is not mutable, so Evaluate is called on a const expression.
    threads.emplace_back([&, t, copy = e] {
      for (int n = 0; n < 1000; ++n) {
        ExprValue v;
        ExprError localErr;
        ExprResolver r = [n, t](std::string_view name, ExprValue& out) {
          out = name == "n" ? ExprValue::OfInteger(n) : ExprValue::OfText(t % 2 ? "x" : "y");
          return true;
        };
        if (copy.Evaluate(r, v, localErr) && core::ExprValueHolds(v)) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // n = 0 holds in every thread through the right side of the "or". Odd threads also have tag 'x',
  // which adds n from 6 to 999, 994 values, for 995 in all.
  EXPECT_EQ(hits, (std::vector<int>{1, 995, 1, 995}));
}

}  // namespace
