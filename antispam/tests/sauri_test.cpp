// The URI list of the rule engine: links found in body text and the cooked
// forms "uri" rules see beside the written one.
#include "antispam/sauri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace antispam {
namespace {

bool Has(const std::vector<std::string>& forms, const std::string& f) {
  return std::find(forms.begin(), forms.end(), f) != forms.end();
}

// Numeric hosts in every form a browser reads become the dotted address;
// the written link stays first.
TEST(SAUriTest, NumericHostsBecomeDottedAddresses) {
  struct Case {
    const char* link;
    const char* address;  // the cooked form holding it
  };
  const Case cases[] = {
      {"http://0xCB007109/login.php", "http://203.0.113.9/login.php"},
      {"http://0x1234CB007109/", "http://203.0.113.9/"},  // the last eight digits
      {"http://3325256711/account", "http://198.51.100.7/account"},
      {"http://4294967297/", "http://16.0.0.0/"},  // beyond 32 bits: leading digits
      {"http://0313.0x71.0161.011/", "http://203.113.113.9/"},
      {"https://0xcb.0x00.0161.9/x", "https://203..113.9/x"},  // a zero part is dropped
      {"http://0400.08.010.7/", "http://400.8.8.7/"},  // not octal: zeros dropped
      {"http://user@3325256711:80/", "http://198.51.100.7:80/"},
      {"http://3325256711./", "http://198.51.100.7/"},  // trailing dot of the host
  };
  for (const auto& c : cases) {
    auto forms = CookedSAUris(c.link);
    ASSERT_FALSE(forms.empty()) << c.link;
    EXPECT_EQ(forms[0], c.link);
    EXPECT_TRUE(Has(forms, c.address)) << c.link;
  }
  // a name is no number
  auto forms = CookedSAUris("http://cafe.example.com/");
  EXPECT_EQ(forms, std::vector<std::string>{"http://cafe.example.com/"});
}

// Escapes of printable characters are decoded beside the written form;
// blanks, controls, high bytes and delimiters stay escaped.
TEST(SAUriTest, EscapesAreDecodedBesideTheWrittenForm) {
  auto forms = CookedSAUris("http://%77%77%77.example.com/offer");
  EXPECT_EQ(forms, (std::vector<std::string>{"http://%77%77%77.example.com/offer",
                                             "http://www.example.com/offer"}));
  forms = CookedSAUris("http://www.example.com/a%20b%2Fc%41%7f%e9");
  EXPECT_TRUE(Has(forms, "http://www.example.com/a%20b/cA%7f%e9"));
  forms = CookedSAUris("http://www.example.com/&#119;&#x77;&#65294;x");
  EXPECT_TRUE(Has(forms, "http://www.example.com/ww.x"));
  forms = CookedSAUris("http:\\\\www.example.com\\x");
  EXPECT_TRUE(Has(forms, "http://www.example.com/x"));
  forms = CookedSAUris("http:www.example.com?q=1");
  EXPECT_TRUE(Has(forms, "http://www.example.com/?q=1"));
}

TEST(SAUriTest, HostCleanupPortsNamesAndLinksInside) {
  auto forms = CookedSAUris("http://www.example.com:80/x");
  EXPECT_TRUE(Has(forms, "http://www.example.com/x"));
  forms = CookedSAUris("http://www.example.com:8080/x");
  EXPECT_EQ(forms.size(), 1u);
  // user information is no host; a second "@" leaves a host to clean
  forms = CookedSAUris("http://paypal.com@evil.example/");
  EXPECT_EQ(forms.size(), 1u);
  forms = CookedSAUris("http://a@paypal.com@evil.example/");
  EXPECT_TRUE(Has(forms, "http://evil.example/"));
  forms = CookedSAUris("http://shop/");
  EXPECT_TRUE(Has(forms, "http://www.shop.com/"));
  forms = CookedSAUris("http://localhost/");
  EXPECT_EQ(forms.size(), 1u);
  // a link inside (with a dot) is listed and cooked in turn
  forms = CookedSAUris("http://r.example/go?u=http://www.example.com:80/x&y=1");
  EXPECT_TRUE(Has(forms, "http://www.example.com:80/x"));
  EXPECT_TRUE(Has(forms, "http://www.example.com/x"));
  EXPECT_EQ(CookedSAUris("http://r.example/go?u=http://0xCB007109/").size(), 1u);
  // a mail link is kept as written
  EXPECT_EQ(CookedSAUris("mailto:a%40b.example"), std::vector<std::string>{"mailto:a%40b.example"});
}

// A link nested in itself again and again gives a bounded list.
TEST(SAUriTest, FormsOfOneLinkAreBounded) {
  std::string link;
  for (int i = 0; i < 500; ++i) link += "http://r" + std::to_string(i) + ".example/?u=";
  link += "http://end.example/";
  auto forms = CookedSAUris(link);
  EXPECT_LE(forms.size(), kSAUriMaxForms);
  for (const auto& f : forms) EXPECT_LE(f.size(), kSAUriMaxLength);
}

TEST(SAUriTest, LinksOfBodyText) {
  struct Case {
    std::string text, list;
  };
  const std::vector<Case> cases = {
      {"visit (http://a.example/x), or http://b.example/y!!! now",
       "http://a.example/x\nhttp://b.example/y\n"},
      {"<a href=\"http://a.example/q?x=1\">x</a>", "http://a.example/q?x=1\n"},
      {"HTTP://UPPER.EXAMPLE/ and Https://Mixed.example/", "HTTP://UPPER.EXAMPLE/\nHttps://Mixed.example/\n"},
      {"nohttp://x.example/ inside a word", ""},
      {"go http://0xCB007109/", "http://0xCB007109/\nhttp://203.0.113.9/\n"},
      // a link inside a link is listed as a form of the outer one only
      {"http://r.example/?u=http://t.example/a&b",
       "http://r.example/?u=http://t.example/a&b\nhttp://t.example/a\n"},
      {"see www.example.com/some/path now", "http://www.example.com\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSAUris(c.text), c.list) << c.text;
}

// However many links a body holds, the list is bounded.
TEST(SAUriTest, LinksOfABodyAreBounded) {
  std::string text;
  for (size_t i = 0; i < kSAUriMaxLinks + 100; ++i) text += "http://h" + std::to_string(i) + ".example/ ";
  std::string list = ExtractSAUris(text);
  EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')), kSAUriMaxLinks);
  // long links: the list stops at its byte bound
  text.clear();
  for (int i = 0; i < 1100; ++i) text += "http://h" + std::to_string(i) + ".example/" + std::string(1000, 'a') + " ";
  EXPECT_LE(ExtractSAUris(text).size(), kSAUriMaxListBytes);
  // a megabyte of link starts with no end: each is read up to its bound
  // once, not to the end of the text
  text.clear();
  for (int i = 0; i < 150000; ++i) text += "mailto:";
  for (int i = 0; i < 150000; ++i) text += "http://";
  list = ExtractSAUris(text);
  EXPECT_LE(list.size(), kSAUriMaxListBytes);
  EXPECT_FALSE(list.empty());
}

}  // namespace
}  // namespace antispam
