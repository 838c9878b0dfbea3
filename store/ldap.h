// The LDAP client binding and the account mirror.
//
// The client is OpenLDAP's libldap, loaded at run time once per process
// (LoadLDAPLibrary) and never unloaded: a login on one thread may be inside
// it while another thread mirrors an account. Its functions are bound by
// name into one table. Every operation opens its own connection
// ("ldap://host:port", IPv6 literals in brackets, protocol 3), binds with a
// simple bind and waits for the bind's answer before sending anything else,
// and closes the connection with ldap_unbind_ext. Connecting and every
// answer are bounded by kLDAPTimeoutMs; a request whose answer does not come
// in time is abandoned and reported as LDAP_TIMEOUT (85).
//
// The mirror (SyncAccountToLDAP) keeps an inetOrgPerson entry for each user
// account in the directory of the installation's own directory server,
// whose base names and administrator credentials come from
// <install>ldap\slapd.conf. Every value goes out as UTF-8; the address in
// the DN and the domain filled into a "%s" suffix are escaped as RFC 4514
// says. Addresses listed in <config>ldapbypass.dat are never mirrored.
//
// Secrets: neither the administrator password nor a login password is ever
// logged or put into a text; libldap's own debug output is switched off
// when the library loads. An empty password never reaches a simple bind (it
// would be an unauthenticated bind, RFC 4513 section 5.1.2).
//
// Locks: a synchronisation runs under global lock 1, the outermost section;
// the caller holds no other section. Logins take no lock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

struct ldap;  // libldap's session handle (LDAP)

namespace store {

constexpr uint32_t kLDAPTimeoutMs = 5000;
constexpr uint16_t kDefaultLDAPPort = 389;

// Result codes of RFC 4511 used here, and libldap's own client-side codes.
constexpr int kLDAPSuccess = 0;
constexpr int kLDAPNoSuchObject = 32;
constexpr int kLDAPTimeout = 85;       // LDAP_TIMEOUT: no answer in time
constexpr int kLDAPServerDown = -1;    // LDAP_SERVER_DOWN
constexpr int kLDAPLocalError = -2;    // LDAP_LOCAL_ERROR

// Modification codes of an attribute change.
constexpr int kLDAPModAdd = 0;
constexpr int kLDAPModReplace = 2;

// One attribute change: operation, attribute name and its values (bytes
// as they go out, UTF-8).
struct TLDAPAttrib {
  int operation = kLDAPModAdd;
  const char* name = nullptr;
  std::vector<std::string> values;
};
using TLDAPAttribs = std::vector<TLDAPAttrib>;

// Calls out of the store. The deliverable wires them; see each member.
struct LDAPHooks {
  // Delivery's list-file check: 0 when the address is listed in the list
  // file, 1 when not. Empty: the check cannot be made, so while
  // ldapbypass.dat exists no account is mirrored.
  std::function<int(const std::string& address, const std::string& listFile)>
      checkAddressListFile;
};
LDAPHooks& GetLDAPHooks();

// Loads libldap (once per process, never unloaded) and binds its functions.
// True when the library is usable.
bool LoadLDAPLibrary();
// Kept for callers of the binding: the library stays loaded, since another
// thread may be inside it.
void FreeLDAPLibrary();

// Reads <host program folder>ldap\slapd.conf, else <InstallDir of the
// registry>ldap\slapd.conf: "suffix", "usersuffix", "rootdn" and "rootpw"
// (a later line wins). True when a file was read.
bool LoadSlapdConf();

// The values LoadSlapdConf keeps (for tests and diagnostics the password
// is never handed out).
std::string LDAPUserSuffix();
std::string LDAPRootDN();

// ---- texts ----
// An attribute value escaped for a DN (RFC 4514 section 2.4): "\" before
// '"', "+", ",", ";", "<", ">", "\" and "=", before a leading "#" or blank
// and a trailing blank; NUL as "\00". The value is UTF-8.
std::string EscapeDNValue(std::string_view value);
// A value escaped for a search filter (RFC 4515 section 3): "*", "(", ")",
// "\" and NUL as "\2a", "\28", "\29", "\5c", "\00".
std::string EscapeFilterValue(std::string_view value);
// Every "%s" of the suffix replaced by the domain, escaped as a DN value;
// the text is not otherwise interpreted.
std::string FillSuffix(std::string_view suffix, std::string_view domain);

// ---- attribute lists ----
// Adds value to the attribute at index, or (index -1) to a new attribute
// with the given operation and name. Answers the attribute's index.
int AddLDAPAttribute(TLDAPAttribs& attribs, int operation, const char* name, int index,
                     std::string value);
// Empties the list; always true.
bool FreeLDAPAttribs(TLDAPAttribs& attribs);

// ---- the mirror ----
// "cn=" + address + "," + suffix, the address (first alias "@" domain) as
// UTF-8 and escaped, the suffix with the domain filled in.
std::string BuildAccountDN(const platform::RecordView& account, std::string_view domain);
// The attributes of the account's entry (objectClass, cn, givenName, sn,
// mail) with the given operation.
TLDAPAttribs BuildAccountAttribs(const platform::RecordView& account, std::string_view domain,
                                 int operation);
// ldap_modify_ext (replace) or ldap_add_ext: the message id, or -1.
int SendLDAPChange(ldap* session, const std::string& dn, const TLDAPAttribs& attribs,
                   bool replace);
// The result code of the answer to msgid; a time-out abandons the request
// and answers kLDAPTimeout.
int WaitLDAPResult(ldap* session, int msgid);
// Sends the account's entry (replace or add) and answers its result code.
int SendAccountEntry(ldap* session, const platform::RecordView& account, std::string_view domain,
                     bool replace);
// Mirrors a user account: mode 0 added, 1 changed (added when the entry is
// missing), 2 deleted. Silent: every failure just ends it.
void SyncAccountToLDAP(const platform::RecordView& account, std::string_view domain, int mode);

// ---- the password check ----
// Opens host:port, binds bindDN with the password (simple bind), closes.
// True when the bind answered success. An empty password, a host that is
// not a host name or IP address, or no usable library: false.
bool LDAPSimpleBind(const std::string& host, uint16_t port, const std::string& bindDN,
                    const std::string& password);

// Fills the account store's mirror seam and the authentication's bind seam
// with the functions above.
void WireLDAP();

}  // namespace store
