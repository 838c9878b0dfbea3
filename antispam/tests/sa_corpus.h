// The message corpus and the shared rule subset of the comparison with
// SpamAssassin (sa_differential_test.cpp) and of bench/sa_bench.cpp. No
// GoogleTest here: the benchmark includes it too.
#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "antispam/saeval.h"
#include "antispam/sarules.h"
#include "core/codecs.h"
#include "core/strings.h"
#include "platform/fs.h"

namespace antispam::corpus {

// Builds the mails and the rule file that two spam engines are to be compared on. Corpus reads
// sample mails from disk, passes them through MboxSafe, and adds the hand-written Fixtures and the
// seeded output of Generated. On the rule side, SharedSubset picks test names from a loaded rule
// set, and WriteSubsetRules turns those tests back into rule text in a single file, with RegexText
// choosing the delimiters. The subset must be computed from the same rule set that is then
// written. The functions keep no state between calls, so equal input files and arguments give
// equal results.
struct Message {
  std::string name;
  std::string text;  // LF line ends
};

// Debian's copies of SpamAssassin's rules and samples.
inline const char* kRuleFolder = "/usr/share/spamassassin/";
inline const char* kSampleFolder = "/usr/share/doc/spamassassin/examples/";
// The path names one Python version. Where the folder cannot be listed, Corpus leaves these mails
// out and goes on.
inline const char* kPythonEmailData = "/usr/lib/python3.11/test/test_email/data/";

// Every rule file of Debian's folder, as shipped.
inline bool CopyRuleFolder(const std::string& to) {
  // False means that the source folder could not be listed; `to` is not created in that case.
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(kRuleFolder, "*.cf", entries)) return false;
  platform::CreateFolders(to);
  for (const auto& e : entries)
    if (!e.isDir) platform::CopyFile(std::string(kRuleFolder) + e.name, to + "/" + e.name, false);
  return true;
}

// The rule files a loader of ours reads: the numbered ones.
inline bool CopyNumberedRuleFiles(const std::string& to) {
  // Only the first character decides: a digit from 1 to 9 gets a file copied, while a name
  // starting with "0" or a letter stays behind.
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(kRuleFolder, "*.cf", entries)) return false;
  platform::CreateFolders(to);
  for (const auto& e : entries)
    if (!e.name.empty() && e.name[0] >= '1' && e.name[0] <= '9')
      platform::CopyFile(std::string(kRuleFolder) + e.name, to + "/" + e.name, false);
  return true;
}

// Drops each CR, not just those before an LF, so "a\r\nb" becomes "a\nb" and a lone CR vanishes
// without leaving a line break.
inline std::string WithoutCR(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// A message as an mbox entry holds it: no leading "From " line, body lines
// beginning "From " quoted with ">".
inline std::string MboxSafe(std::string text) {
  // CRs go first so that the line handling below needs to look for LF alone.
  text = WithoutCR(std::move(text));
  // Only one leading "From " line is removed; a second one directly after it is quoted by the loop
  // like any other. A text that is nothing but that line becomes empty.
  if (text.rfind("From ", 0) == 0) {
    size_t eol = text.find('\n');
    text = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  }
  std::string out;
  size_t pos = 0;
  // Copies line by line and ends each with LF, even a last line that had none: "Hi\nFrom me"
  // becomes "Hi\n>From me\n". A text already ending in LF gains no extra blank line, because pos
  // then equals the size and the loop stops. The test needs the space after "From", so a "From:"
  // header is left alone.
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (line.rfind("From ", 0) == 0) line = ">" + line;
    out += line + "\n";
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return out;
}

// A small deterministic generator (xorshift).
class Random {
 public:
  // Zero must not become the state: shifts and XORs of zero give zero, and each draw would be the
  // same. Seed 0 therefore gives the same sequence as seed 1.
  explicit Random(uint64_t seed) : s_(seed ? seed : 1) {}
  uint64_t Next() {
    // The three steps and their order fix the sequence, so a change here changes the generated
    // mails for a given seed.
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Uses up one draw and returns a reference into `v`, which must not be empty (the remainder by
  // zero is undefined) and must outlive the reference.
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Next() % v.size()]; }

 private:
  uint64_t s_;
};

// Messages made to reach header, body, uri, rawbody, full and meta rules:
// capital subjects, HTML-only bodies, encoded words, URIs, odd dates,
// foreign charsets.
inline std::vector<Message> Generated(int count, uint64_t seed = 20261217) {
  // The mails come from one stream of draws, and `count` does not influence it: Generated(10)
  // equals the first ten of Generated(100) for the same seed. Adding, removing or reordering a
  // draw below, or changing the length of a list, alters the mails that follow.
  Random r(seed);
  const std::vector<std::string> subjects = {
      "Meeting notes for Tuesday",
      "FREE MONEY FOR YOU NOW",
      "=?utf-8?B?R3JhdGlzIEdlbGQgZsO8ciBTaWU=?=",
      "=?iso-8859-1?Q?Caf=E9_offer_just_for_you?=",
      "Re: your account has been suspended",
      "URGENT!!! Claim your $1,000,000 prize",
      "Lowest prices on meds",
      "hello bob",
      "=?koi8-r?B?8NLJ18XU?=",
      "=?big5?B?pOWk5aTlpOU=?=",
      "",
      "Your invoice #48213",
      "Make $$$ fast working from home",
      "ATTENTION: ACCOUNT VERIFICATION REQUIRED",
      "100% FREE Viagra",
  };
  const std::vector<std::string> froms = {
      "Alice Example <alice@example.org>",
      "bob@example.net",
      "\"Customer Service\" <service@paypal-secure.example.com>",
      "<>",
      "12345@198.51.100.7",
      "Winner Notification <winner@lottery.example.info>",
      "=?utf-8?Q?J=C3=BCrgen?= <juergen@example.de>",
  };
  const std::vector<std::string> dates = {
      "Thu, 17 Dec 2026 09:15:00 +0000",
      "Tue, 1 Dec 2026 09:15:00 -0500",
      "Mon, 21 Dec 2026 09:15:00 +0100",
      "17 Dec 2026 09:15:00 +0000",
      "Thu, 17 Dec 26 09:15:00 GMT",
      "Mon, 32 Foo 2099 99:99:99 +9999",
      "",
      "Wed, 17 Dec 2003 09:15:00 +0000",
  };
  const std::vector<std::string> phrases = {
      "Please find the agenda for our meeting attached below.",
      "Click here to unsubscribe from this mailing list.",
      "Dear friend, I am a barrister and I have a business proposal of 15 million dollars for you.",
      "Get 100% FREE access to the best deals online! Act now, limited time offer!",
      "Buy cheap viagra and cialis online without prescription.",
      "Your account has been suspended. Verify your password immediately.",
      "We are pleased to inform you that you have won the lottery.",
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit.",
      "This is not spam. You received this email because you signed up.",
      "MAKE MONEY FAST!!! WORK FROM HOME!!! $$$",
      "Remove me from your list: reply with REMOVE in the subject.",
      "Thanks for the quick reply, see you tomorrow.",
      "Congratulations! You have been selected to receive a free gift card.",
      "Increase your sales with our bulk email marketing service.",
  };
  const std::vector<std::string> links = {
      "http://www.example.com/page",
      "http://192.0.2.44/login.php",
      "https://bit.ly/3abcde",
      "www.deals.example.info/offer",
      "http://click.example.biz/track?id=123&u=x@y",
      "mailto:remove@example.org",
      "https://secure-paypal.example.com.evil.example/verify",
      "ftp://files.example.net/pub/x.exe",
  };
  const std::vector<std::string> charsets = {"us-ascii", "iso-8859-1", "utf-8", "koi8-r", "big5",
                                             "windows-1251", "gb2312", ""};
  std::vector<Message> out;
  for (int i = 0; i < count; ++i) {
    std::string body;
    // One to four phrases, each on its own line; the same phrase can come up twice.
    int n = 1 + static_cast<int>(r.Next() % 4);
    for (int k = 0; k < n; ++k) body += r.Pick(phrases) + "\n";
    if (r.Next() % 2) body += "Visit " + r.Pick(links) + " today.\n";
    // These raw bytes go in before the charset is picked, so they may stand under a charset
    // declaration that does not fit them, us-ascii included.
    if (r.Next() % 5 == 0) body += "\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2\n";  // foreign bytes
    std::string charset = r.Pick(charsets);
    std::string h;
    h += "Received: from mx" + std::to_string(i % 7) + ".example.net ([198.51.100." +
         std::to_string(1 + i % 200) + "])\n\tby mail.example.org with SMTP id " +
         std::to_string(1000 + i) + "; Thu, 17 Dec 2026 09:16:00 +0000\n";
    h += "From: " + r.Pick(froms) + "\n";
    // The second draw happens only when the header is written. Keeping at most one draw in an
    // expression matters, since C++ does not fix the order in which the operands of + are
    // evaluated.
    if (r.Next() % 6) h += "To: " + std::string(r.Next() % 2 ? "Bob <bob@example.net>" : "bob@example.net") + "\n";
    std::string subject = r.Pick(subjects);
    if (r.Next() % 8 == 0) subject += " bob";
    h += "Subject: " + subject + "\n";
    std::string date = r.Pick(dates);
    // An empty date leaves the header out, whereas the Subject header above is written even for an
    // empty subject.
    if (!date.empty()) h += "Date: " + date + "\n";
    if (r.Next() % 4) h += "Message-ID: <" + std::to_string(r.Next() % 100000) + "@example.org>\n";
    if (r.Next() % 3 == 0) h += "X-Mailer: Microsoft Outlook Express 6.00.2600.0000\n";
    h += "MIME-Version: 1.0\n";
    int kind = static_cast<int>(r.Next() % 5);
    // An empty charset gives a Content-Type without the parameter.
    std::string ct = charset.empty() ? "" : "; charset=" + charset;
    // Built for each mail, also when `kind` does not use it, so its link draw is always taken and
    // the later mails do not depend on which kind came up.
    std::string html = "<html><head><title>offer</title></head><body bgcolor=\"#ffffff\">"
                       "<p><font size=\"5\" color=\"red\"><b>" + body +
                       "</b></font></p><a href=\"" + r.Pick(links) +
                       "\">click here</a><img src=\"http://img.example.com/x.gif\" width=\"1\" "
                       "height=\"1\"></body></html>\n";
    std::string text;
    switch (kind) {
      case 0:  // plain
        text = h + "Content-Type: text/plain" + ct + "\n\n" + body;
        break;
      case 1:  // HTML only
        text = h + "Content-Type: text/html" + ct + "\n\n" + html;
        break;
      case 2:  // alternative
        // The index makes the boundary: message 12 declares "alt12", separates its parts with
        // "--alt12" and closes with "--alt12--". The three uses must stay in step, or a parser
        // will not find the parts.
        text = h + "Content-Type: multipart/alternative; boundary=\"alt" + std::to_string(i) +
               "\"\n\nThis is a multi-part message in MIME format.\n\n--alt" + std::to_string(i) +
               "\nContent-Type: text/plain" + ct + "\n\n" + body + "\n--alt" + std::to_string(i) +
               "\nContent-Type: text/html" + ct + "\n\n" + html + "\n--alt" + std::to_string(i) +
               "--\n";
        break;
      case 3:  // base64 text
        // The whole body is encoded, foreign bytes included, and wrapped at 76 characters, the
        // longest encoded line MIME allows.
        text = h + "Content-Type: text/plain" + ct + "\nContent-Transfer-Encoding: base64\n\n" +
               core::WrapChunks(core::Base64Encode(body), "", "\n", 76);
        break;
      default:  // quoted-printable
        // The body is added as it stands; the fixed tail brings the escapes. "=E9" decodes to one
        // byte, "soft=" at the line end joins with the next line to "softbreak", and "=3D" gives
        // "=".
        text = h + "Content-Type: text/plain" + ct +
               "\nContent-Transfer-Encoding: quoted-printable\n\n" + body +
               "Caf=E9 soft=\nbreak =3D sign\n";
        break;
    }
    // Numbers are padded to three digits, as in gen-007, and simply grow longer from 1000 on; 32
    // bytes hold the longest int.
    char name[32];
    std::snprintf(name, sizeof name, "gen-%03d", i);
    out.push_back({name, MboxSafe(text)});
  }
  return out;
}

// Small messages, one case each, for the URI list and the text views:
// numeric and escaped link hosts, two Subject headers, paragraphs of plain
// text and of HTML, empty bodies and bodies of a link alone.
inline std::vector<Message> Fixtures() {
  // Gives the headers without the blank line that ends them; `plain` and `html` add Content-Type
  // and that blank line, so a fixture needs one of them after `head`. `extra` must be whole header
  // lines ending in LF. It lands before the Subject, so in "fix-two-subjects" the capital subject
  // comes first and "hello bob" second, and in "fix-two-subjects-caps" the other way round.
  auto head = [](const std::string& subject, const std::string& extra = "") {
    return "Received: from mx1.example.net ([198.51.100.9])\n\tby mail.example.org with SMTP id "
           "7; Thu, 17 Dec 2026 09:16:00 +0000\nFrom: Alice Example <alice@example.org>\nTo: Bob "
           "<bob@example.net>\n" + extra + "Subject: " + subject +
           "\nDate: Thu, 17 Dec 2026 09:15:00 +0000\nMessage-ID: <fx@example.org>\n"
           "MIME-Version: 1.0\n";
  };
  auto plain = [](const std::string& body) {
    return "Content-Type: text/plain; charset=us-ascii\n\n" + body;
  };
  auto html = [](const std::string& body) {
    return "Content-Type: text/html; charset=us-ascii\n\n" + body;
  };
  const std::string signIn = "Please sign in at ";
  return {
      {"fix-uri-hex", head("Your statement") + plain(signIn + "http://0xCB007109/login.php to see it.\n")},
      {"fix-uri-decimal", head("Your statement") + plain(signIn + "http://3325256711/account to see it.\n")},
      {"fix-uri-dotted", head("Your statement") +
                             plain(signIn + "http://0313.0x71.0161.011/ to see it.\n"
                                            "Or at http://0xcb.0.0161.9/x today.\n")},
      {"fix-uri-private", head("Your statement") + plain(signIn + "http://3232235777/ to see it.\n")},
      {"fix-uri-escaped-host",
       head("Your statement") + plain(signIn + "http://%77%77%77.example.com/offer to see it.\n")},
      {"fix-uri-escaped-path",
       head("Your statement") + plain(signIn + "http://www.example.com/a%20b%2Fc%41 to see it.\n")},
      {"fix-uri-html", head("Your statement") +
                           html("<html><body><p>Sign in <a href=\"http://0xCB007109/login.php\">here"
                                "</a> or <a href=\"http://%77%77%77.example.com/\">there</a>.</p>"
                                "</body></html>\n")},
      {"fix-two-subjects", head("hello bob", "Subject: FREE MONEY FOR YOU NOW\n") +
                               plain("Dear friend,\nMake money fast. Click here to unsubscribe.\n")},
      {"fix-two-subjects-caps", head("FREE MONEY FOR YOU NOW", "Subject: hello bob\n") +
                                    plain("Thanks for the quick reply, see you tomorrow.\n")},
      {"fix-html-div-dear",
       head("Greetings") +
           html("<html><body><div>Hello,</div><div>Dear friend, I am a barrister with a business "
                "proposal.</div><table><tr><td>Dear friend</td></tr></table><ul><li>Dear friend"
                "</li></ul></body></html>\n")},
      {"fix-html-blank-lines",
       head("Greetings") + html("<html><body>\nHello,\n\n   Dear Friend, I am a barrister.\n\n\n"
                                "Thanks\n</body></html>\n")},
      {"fix-html-title", head("Greetings") +
                             html("<html><head><title>Dear friend</title></head><body><h1>Dear "
                                  "friend</h1>text<br>Dear friend<br><br>Dear friend</body></html>\n")},
      {"fix-empty-body", head("Greetings") + plain("\n \n\t\n")},
      {"fix-empty-html", head("Greetings") + html("<html><body><p> </p>\n\n</body></html>\n")},
      {"fix-no-subject-one-line", head("") + plain("Just one line here\n")},
      {"fix-uri-only", head("Greetings") + plain("http://www.example.com/offer\n")},
      {"fix-uri-only-html",
       head("Greetings") + html("<html><body><a href=\"http://www.example.com/offer\">"
                                "http://www.example.com/offer</a></body></html>\n")},
      {"fix-text-paragraphs",
       head("Greetings") + plain("Hello,\n \nDear Friend, this is it.\n\x0b\nDear friend again\f\n"
                                 "Dear friend three\nend \n\n Dear friend four\n")},
  };
}

// The mails among the anti-virus test files.
inline const char* kClamFolder = "/usr/share/clamav-testfiles/";
inline const char* kClamMails[] = {"clam.mail", "clam.exe.mbox.base64", "clam.exe.mbox.uu"};

// The Python email test messages, the two samples of the spamassassin
// package, with `clamMails` the anti-virus test mails, the fixtures, and
// `generated` generated ones.
inline std::vector<Message> Corpus(int generated, bool clamMails = false) {
  // The order is fixed: files from disk, then fixtures, then generated mails, so a larger
  // `generated` only lengthens the end of the list.
  std::vector<Message> out;
  std::vector<platform::DirEntry> entries;
  if (platform::ListFolder(kPythonEmailData, "msg_*.txt", entries))
    for (const auto& e : entries) {
      std::string text;
      // A file that cannot be read is passed over without an error, so the number of mails depends
      // on what is installed.
      if (platform::TryReadWholeFile(std::string(kPythonEmailData) + e.name, text))
        out.push_back({"py-" + e.name, MboxSafe(text)});
    }
  for (const char* s : {"sample-spam.txt", "sample-nonspam.txt"}) {
    std::string text;
    if (platform::TryReadWholeFile(std::string(kSampleFolder) + s, text))
      out.push_back({s, MboxSafe(text)});
  }
  if (clamMails)
    for (const char* s : kClamMails) {
      std::string text;
      if (platform::TryReadWholeFile(std::string(kClamFolder) + s, text))
        out.push_back({s, MboxSafe(text)});
    }
  // Fixtures are added without MboxSafe and so must already be in its form: LF line ends, no line
  // starting with "From ", and an LF at the end.
  auto fixtures = Fixtures();
  out.insert(out.end(), fixtures.begin(), fixtures.end());
  auto gen = Generated(generated);
  out.insert(out.end(), gen.begin(), gen.end());
  return out;
}

// The entries compared with rfind(..., 0) are prefixes and cover whole families, so
// "check_rbl_sub" counts as well; the others must match exactly.
inline bool IsDnsEval(const std::string& f) {
  return f.rfind("check_rbl", 0) == 0 || f == "check_uridnsbl" || f == "check_spamcop_uri_rbl" ||
         f.rfind("check_for_spf", 0) == 0 || f.rfind("check_domainkeys", 0) == 0;
}

// The tests both engines run without DNS: regular expressions, exists:,
// eval tests whose function we have (DNS-bound ones aside), and the meta
// tests whose names all lie in that set.
inline std::set<std::string> SharedSubset(const TSARuleSet& rules) {
  // Filled in two stages: first the tests that stand on their own, then the metas, which can be
  // judged only once those names are in.
  std::set<std::string> in;
  for (const auto& t : rules.tests) {
    if (t.kind == kSAMeta) continue;
    // SpamAssassin's own pseudo-headers (its relay analysis) are not built
    if (t.target.rfind("X-Spam-", 0) == 0) continue;
    if (t.form == kSARegex || t.form == kSAExists ||
        (t.form == kSAEval && SAEvalKnown(t.target) && !IsDnsEval(t.target)))
      in.insert(t.name);
  }
  // Repeats because a meta may name another one that comes later in the list. If A needs B and B
  // follows A, the first round adds B, the second adds A, and the third adds nothing and ends the
  // loop. Metas that name each other in a circle never get in.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& t : rules.tests) {
      // Skipping names already in the set is what lets the loop end; otherwise each round would
      // add them again and set `grew`.
      if (t.kind != kSAMeta || !t.meta || t.lookupKind != kSANoLookup || in.count(t.name)) continue;
      // A meta with an empty name list passes, as there is no name to be missing.
      bool all = true;
      for (const auto& n : t.metaNames)
        if (!in.count(n)) all = false;
      if (all) {
        in.insert(t.name);
        grew = true;
      }
    }
  }
  return in;
}

inline std::string RegexText(const TSAFilter& t) {
  // "/" pattern "/" flags; a pattern holding "/" is written m{...}
  size_t last = t.text.rfind('/');
  // The last slash separates the flags, so slashes inside the pattern stay in it: "/a\/b/i" splits
  // into "a\/b" and "i", and comes back as "m{a\/b}i".
  std::string pattern = t.text.substr(1, last - 1), flags = t.text.substr(last + 1);
  // A pattern that also holds "}" keeps its slashes, since that brace could end the m{...} form
  // too early.
  if (pattern.find('/') != std::string::npos && pattern.find('}') == std::string::npos)
    return "m{" + pattern + "}" + flags;
  return t.text;
}

// SpamAssassin finds links only in domains under the top-level domains it
// knows; Debian ships no list (it comes with rule updates), so the subset
// names those of the corpus. Our loader ignores the keyword.
inline const char* kTopLevelDomains =
    "util_rb_tld com net org biz info de ru uk ly io us example\n";

// Writes the subset as one rule file (definitions, then scores) in folder.
inline bool WriteSubsetRules(const TSARuleSet& rules, const std::set<std::string>& subset,
                             const std::string& folder, const std::string& extra = "") {
  // Indexed by t.kind, so the words must stand in the order of the kind constants, and a new kind
  // needs its word here.
  static const char* kKinds[] = {"full", "header", "body", "uri", "rawbody", "meta"};
  // `extra` is put in unchanged ahead of the rules and has to end with its own line break, or the
  // first rule would run on in its last line.
  std::string out = std::string(kTopLevelDomains) + extra;
  for (const auto& t : rules.tests) {
    // Walking the rule set instead of the subset keeps the tests in their loaded order rather than
    // sorted by name.
    if (!subset.count(t.name)) continue;
    std::string line = std::string(kKinds[t.kind]) + " " + t.name + " ";
    if (t.kind == kSAMeta) {
      line += t.text;
    } else if (t.form == kSAExists) {
      line += "exists:" + t.target;
    } else if (t.form == kSAEval) {
      // `argument` has two uses: here it is what stands between the parentheses of the eval call,
      // while for a header expression below it is the value used when the header is missing.
      line += "eval:" + t.target + "(" + t.argument + ")";
    } else if (t.kind == kSAHeader) {
      line += t.target + (t.negate ? " !~ " : " =~ ") + RegexText(t);
      if (!t.argument.empty()) line += " [if-unset: " + t.argument + "]";
    } else {
      line += RegexText(t);
    }
    // "#" starts a comment in a rule file
    std::string escaped;
    // Works on the finished line, so a "#" in a pattern, an argument or a default value is escaped
    // alike.
    for (char c : line) {
      if (c == '#') escaped += '\\';
      escaped += c;
    }
    out += escaped + "\n";
    // The score line directly follows its test's definition and carries the scores in their stored
    // order, since the position of a number says which score it is.
    out += "score " + t.name;
    for (double s : t.scores) out += " " + core::FloatToStrDecimals(3, s);
    out += "\n";
  }
  platform::CreateFolders(folder);
  // The file name starts with a digit from 1 to 9, like the numbered rule files our loader reads.
  // The result tells only whether this write succeeded.
  return static_cast<bool>(platform::TryWriteFileAtomic(folder + "/50_subset.cf", out));
}

}  // namespace antispam::corpus
