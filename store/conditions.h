// Condition strings: the outcome of each test of a combined rule is written
// as one term ("0" or "1" with an operator and parentheses), and the whole
// string is evaluated at the end, strictly from left to right without
// precedence between "&" and "|" ("1|0&0" is "(1|0)&0").
#pragma once
#include <string>
#include <string_view>

namespace store {

// One term, at most 255 characters: when withOperator, "&" (isAnd) or "|";
// then openCount "(" characters, resultChar, then closeCount ")" characters.
// Counts of 0 or less add nothing.
void FormatConditionTerm(char resultChar, bool isAnd, int openCount, std::string& term,
                         bool withOperator, int closeCount);

// The value of the whole string: "0" or "1" for well-formed input, the
// character with code 0 for an empty text. A surplus ")" ends the
// evaluation with the value reached so far. Nesting deeper than the
// evaluator takes (a thousand levels) is a fault and gives code 0.
char EvaluateConditionString(std::string_view text);

}  // namespace store
