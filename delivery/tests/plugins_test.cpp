// The filter plug-in bridge through the sample plug-in: the request bytes
// the plug-in keeps are read back by a parser written in Python from the
// record layout (tag, length, value with its zero byte), not from our code.
#include "delivery/plugins.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/filtereval.h"
#include "delivery/specialaccounts.h"
#include "fixture.h"
#include "testsupport/slapd.h"

namespace {

using delivery::TSMTPConnection;

// Reads a request file by the layout of its records: tag (2 bytes, low
// first), length (2 bytes, low first, counting the zero byte), value.
// Prints "tag length hex-of-text" per record, then "end <hex of the last
// five bytes> <bytes after the end record>".
const char kParser[] = R"PY(
import sys
data = open(sys.argv[1], 'rb').read()
pos = 0
while True:
    if pos + 4 > len(data):
        print('short')
        break
    tag = data[pos] | data[pos + 1] << 8
    length = data[pos + 2] | data[pos + 3] << 8
    value = data[pos + 4:pos + 4 + length]
    if len(value) != length or length == 0 or value[-1] != 0:
        print('bad', tag, length)
        break
    print(tag, length, value[:-1].hex())
    pos += 4 + length
    if tag == 0:
        print('end', data[pos - 5:pos].hex(), len(data) - pos)
        break
)PY";

struct Record {
  int tag;
  int length;
  std::string text;
};

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class FakeSocket : public delivery::Socket {
 public:
  std::string RemoteAddress() override { return "192.0.2.7"; }
  std::string LocalAddress() override { return "127.0.0.1"; }
};

class PluginTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    dir.write("parse_request.py", kParser);
  }
  void TearDown() override { TearDownInstallation(); }

  TSMTPConnection Ctx(const std::string& sender, const std::string& recipients) {
    TSMTPConnection c = Context(Spool("Subject: x\r\n\r\nbody\r\n.\r\n"));
    c.Sender = sender;
    c.Recipients = recipients;
    return c;
  }

  // The records of the request file the plug-in kept, read by the parser.
  std::vector<Record> Parse(std::string& end, int& after) {
    std::string out;
    const int rc = testsupport::RunProgram(
        {"/usr/bin/python3", dir.file("parse_request.py"), dir.file("spool/msg.tmp.req")}, out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<Record> records;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
      if (word == "end") {
        in >> end >> after;
        break;
      }
      if (word == "short" || word == "bad") {
        ADD_FAILURE() << out;
        break;
      }
      Record r;
      r.tag = std::stoi(word);
      in >> r.length;
      std::string hex;
      // An empty value prints nothing after the length.
      std::getline(in, hex);
      hex.erase(0, hex.find_first_not_of(' '));
      r.text = Unhex(hex);
      records.push_back(r);
    }
    return records;
  }
};

TEST_F(PluginTest, RequestRecordsReadByAnOutsideParser) {
  struct Case {
    const char* name;
    bool socket;
    std::string sender, relay;
    bool authenticated, trusted, secure;
    std::vector<int> tags;
  };
  const std::vector<Case> cases = {
      {"no socket, all facts zero", false, "<a@remote.test>", "", false, false, false,
       {2, 3, 6, 9, 8, 10, 11, 7, 0}},
      {"with socket and facts", true, "<b@remote.test>", "relay.test", true, true, true,
       {1, 2, 3, 6, 9, 8, 10, 11, 7, 0}},
      {"empty sender", false, "", "", false, false, true, {2, 3, 6, 9, 8, 10, 11, 7, 0}},
  };
  std::string recipients;
  for (int i = 0; i < 40; ++i) recipients += "<user" + std::to_string(i) + "@one.test>;";
  ASSERT_GT(recipients.size(), 255u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TSMTPConnection c = Ctx(k.sender, recipients);
    if (k.socket) c.SessionSocket = std::make_shared<FakeSocket>();
    delivery::SetRelayHost(c, k.relay);
    c.Authenticated = k.authenticated;
    c.TrustedSession = k.trusted;
    c.Secure = k.secure;
    bool accepted = false;
    ASSERT_TRUE(delivery::CallFilterPlugin(c, MA_SAMPLE_FILTER, true, accepted));
    EXPECT_TRUE(accepted);
    std::string end;
    int after = -1;
    const std::vector<Record> r = Parse(end, after);
    std::vector<int> tags;
    std::map<int, std::string> value;
    for (const Record& x : r) {
      tags.push_back(x.tag);
      value[x.tag] = x.text;
      EXPECT_EQ(x.length, static_cast<int>(x.text.size()) + 1) << x.tag;
    }
    EXPECT_EQ(tags, k.tags);
    EXPECT_EQ(end, "0000010000");
    EXPECT_EQ(after, 0);
    if (k.socket) {
      EXPECT_EQ(value[1], "192.0.2.7");
    }
    EXPECT_EQ(value[2], k.sender);
    EXPECT_EQ(value[3], recipients);  // whole, past 255 characters
    EXPECT_EQ(value[6], k.relay);
    EXPECT_EQ(value[9], k.relay);
    EXPECT_EQ(value[8], k.authenticated ? "1" : "0");
    EXPECT_EQ(value[10], k.trusted ? "1" : "0");
    EXPECT_EQ(value[11], k.secure ? "1" : "0");
    EXPECT_EQ(value[7], c.MessageFile);
  }
}

TEST_F(PluginTest, LongValuesNeverWrapTheirLength) {
  // 70,000 bytes of recipients: cut after the last whole address that fits.
  std::string recipients;
  while (recipients.size() < 70000)
    recipients += "<member" + std::to_string(recipients.size()) + "@one.test>;";
  TSMTPConnection c = Ctx("<a@remote.test>", recipients);
  bool accepted = false;
  ASSERT_TRUE(delivery::CallFilterPlugin(c, MA_SAMPLE_FILTER, false, accepted));
  std::string end;
  int after = -1;
  const std::vector<Record> r = Parse(end, after);
  ASSERT_EQ(r.size(), 9u);
  const Record& list = r[1];
  EXPECT_EQ(list.tag, 3);
  EXPECT_LE(list.length, 65535);
  EXPECT_GT(list.length, 65535 - 40);
  EXPECT_EQ(list.text, recipients.substr(0, list.text.size()));
  EXPECT_EQ(list.text.back(), ';');
  EXPECT_EQ(end, "0000010000");

  // The file path record holds at most 255 characters.
  TSMTPConnection d = Ctx("<a@remote.test>", "<x@one.test>;");
  d.MessageFile += std::string(300, 'q');
  const std::string request = delivery::BuildFilterRequest(d, delivery::MakeFilterFields(d));
  const size_t tail = request.size() - 5 - (4 + 256);
  EXPECT_EQ(static_cast<unsigned char>(request[tail]), 7);
  EXPECT_EQ((static_cast<unsigned char>(request[tail + 2]) | static_cast<unsigned char>(request[tail + 3]) << 8), 256);
}

TEST_F(PluginTest, AnswersAndFailures) {
  // The sample plug-in refuses senders holding "reject"; the build without
  // PeltoFilterProc2 gets the three 256-byte fields.
  TSMTPConnection c = Ctx("<reject@remote.test>", std::string(300, 'r') + ";");
  bool accepted = true;
  ASSERT_TRUE(delivery::CallFilterPlugin(c, MA_SAMPLE_FILTER, true, accepted));
  EXPECT_FALSE(accepted);
  accepted = true;
  ASSERT_TRUE(delivery::CallFilterPlugin(c, MA_SAMPLE_FILTER_PROC1, false, accepted));
  EXPECT_FALSE(accepted);
  const std::string fields = dir.read("spool/msg.tmp.req");
  ASSERT_EQ(fields.size(), 768u);
  EXPECT_EQ(std::string(fields.c_str()), "<reject@remote.test>");
  EXPECT_EQ(std::string(fields.c_str() + 256), std::string(255, 'r'));
  EXPECT_EQ(std::string(fields.c_str() + 512), c.MessageFile);
  c.Sender = "<fine@remote.test>";
  ASSERT_TRUE(delivery::CallFilterPlugin(c, MA_SAMPLE_FILTER_PROC1, true, accepted));
  EXPECT_TRUE(accepted);

  // Not called: no path, a name to be searched for, a missing file, a
  // library without a filter procedure.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  const std::string sample = MA_SAMPLE_FILTER;
  const std::string bare = sample.substr(sample.rfind('/') + 1);
  for (const std::string& path : {std::string(), bare, std::string("libz.so.1"),
                                  dir.file("missing.so"), std::string(info.dli_fname)}) {
    SCOPED_TRACE(path);
    accepted = true;
    EXPECT_FALSE(delivery::CallFilterPlugin(c, path, true, accepted));
    EXPECT_FALSE(accepted);
  }
  // Nothing of the plug-in stays loaded.
  EXPECT_EQ(dlopen(MA_SAMPLE_FILTER, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(PluginTest, ExternalFilterTypesOfContentFilters) {
  delivery::WireSpecialAccounts();
  TSMTPConnection c = Ctx("<ok@remote.test>", "<a@one.test>;");
  // Types 0 and 1 call the plug-in (one convention on Linux); its answer
  // is the condition's result.
  EXPECT_TRUE(delivery::RunContentFilterExternal(c, 0, MA_SAMPLE_FILTER));
  EXPECT_TRUE(delivery::RunContentFilterExternal(c, 1, MA_SAMPLE_FILTER_PROC1));
  c.Sender = "<reject@remote.test>";
  EXPECT_FALSE(delivery::RunContentFilterExternal(c, 0, MA_SAMPLE_FILTER));
  EXPECT_FALSE(delivery::RunContentFilterExternal(c, 1, dir.file("missing.so")));
  // Type 3: a web address that cannot be fetched.
  const uint16_t port = testsupport::FreeLoopbackPort();
  EXPECT_FALSE(delivery::RunContentFilterExternal(
      c, 3, "http://127.0.0.1:" + std::to_string(port) + "/x"));
}

}  // namespace
