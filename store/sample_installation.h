// Creates a fresh server installation folder with the files a load reads:
// config\settings.cfg (the initial record with absolute temp, mail and logs
// folders, scrambled), an empty
// config\domains.cfg, and the mail, logs and temp folders. Used by the demo,
// the tests and the benchmarks.
#pragma once
#include <string>

namespace store {

// `folder` is a Windows-form or Linux path; it is created when missing.
// Returns false when a file cannot be written.
bool CreateSampleInstallation(const std::string& folder, const std::string& hostName = "mail.example.test");

}  // namespace store
