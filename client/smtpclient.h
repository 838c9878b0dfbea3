// The SMTP client of the client library: one finished message to one
// server in one session (greeting, HELO or EHLO, STARTTLS when offered,
// authentication, MAIL FROM, RCPT TO per recipient, DATA, the message,
// QUIT) on the session loop of the caller's processor binding
// (client/sessionloop.h), after STARTTLS on a session thread of its own
// (client/sessionthreads.h); the caller waits for it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// Module settings of the client: how long a reply is waited for, all its
// lines however slowly they come (60 s; tests shorten it).
struct SmtpClientSettings {
  uint32_t replyWaitMs = 60000;
};
SmtpClientSettings& SmtpSettings();

// Runs one session and waits for it. True when the server answered the end
// of the data with 250. `response` is cleared first; no connection gives
// "Could not connect to host <host>"; a session that ended without the data
// accepted gives the last line of the last whole reply read (continuation
// lines dropped); a session that could not start or run (an exception: no
// descriptor or thread for it, no memory) gives "The session failed:
// <reason>". A reply line ends with LF, CR LF or not; a reply of more than
// 64 KB ends the session.
// Never throws.
inline constexpr std::string_view kSessionFailed = "The session failed: ";
bool SendSMTPMessage(std::string& response, const std::string& host, const std::string& message,
                     const std::string& mailFrom, const std::string& recipients,
                     const std::string& helo, const std::string& userName,
                     const std::string& password);

// Entry `index` (from 0) of a ";"-separated list: the text between the
// index-th and the next ";" (a list without ";" is one entry); "" past the
// end. Entries are not trimmed.
// The same with the message given as consecutive chunks: sent as the one
// text they make, without joining them in memory.
bool SendSMTPMessage(std::string& response, const std::string& host,
                     const std::vector<std::string_view>& message, const std::string& mailFrom,
                     const std::string& recipients, const std::string& helo,
                     const std::string& userName, const std::string& password);

std::string GetRecipientItem(const std::string& list, int32_t index);
// The recipients a session sends RCPT TO for: every entry of the list that
// is not blank, trimmed, in order.
std::vector<std::string> RecipientEntries(const std::string& list);

// The service extensions of an EHLO reply (RFC 5321 4.1.1.1): the keyword
// lines after the first; keywords compared without regard to case.
struct EhloExtensions {
  bool startTls = false;
  bool auth = false;
  std::vector<std::string> mechanisms;  // of the AUTH line, upper case
  bool Offers(const std::string& mechanism) const;
};
EhloExtensions ParseEhloReply(const std::string& wholeReply);

}  // namespace client
