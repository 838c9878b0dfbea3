// The constants file each build reads when several candidates exist (the
// earlier build: the last that exists; the current build: the first), and
// the earlier reading of a Command that names no property.
#include "earlier/apiconstants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/propnames.h"
#include "testsupport/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(EarlierApiConstants, TheLastCandidateThatExistsWins) {
  constexpr const char* kLanguage = "inst/api/pascal/propnames.pas";
  constexpr const char* kBeside = "api/propnames.pas";
  constexpr const char* kOwn = "inst/propnames.pas";
  struct Case {
    std::vector<const char*> present;
    const char* earlier;  // "" none
    const char* current;
  } cases[] = {
      {{}, "", ""},
      {{kLanguage}, kLanguage, kLanguage},
      {{kBeside}, kBeside, kBeside},
      {{kOwn}, kOwn, kOwn},
      {{kLanguage, kBeside}, kBeside, kLanguage},
      {{kLanguage, kOwn}, kOwn, kLanguage},
      {{kBeside, kOwn}, kOwn, kOwn},
      {{kLanguage, kBeside, kOwn}, kOwn, kLanguage},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string trace;
    for (const char* f : c.present) {
      dir.write(f, "cfg_x = 1; // integer\r\n");
      trace += std::string(f) + " ";
    }
    SCOPED_TRACE(trace);
    dir.write("inst/keep", "");
    const std::string install = dir.winPath() + "inst\\";
    auto expected = [&](const char* rel) {
      if (!*rel) return std::string();
      std::string win;
      for (char ch : std::string(rel)) win += ch == '/' ? '\\' : ch;
      return win;
    };
    auto tail = [&](const std::string& found) {
      // The candidate as a path below the temporary folder.
      std::string rel = found.substr(std::min(found.size(), dir.winPath().size()));
      const std::string up = "inst\\..\\";
      if (rel.rfind(up, 0) == 0) rel = rel.substr(up.size());
      return rel;
    };
    EXPECT_EQ(tail(earlier::FindEarlierApiConstantsFile(install)), expected(c.earlier));
    EXPECT_EQ(tail(api::FindApiConstantsFile(install)), expected(c.current));
  }
}

}  // namespace
