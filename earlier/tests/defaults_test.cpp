// default.ini applied by the earlier build beside the current build: the
// SIP keys, whose bits the earlier records hold other values in, are left
// out; every other key works as in the current build.
#include <gtest/gtest.h>

#include <string>

#include "core/accountrecord.h"
#include "earlier/accounts.h"
#include "earlier/library.h"
#include "platform/record.h"
#include "store/defaults.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

TEST(EarlierDefaults, SipKeysAreLeftOut) {
  earlier::ResetEarlierState();
  testsupport::TempDir dir;
  testsupport::UseStoreInstallation(dir);
  dir.write("config/default.ini",
            "DomainSIP=1\r\nDomainIM=1\r\nservicesaccesssip=0\r\nServicesAccessWebMail=0\r\n");
  struct Case {
    const char* what;
    store::DefaultsMode mode;
    size_t size, offset;
    uint8_t earlier, current;
  } cases[] = {
      {"DomainSIP: bit 1 of byte 61", store::DefaultsMode::Domain, core::kDomainRecordSize, 61, 0, 2},
      {"DomainIM: byte 876", store::DefaultsMode::Domain, core::kDomainRecordSize, 876, 1, 1},
      {"ServicesAccessSIP: bit 1 of byte 259", store::DefaultsMode::Account, core::kUserRecordSize,
       259, 0, 2},
      {"ServicesAccessWebMail: bit 4 of byte 1294", store::DefaultsMode::Account,
       core::kUserRecordSize, 1294, 16, 16},
  };
  for (const Case& c : cases) {
    platform::Record e(c.size), cur(c.size);
    earlier::ApplyDefaultsIni(c.mode, "", e);
    store::ApplyDefaultsIni(c.mode, "", cur);
    EXPECT_EQ(e.U8(c.offset), c.earlier) << c.what;
    EXPECT_EQ(cur.U8(c.offset), c.current) << c.what;
  }
  earlier::ResetEarlierState();
}

}  // namespace
