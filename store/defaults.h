// default.ini: preset values for new accounts and new domains.
//
// The file holds "key=value" lines (comments removed, trimmed; keys without
// regard to letter case; the value is everything after the first "=",
// trimmed). An empty value leaves the field unchanged; the value "" (two
// quote characters) stands for an empty text; unknown keys are ignored;
// later lines win. Values are written straight into the caller's record at
// the fields' offsets, with default.ini's own conversions (numbers in the
// field's width, flags 1/0, texts cut to the field, "days ahead" dates, and
// denied-service bits that are only ever set).
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/accountrecord.h"
#include "core/state.h"
#include "platform/record.h"

namespace store {

enum class DefaultsMode { Account, Domain };

constexpr size_t kDefaultsAccountRecordSize = core::kUserRecordSize;    // TUserRecord
constexpr size_t kDefaultsDomainRecordSize = core::kDomainRecordSize;  // TDomainRecord

// Applies the keys of the mode to the record in place. The file is
// <config>default.ini, or <config><Domain>\default.ini when Domain (cut to
// 255 characters) is not empty, names a folder inside the configuration
// folder and that file exists. A missing or unreadable file changes
// nothing. Writes beyond the record's size are ignored. Keys named in
// `leftOut` are ignored as unknown ones (a build whose records lack their
// fields).
void ApplyDefaultsIni(DefaultsMode mode, std::string_view domain, platform::RecordView record,
                      std::initializer_list<std::string_view> leftOut = {});

}  // namespace store
