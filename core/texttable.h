// A table of named texts with built-in defaults whose current values can be
// replaced by name: the machinery shared by the default message texts
// (core/servertexts.h) and the list server's reply texts
// (core/serverstrings.h). The current texts are module state of the table
// (one per defaults function), so a library reset restores the defaults.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "platform/codepage.h"

namespace core {

struct NamedText {
  const char* name;
  std::string text;
};

// Defaults answers the table's entries in the order of its enumerator.
// Positions outside the table answer "" and change nothing.
template <const std::vector<NamedText>& (*Defaults)()>
class NamedTextTable {
 public:
  static bool Valid(int i) { return i >= 0 && static_cast<size_t>(i) < Defaults().size(); }
  // The current text (a copy: a load may replace it meanwhile).
  static std::string Current(int i) {
    if (!Valid(i)) return "";
    Texts& t = State();
    std::lock_guard<std::mutex> l(t.mu);
    return t.text[static_cast<size_t>(i)];
  }
  static const std::string& Default(int i) {
    static const std::string empty;
    return Valid(i) ? Defaults()[static_cast<size_t>(i)].text : empty;
  }
  static const char* Name(int i) { return Valid(i) ? Defaults()[static_cast<size_t>(i)].name : ""; }
  // The position of a name, without regard to case; -1 when unknown.
  static int Find(std::string_view name) {
    const auto& defs = Defaults();
    for (size_t i = 0; i < defs.size(); ++i)
      if (platform::AnsiSameText(name, defs[i].name)) return static_cast<int>(i);
    return -1;
  }
  static void Set(int i, std::string_view text) {
    if (!Valid(i)) return;
    Texts& t = State();
    std::lock_guard<std::mutex> l(t.mu);
    t.text[static_cast<size_t>(i)] = std::string(text);
  }
  static void Reset() {
    Texts& t = State();
    std::lock_guard<std::mutex> l(t.mu);
    for (size_t i = 0; i < t.text.size(); ++i) t.text[i] = Defaults()[i].text;
  }

 private:
  struct Texts {
    std::mutex mu;
    std::vector<std::string> text;
    Texts() {
      for (const auto& d : Defaults()) text.push_back(d.text);
    }
  };
  static Texts& State() { return ModuleState<Texts>(); }
};

}  // namespace core
