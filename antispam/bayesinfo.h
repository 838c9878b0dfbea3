// The header of the Bayesian word database, as the configuration settings
// 326 (date) and 327 (version text) show it.
#pragma once
#include <string>

namespace antispam {

// Reads only the header line of the anti-spam folder's "spam.db": Version is
// its fifth tab-separated field; Date its fourth, given as year/month/day
// and written in the short date form ("m/d/yyyy"), or as read when it is no
// valid date. Each is cut to 255 characters. A missing file gives two empty
// texts. Always true.
bool GetBayesDatabaseInfo(std::string& version, std::string& date);

}  // namespace antispam
