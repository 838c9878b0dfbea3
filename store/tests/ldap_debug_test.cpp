// libldap's debug output never shows a password, even when the host
// program switched every debug level on before the binding loaded the
// library (a program of its own: the library's global state is per
// process).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/ldap.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

std::string Hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The host program's own switch: every level of libldap and liblber.
void HostSwitchesDebuggingOn() {
  void* lib = nullptr;
  for (const char* name : {"libldap.so.2", "libldap-2.5.so.0", "libldap.so"}) {
    if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
  }
  ASSERT_NE(lib, nullptr);
  using SetOption = int (*)(void*, int, const void*);
  auto ldapSet = reinterpret_cast<SetOption>(::dlsym(lib, "ldap_set_option"));
  auto berSet = reinterpret_cast<SetOption>(::dlsym(lib, "ber_set_option"));
  ASSERT_TRUE(ldapSet && berSet);
  const int all = -1;
  ASSERT_EQ(ldapSet(nullptr, LDAP_OPT_DEBUG_LEVEL, &all), 0);
  ASSERT_EQ(berSet(nullptr, LBER_OPT_DEBUG_LEVEL, &all), 0);
}

TEST(LdapDebugOutput, NeverShowsAPassword) {
  testsupport::TempDir dir;
  testsupport::SlapdOptions options;
  options.rootPassword = "Root-Pw-7d1e";
  testsupport::Slapd slapd;
  ASSERT_EQ(slapd.Start(dir.file("slapd"), options), "");

  // Everything the process writes to its standard error goes to a file
  // while the library loads and binds.
  fflush(stderr);
  const int saved = ::dup(2);
  const std::string errFile = dir.file("stderr.txt");
  const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  HostSwitchesDebuggingOn();
  const bool loaded = store::LoadLDAPLibrary();
  const bool right =
      store::LDAPSimpleBind("127.0.0.1", slapd.port(), options.rootDN, options.rootPassword);
  const bool wrong = store::LDAPSimpleBind("127.0.0.1", slapd.port(), options.rootDN, "Wrong-Pw-4b9a");
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);

  EXPECT_TRUE(loaded);
  EXPECT_TRUE(right);
  EXPECT_FALSE(wrong);
  const std::string err = dir.read("stderr.txt");
  for (const char* secret : {"Root-Pw-7d1e", "Wrong-Pw-4b9a"}) {
    const std::string pw = secret;
    EXPECT_EQ(err.find(pw), std::string::npos) << err;
    EXPECT_EQ(err.find(Hex(pw.substr(0, 6))), std::string::npos) << err;
  }
}

}  // namespace
