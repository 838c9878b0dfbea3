#include "store/conditions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using store::EvaluateConditionString;
using store::FormatConditionTerm;

TEST(ConditionsTest, EvaluatesLeftToRightWithGroups) {
  struct Case {
    const char* text;
    char expected;
  } cases[] = {
      {"0", '0'},
      {"1", '1'},
      {"1|0&0", '0'},        // no precedence: (1|0)&0
      {"1|(0&0)", '1'},
      {"(1&1)|0", '1'},
      {"0&1|1", '1'},        // (0&1)|1
      {"1&(0|(1&1))", '1'},
      {"1&(0|(1&0))", '0'},
      {"((1))", '1'},
      {"(0|0)&(1|1)", '0'},
      {"1)&0", '1'},         // a surplus ")" ends the evaluation there
      {"(1&1))|0&0", '1'},
      {"", '\0'},
      {"&1", '\0'},          // no left operand: code 0 AND "1"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateConditionString(c.text), c.expected) << c.text;
  }
}

TEST(ConditionsTest, TermsBuildStringsTheEvaluatorReads) {
  std::string term;
  FormatConditionTerm('1', true, 2, term, true, 0);
  EXPECT_EQ(term, "&((1");
  FormatConditionTerm('0', false, 0, term, true, 1);
  EXPECT_EQ(term, "|0)");
  FormatConditionTerm('1', false, -3, term, false, -1);
  EXPECT_EQ(term, "1");

  // A rule "A and (B or C)" written term by term.
  std::string all, t;
  FormatConditionTerm('1', true, 0, t, false, 0);
  all += t;
  FormatConditionTerm('0', true, 1, t, true, 0);
  all += t;
  FormatConditionTerm('1', false, 0, t, true, 1);
  all += t;
  EXPECT_EQ(all, "1&(0|1)");
  EXPECT_EQ(EvaluateConditionString(all), '1');

  // Counts are cut to the 255-character term, without allocating them first.
  FormatConditionTerm('1', true, 1 << 30, term, true, 1 << 30);
  EXPECT_EQ(term.size(), 255u);
  EXPECT_EQ(term.substr(0, 3), "&((");
}

TEST(ConditionsTest, DeepNestingIsAFaultNotACrash) {
  // Thousands of "(" or "&" would nest the evaluator without end; the
  // result is code 0, as for any fault while evaluating.
  EXPECT_EQ(EvaluateConditionString(std::string(100000, '(') + "1"), '\0');
  EXPECT_EQ(EvaluateConditionString(std::string(100000, '&') + "1"), '\0');
  // Moderate nesting still evaluates.
  EXPECT_EQ(EvaluateConditionString(std::string(400, '(') + "1" + std::string(400, ')')), '1');
}

}  // namespace
