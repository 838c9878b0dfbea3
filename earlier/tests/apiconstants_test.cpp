// The constants file each build reads when several candidates exist (the
// earlier build: the last that exists; the current build: the first), and
// the earlier reading of a Command that names no property.
#include "earlier/apiconstants.h"

#include <gtest/gtest.h>

#include <optional>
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

// A Command that names no property and starts with a digit is that
// setting number; its kind follows the Value (none, as for GetProperty:
// text). Other unknown names stay refused.
TEST(EarlierApiConstants, ACommandThatNamesNoPropertyIsASettingNumber) {
  using api::ValueKind;
  struct Case {
    const char* command;
    std::optional<ValueKind> value;
    int32_t number;
    uint8_t type;
  } cases[] = {
      {"206", std::nullopt, 206, api::kPropText},
      {"206", ValueKind::Date, 206, api::kPropDate},
      {"206", ValueKind::Text, 206, api::kPropText},
      {"7", ValueKind::Other, 7, api::kPropInteger},
      {"0", ValueKind::Other, 0, api::kPropInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (api::PropFamily family : {api::PropFamily::Config, api::PropFamily::Account}) {
      const api::ResolvedVariable r =
          earlier::ResolveEarlierVariable(c.command, false, c.value, family);
      EXPECT_EQ(r.number, c.number);
      EXPECT_EQ(r.type, c.type);
    }
  }
  for (const char* command : {"cfg_no_such_name", "x206", " 206"}) {
    SCOPED_TRACE(command);
    EXPECT_THROW(earlier::ResolveEarlierVariable(command, false, ValueKind::Other,
                                                 api::PropFamily::Config),
                 api::PropertyNotFound);
  }
}

}  // namespace
