// Ready-made lookups on the resolver (core/dns.h), each through a fresh
// query object of the shared configuration (and so the shared cache when
// it is on): the DNS block-list test of an address, the PTR name of an
// address and the first IPv4 address of a host.
//
// Block-list entries (a line of a list file, or given alone):
//   [<c>:]<zone>[,1][;<message>]
// "1:" marks an allow-list zone (a hit means clean and ends the test); ",1"
// looks the name up as TXT first (the text becomes the message), falling
// back to A. An A answer counts as a listing only for an address inside
// 127.0.0.0/8 (RFC 5782); a lookup that fails counts as clean.
#pragma once
#include <string>

namespace core {

// True when ip counts as clean, false when listed. Listed from a list file:
// text receives the entry line (trimmed, after its prefix) or its message,
// cut to maxLen. With a singleEntry only that entry is asked and text is
// not touched.
bool CheckDNSBlockLists(const std::string& ip, const std::string& listFile, std::string& text,
                        int maxLen, const std::string& singleEntry);
// One entry against the reversed address: true when clean; `message` gets
// the entry's message, or the TXT text when a TXT lookup listed the address.
bool CheckBlockListEntry(const std::string& entry, const std::string& reversed,
                         std::string& message);

// The PTR name of ip (the last PTR answer), cut to maxLen. False only when
// a server answered with an error other than server failure.
bool LookupPTRName(const std::string& ip, std::string& name, int maxLen);

// The first IPv4 address of host as a dotted quad; "" when it does not
// resolve (also when the answer holds no A record).
void ResolveHostToIP(const std::string& host, std::string& ip);

}  // namespace core
