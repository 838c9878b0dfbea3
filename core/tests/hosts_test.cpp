#include "core/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace core;

TEST(SplitHostPort, NamesAddressesAndPorts) {
  struct Case {
    const char* text;
    uint16_t defaultPort;
    const char* ip;
    const char* host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"server:25", 110, "", "server", 25},
      {"10.0.0.1", 110, "10.0.0.1", "", 110},
      {"[::1]:143", 110, "::1", "", 143},
      {"[ fe80::1 ]", 993, "fe80::1", "", 993},
      {"host2:25", 110, "host2", "", 25},  // ends with a digit: taken as an address
      {"  mail.example.org : 587 ", 25, "", "mail.example.org", 587},
      {"10.0.0.1:70000", 25, "10.0.0.1", "", 70000 & 0xFFFF},  // kept as 16 bits
      {"server:", 25, "", "server", 0},
      {"", 25, "", "", 25},
      {"]x[:21", 25, "", "", 21},  // "]" before "[": nothing between them
  };
  for (const Case& c : cases) {
    std::string ip = "stale", host = "stale";
    uint16_t port = 1;
    EXPECT_TRUE(SplitHostPort(c.text, c.defaultPort, ip, host, port));
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  std::string ip, host;
  uint16_t port;
  SplitHostPort(std::string(300, 'a') + ":1", 0, ip, host, port);
  EXPECT_EQ(host.size(), 255u);
}

TEST(LooksLikeHostName, LastCharacterDecides) {
  EXPECT_TRUE(LooksLikeHostName("example.org"));
  EXPECT_TRUE(LooksLikeHostName("X"));
  EXPECT_FALSE(LooksLikeHostName("10.0.0.1"));
  EXPECT_FALSE(LooksLikeHostName("host2"));
  EXPECT_FALSE(LooksLikeHostName("example.org."));
  EXPECT_FALSE(LooksLikeHostName("caf\xE9"));  // only ASCII letters count
  EXPECT_FALSE(LooksLikeHostName(""));
}

TEST(URLParts, HostAndDomain) {
  struct Case {
    const char* url;
    const char* host;
    const char* domain;
  };
  const std::vector<Case> cases = {
      {"x://user@server:8080/path", "server:8080", "server"},
      {"server/path", "", "server"},
      {"x://server", "server", "server"},
      {"a.b.c:81/x", "", "b.c"},
      {"x://a.b.c.d/", "a.b.c.d", "c.d"},
      {"x://u:p@w.example.org/q@r", "w.example.org", "example.org"},
      {"x://paypal.com@evil.example/", "evil.example", "evil.example"},
      {"x://server?q=1", "server?q=1", "server?q=1"},
      {"x", "", "x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetURLHost(c.url), c.host) << c.url;
    EXPECT_EQ(GetURLDomain(c.url), c.domain) << c.url;
  }
}

TEST(ResolveDotSegments, DropsTheSegmentBefore) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"/a/b/../c", "/a/c"},
                                         {"/a/../c", "/c"},
                                         {"/../c", "/c"},
                                         {"/a/b/c/../../d", "/a/d"},
                                         {"/a/b/c/../d/../e", "/a/b/e"},
                                         {"/plain/path", "/plain/path"},
                                         {"..", ""},
                                         {"", ""}}) {
    EXPECT_EQ(ResolveDotSegments(c.in), c.out) << c.in;
  }
  // Ends on every input, also long runs of "..".
  std::string many;
  for (int i = 0; i < 200; ++i) many += "/..";
  EXPECT_EQ(ResolveDotSegments(many).find(".."), std::string::npos);
}

TEST(ExtractURL, FirstLinkOfAText) {
  EXPECT_EQ(ExtractURL("see x://server/x there", "x://", 0, false), "x://server");
  EXPECT_EQ(ExtractURL("see x://server/x there", "x://", 0, true), "x://server/x");
  EXPECT_EQ(ExtractURL("go to x://server/", "x://", 0, false), "x://server");
  EXPECT_EQ(ExtractURL("no link here", "x://", 0, false), "");
  EXPECT_EQ(ExtractURL("ends with x://", "x://", 0, true), "");
  // The search is made in the lower-cased text.
  EXPECT_EQ(ExtractURL("see X://Server/A", "x://", 0, true), "X://Server/A");
  // The default prefix, and the stop characters of the full form.
  EXPECT_EQ(ExtractURL("<a href=\"http://h/p?a=1+2%21\">", "", 0, true), "http://h/p?a=1 2!");
  EXPECT_EQ(ExtractURL("http://h/p<br>", "", 0, true), "http://h/p");
  EXPECT_EQ(ExtractURL("http://h/p\nnext", "", 0, true), "http://h/p");
  // A start position given by the caller.
  EXPECT_EQ(ExtractURL("x://one x://two/", "x://", 9, false), "x://two");
  EXPECT_EQ(ExtractURL("x://one", "x://", 50, false), "");
  EXPECT_EQ(ExtractURL("x://one", "x://", -3, false), "");
}

TEST(URLCoding, EncodeAndDecode) {
  EXPECT_EQ(URLEncode("a b/c~"), "a%20b/c%7E");
  EXPECT_EQ(URLEncode("A-Z_0.9"), "A-Z_0.9");
  EXPECT_EQ(URLEncode("\xE9+?&="), "%E9%2B%3F%26%3D");
  EXPECT_EQ(URLDecode("a+b%2Bc", false), "a b+c");
  EXPECT_EQ(URLDecode("a+b%2Bc", true), "a+b+c");
  EXPECT_EQ(URLDecode("%2541", false), "%41");  // decoded once only
  EXPECT_EQ(URLDecode("%e9%E9", false), "\xE9\xE9");
  EXPECT_EQ(URLDecode("%00x", false), std::string("\0x", 2));
  // A "%" without two characters after it stays.
  EXPECT_EQ(URLDecode("100%", false), "100%");
  EXPECT_EQ(URLDecode("1%4", false), "1%4");
  // Round trip of every byte.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(URLDecode(URLEncode(all), false), all);
}

TEST(IPPatterns, IPToLongWord) {
  EXPECT_EQ(IPToLongWord("192.168.1.5"), 0xC0A80105u);
  EXPECT_EQ(IPToLongWord("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(IPToLongWord("10.1"), 0x0A010000u);  // missing fields count 0
  EXPECT_EQ(IPToLongWord(""), 0u);
  EXPECT_EQ(IPToLongWord("0.0.1.256"), 0x200u);  // not range-checked
}

TEST(IPPatterns, Subnets) {
  struct Case {
    const char* ip;
    const char* net;
    int bits;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.0.0.255", "10.0.0.0", 24, true},
      {"10.0.1.0", "10.0.0.0", 24, false},
      {"10.0.0.5", "10.0.0.7", 24, true},  // host bits of the network are masked off
      {"10.0.0.7", "10.0.0.7", 32, true},
      {"10.0.0.6", "10.0.0.7", 32, false},
      {"10.0.0.6", "10.0.0.7", 31, true},
      {"1.2.3.4", "0.0.0.0", 0, true},  // /0 holds everything
      {"255.255.255.255", "10.0.0.0", 0, true},
      {"0.0.0.0", "200.0.0.0", 0, true},
      {"128.0.0.1", "128.0.0.0", 1, true},
      {"127.255.255.255", "128.0.0.0", 1, false},
      {"10.0.0.1", "10.0.0.0", 33, false},  // no such prefix: holds nothing
      {"10.0.0.1", "10.0.0.0", -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsIPInSubnet(c.ip, c.net, c.bits), c.in) << c.ip << " in " << c.net << "/" << c.bits;
}

TEST(IPPatterns, MatchIPPattern) {
  struct Case {
    const char* ip;
    const char* pattern;
    bool match;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", "192.168.1.*", true},
      {"192.168.1.5", "192.168.1.1-10", true},
      {"192.168.1.5", "192.168.0.0/16", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"192.168.1.5", "192.168.*", false},
      {"192.168.1.5", "192.168.1.1*", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.5-5", true},
      {"192.168.1.5", "192.168.1.6-9", false},
      {"192.168.1.5", "*.*.*.*", true},
      {"192.168.1.5", "192.168.1-3.*", true},
      {"192.168.1.5", "192.168.1.*.*", false},   // five fields
      {"192.168.1", "192.168.1.*", false},        // the address lacks a field
      {"10.0.0.5", "10.0.0.7/24", true},
      {"10.0.0.5", "10.0.0.0/0", true},
      {"10.0.0.5", "10.0.0.0/ 24", true},
      {"11.0.0.5", "10.0.0.0/abc", false},        // no prefix length: no block
      {"11.0.0.5", "10.0.0.0/", false},
      {"11.0.0.5", "10.0.0.0/-8", false},
      {"10.0.0.5", "10.0.0.0/40", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchIPPattern(c.ip, c.pattern), c.match) << c.ip << " ~ " << c.pattern;
}
