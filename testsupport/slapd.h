// A directory server for tests and benchmarks: Debian's slapd started on
// 127.0.0.1 at a free port from a private folder, with the core, cosine and
// inetorgperson schemas and an mdb database in that folder. Its
// configuration is checked with `slaptest -u` first; entries are added with
// `ldapadd` / `ldapmodify` and read back with `ldapsearch`, all bound as
// the root DN. No GoogleTest here: failures come back as texts, so the
// benchmarks can use it too.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One entry as ldapsearch shows it; values are decoded (UTF-8 as stored).
struct LdapEntry {
  std::string dn;
  std::multimap<std::string, std::string> attrs;  // names lower-cased
  std::vector<std::string> values(const std::string& name) const;
};

struct SlapdOptions {
  std::string suffix = "dc=example,dc=test";
  std::string rootDN = "cn=admin,dc=example,dc=test";
  std::string rootPassword = "Adm1n-s3cret";
  // Further lines before the database section and inside it.
  std::string globalLines;
  std::string databaseLines;
};

class Slapd {
 public:
  Slapd() = default;
  ~Slapd() { Stop(); }
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Writes <folder>/slapd.conf, checks it, starts slapd and adds the suffix
  // entry. "" on success, else what failed (with the tools' output).
  std::string Start(const std::string& folder, const SlapdOptions& options = {});
  void Stop();
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string url() const;
  const SlapdOptions& options() const { return options_; }
  // The slapd.conf lines slapd runs with (schemas, module, database).
  std::string ConfigText() const;

  // ldapmodify -a with the LDIF text (entries without changetype are
  // added). "" on success, else the tool's output.
  std::string Modify(const std::string& ldif) const;
  // ldapsearch below base (scope "base", "one" or "sub") with the filter;
  // every attribute. An entry that does not exist gives no entry.
  std::vector<LdapEntry> Search(const std::string& base, const std::string& filter = "(objectClass=*)",
                                const std::string& scope = "sub") const;

 private:
  std::string folder_;
  SlapdOptions options_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool LoopbackAccepts(uint16_t port);

// A port on 127.0.0.1 that nothing uses right now, for TCP and for UDP.
uint16_t FreeLoopbackPort();

// Runs a program (argv[0] looked up on $PATH, or /usr/sbin) with its
// standard output and error captured; the exit code (-1 when it could not be
// started). stdinFile: a file for standard input, or "" for /dev/null.
int RunProgram(const std::vector<std::string>& argv, std::string& output,
               const std::string& stdinFile = "");

}  // namespace testsupport
