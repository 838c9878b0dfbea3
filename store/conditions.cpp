#include "store/conditions.h"

#include <algorithm>

namespace store {

namespace {

// Deeper nesting than this is treated as a fault (result code 0) instead of
// exhausting the stack.
constexpr int kMaxNesting = 1000;
constexpr size_t kMaxTerm = 255;

struct ConditionEvaluator {
  std::string_view text;
  size_t pos = 0;     // next character, from 0
  int depth = 0;      // parenthesis depth, shared by every level
  int nesting = 0;    // recursion level
  bool fault = false;

  // One group (operandMode false: up to its ")" or the end) or one operand
  // (operandMode true: a single element).
  char Group(bool operandMode) {
    if (++nesting > kMaxNesting) {
      fault = true;
      --nesting;
      return 0;
    }
    char value = 0;
    bool elementRead = false;
    while (!fault && pos < text.size()) {
      if (depth < 0 || (operandMode && elementRead)) break;
      const char c = text[pos++];
      elementRead = true;
      if (c == '&') {
        value = static_cast<char>(value & Group(true));
      } else if (c == '|') {
        value = static_cast<char>(value | Group(true));
      } else if (c == '(') {
        ++depth;
        value = Group(false);
      } else if (c == ')') {
        --depth;
        break;
      } else {
        value = c;
      }
    }
    --nesting;
    return value;
  }
};

}  // namespace

void FormatConditionTerm(char resultChar, bool isAnd, int openCount, std::string& term,
                         bool withOperator, int closeCount) {
  term.clear();
  if (withOperator) term += isAnd ? '&' : '|';
  // Counts are capped at the term's length before anything is allocated.
  const auto room = [&term](int count) {
    const size_t left = term.size() < kMaxTerm ? kMaxTerm - term.size() : 0;
    return count > 0 ? std::min(static_cast<size_t>(count), left) : size_t{0};
  };
  term.append(room(openCount), '(');
  if (term.size() < kMaxTerm) term += resultChar;
  term.append(room(closeCount), ')');
}

char EvaluateConditionString(std::string_view text) {
  ConditionEvaluator ev{text};
  const char value = ev.Group(false);
  return ev.fault ? 0 : value;
}

}  // namespace store
