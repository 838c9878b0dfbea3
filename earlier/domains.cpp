#include "earlier/domains.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/buffers.h"
#include "api/domains.h"
#include "api/state.h"
#include "core/idn.h"
#include "core/state.h"
#include "core/strings.h"
#include "earlier/accounts.h"
#include "earlier/config.h"
#include "earlier/overlay.h"
#include "earlier/services.h"
#include "earlier/startup.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/defaults.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/setting_numbers.h"

namespace earlier {

namespace {

using platform::FieldDef;
using platform::FieldKind;
using platform::RecordView;

constexpr int32_t kRecordSize = static_cast<int32_t>(kEarlierDomainRecordSize);
constexpr size_t kIdnSwitch = 149;  // setting 173

// Every answered number is written through the current row, so a write
// never reaches a byte or bit of another field of the current record:
// the forward-to address (7) keeps to 233 characters (byte 875 is 33) and
// the anti-virus flag (10) is written as bit 0 of byte 61 (bit 1 is the
// SIP flag, 34). Reads differ for 10 only: the whole byte.
constexpr NumberRange kAnswered[] = {{0, 1}, {3, 25}};
constexpr FieldDef kReadOverrides[] = {
    {10, 61, FieldKind::Bool, 1},  // the whole byte (anti-virus on)
};

const std::vector<FieldDef>& CurrentRows() {
  static const std::vector<FieldDef> rows(store::kDomainFields,
                                          store::kDomainFields + store::kDomainFieldCount);
  return rows;
}

bool Initialised() { return api::State().initialised; }
bool IndexInRange(int32_t index) { return index >= 0 && index < store::GetDomainListCount(); }

std::string NameArg(const char* p) {
  std::string s = p ? std::string(p) : std::string();
  if (s.size() > 255) s.resize(255);
  return s;
}

// A name for a new or renamed domain: the current rules, at most 91
// characters (the marker's bytes stay free), not yet a local domain.
bool NewNameAccepted(const std::string& name) {
  return name.size() <= kEarlierDomainNameMax && store::IsAcceptableNewDomainName(name) &&
         !store::IsLocalDomain(name) && FindDomainIndex(name) < 0;
}

// Writes settings.cfg and domains.cfg; false (the change flag kept) when
// they could not be written.
bool SaveFiles() {
  api::ApiState& api = api::State();
  api.changed = false;
  if (WriteEarlierConfigurationFiles()) return true;
  api.changed = true;
  return false;
}

// The files saved: the services are told, the answer is the save's.
int32_t SavedAndTold(bool saved) {
  if (!saved) return api::kFailed;
  UpdateConfiguration();
  return api::kOk;
}

// The files of a domain's configuration folder that are the domain's own.
const std::initializer_list<std::string_view> kOwnFiles = {"domain.cfg", "users.cfg", "users.upd",
                                                           "bind.dat"};

std::string Marker(const std::string& entry) {
  return entry.substr(kBindingMarker, 4);
}

// The last name FindDomainIndex found in the list itself, with its index
// and the list's change count at the lookup. It answers only while the
// list is unchanged (a reload, an add, a rename or a removal, also one
// read from another process's save, moves the count) and the entry still
// holds the name, so it never answers for a name that left its index.
// Names found through a pattern, an address or an IDN form, and names
// holding "xn--", are not kept: their answer depends on more than the list
// (subdomains.dat, settings 173 and 179).
struct LookupMemo {
  std::mutex mu;
  std::string name;
  int32_t index = -1;
  uint64_t listChanges = 0;
};
LookupMemo& Memo() { return core::ModuleState<LookupMemo>(); }

}  // namespace

bool LoadDomainList() { return store::LoadDomainList(store::ListFileCount::FileEntries); }

const FieldDef* EarlierDomainField(int id) {
  static const FieldOverlay overlay{kAnswered, kReadOverrides};
  return FindEarlierField(overlay, CurrentRows(), id);
}

const FieldDef* EarlierDomainWriteField(int id) {
  static const FieldOverlay overlay{kAnswered, {}};
  return FindEarlierField(overlay, CurrentRows(), id);
}

bool DecodeIDNDomain(std::string& name) {
  if (name.size() < 5 || name.find("xn--") == std::string::npos) return false;
  size_t start = 0;
  std::string out;
  bool changed = false;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string label = name.substr(start, dot - start);
    if (label.rfind("xn--", 0) == 0) {
      const std::u16string decoded = core::PunycodeDecodeLabel(label.substr(4));
      if (!decoded.empty()) {
        label = platform::Utf16ToCp1252(decoded);
        changed = true;
      }
    }
    if (!out.empty() || start > 0) out += '.';
    out += label;
    start = dot + 1;
    if (dot == name.size()) break;
  }
  if (changed) name = out;
  return changed;
}

void DecodeLookupName(std::string& name) {
  if (store::ConfigByteAt(kIdnSwitch) != 0) DecodeIDNDomain(name);
}

int32_t FindDomainIndex(std::string_view text) {
  const std::string name = platform::AnsiLowerCase(text);
  if (name.empty()) return -1;
  LookupMemo& memo = Memo();
  const uint64_t changes = store::DomainListChanges();
  {
    std::lock_guard l(memo.mu);
    if (memo.index >= 0 && memo.listChanges == changes && memo.name == name &&
        store::GetDomainNameByIndex(memo.index) == name)
      return memo.index;
  }
  // The store decodes "xn--" labels (DecodeLookupName) before its search.
  const int32_t index = store::FindDomainIndex(name, true);
  if (index >= 0 && name.find("xn--") == std::string::npos && store::GetDomainNameByIndex(index) == name) {
    std::lock_guard l(memo.mu);
    memo.name = name;
    memo.index = index;
    memo.listChanges = changes;
  }
  return index;
}

std::string GetDomainBinding(int32_t index) {
  const std::string entry = store::GetDomainEntryBytes(index);
  if (entry.empty()) return {};
  const size_t nameLength = static_cast<uint8_t>(entry[0]);
  std::string marker;
  if (nameLength <= kEarlierDomainNameMax) {
    const std::string m = Marker(entry);
    if (m == std::string(4, '\0')) return {};
    const bool inFile = m == std::string(4, '\xff') || m[0] == '\0';
    if (!inFile) {
      for (int i = 0; i < 4; ++i) {
        if (i) marker += '.';
        marker += std::to_string(static_cast<uint8_t>(m[static_cast<size_t>(i)]));
      }
    }
  } else if (nameLength > store::kDomainNameMax || entry[store::kDomainEntryFlag] == 0) {
    return {};  // a long name of the current build: byte 95 is its flag
  }
  // bind.dat counts beside every marker but 0.0.0.0, also beside an
  // oldest-form address whose last byte (the current build's flag) is 0.
  const std::string line = store::ReadDomainBindFile(index);
  std::string result = line.empty() ? marker : marker + ";" + line;
  if (!result.empty() && result[0] == ';') result.erase(0, 1);
  return result;
}

bool SetDomainBinding(int32_t index, std::string_view text) {
  const std::string entry = store::GetDomainEntryBytes(index);
  if (entry.empty()) return false;
  const std::string binding = core::Trim(text);
  store::SetDomainBinding(index, binding);
  if (static_cast<uint8_t>(entry[0]) <= kEarlierDomainNameMax)
    store::SetDomainEntryBytes(index, kBindingMarker,
                               std::string(4, binding.empty() ? '\0' : '\xff'));
  return true;
}

int32_t GetDomainCount() { return api::GetDomainCountImpl(); }
int32_t GetDomainList(void* buffer, int32_t size) { return api::GetDomainListImpl(buffer, size); }
int32_t GetDomainName(int32_t index, void* buffer, int32_t size) {
  return api::GetDomainNameImpl(index, buffer, size);
}

int32_t GetDomainIndex(const char* domain) {
  if (!Initialised()) return api::kNotInitialised;
  if (!domain) return api::kFailed;
  return FindDomainIndex(NameArg(domain));
}

int32_t LoadDomain(int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!IndexInRange(index) || !buffer || size < kRecordSize) return api::kTooSmall;
  platform::Record record(store::kDomainRecordSize);
  if (!store::LoadDomainRecordByIndex(record, index)) return api::kFailed;
  std::memcpy(buffer, record.data(), kEarlierDomainRecordSize);
  return kRecordSize;
}

int32_t SaveDomain(int32_t index, const void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!IndexInRange(index) || !buffer || size < kRecordSize) return api::kTooSmall;
  platform::Record record(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, kEarlierDomainRecordSize);
  if (!store::SaveDomainRecord(record, index, false, "")) return api::kFailed;
  UpdateConfiguration();
  return api::kOk;
}

int32_t AddDomain(const char* domain, const void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!buffer || size < kRecordSize) return api::kTooSmall;
  const std::string name = platform::AnsiLowerCase(NameArg(domain));
  // Other processes change the list too: it is brought up to date, changed
  // and saved under the configuration files' lock.
  store::ConfigFilesLock filesLock;
  if (!NewNameAccepted(name)) return api::kFailed;
  platform::Record record(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, kEarlierDomainRecordSize);
  // The domain's own files in a folder of a name the list does not hold
  // are what a deleted domain left (a delete killed half-way, an account
  // written while it went): the new domain starts without them. Other
  // files of the folder stay.
  store::RemoveDomainFiles(name, kOwnFiles);
  if (!store::AppendDomainName(name, 1)) return api::kFailed;
  const int32_t index = store::GetDomainListCount() - 1;
  // A step that fails takes back the earlier ones: the database row and
  // the files written, then the list entry.
  auto undo = [&] {
    store::DeleteDomainStore(index, "", {"domain.cfg"});
    store::RemoveDomainFromList(index);
  };
  if (!store::RegisterNewDomain(name, "")) {
    store::RemoveDomainFromList(index);
    return api::kFailed;
  }
  if (!store::SaveDomainRecord(record, index, true, "")) {
    undo();
    return api::kFailed;
  }
  if (!SaveFiles()) {
    undo();
    SaveFiles();
    return api::kFailed;
  }
  UpdateConfiguration();
  return api::kOk;
}

int32_t RenameDomain(const char* oldDomain, const char* newDomain) {
  if (!Initialised()) return api::kNotInitialised;
  if (!oldDomain || !newDomain) return api::kTooSmall;
  const std::string newName = platform::AnsiLowerCase(NameArg(newDomain));
  store::ConfigFilesLock filesLock;
  if (!NewNameAccepted(newName)) return api::kFailed;
  const int32_t index = FindDomainIndex(NameArg(oldDomain));
  if (index < 0) return api::kFailed;
  const std::string oldName = store::GetDomainNameByIndex(index);
  const std::string entry = store::GetDomainEntryBytes(index);
  const std::string binding = store::GetDomainBinding(index);
  if (!store::RenameDomainStore(oldName, newName)) return api::kFailed;
  store::SetDomainBinding(index, binding);
  // The marker goes with the entry (a long old name had none).
  if (static_cast<uint8_t>(entry[0]) <= kEarlierDomainNameMax)
    store::SetDomainEntryBytes(index, kBindingMarker, Marker(entry));
  else if (!binding.empty())
    store::SetDomainEntryBytes(index, kBindingMarker, std::string(4, '\xff'));
  return SavedAndTold(SaveFiles());
}

int32_t DeleteDomain(int32_t index) {
  if (!Initialised()) return api::kNotInitialised;
  if (!IndexInRange(index)) return api::kTooSmall;
  const store::HeldDomainName held(index);
  store::ConfigFilesLock filesLock;
  index = held.IndexNow();
  if (index < 0) return api::kFailed;
  const std::string name = store::GetDomainNameByIndex(index);
  const std::string mail = store::ConfigText(store::setting::kMailFolder);
  // The list goes first (saved): a writer of the domain's accounts in
  // another process finds the domain gone before its files go, and a step
  // killed in between leaves files of no domain (cleared by the next add
  // of the name), never a listed domain without its accounts.
  store::RemoveDomainFromList(index);
  if (!SaveFiles()) {
    LoadDomainList();  // the list as saved: the domain stays
    return api::kFailed;
  }
  const bool deleted = store::DeleteDomainStoreNamed(name, "", kOwnFiles);
  if (!name.empty() && !mail.empty()) store::DeleteDomainFolder(mail, name);
  UpdateConfiguration();
  return deleted ? api::kOk : api::kFailed;
}

int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize) {
  if (!Initialised()) return api::kNotInitialised;
  if (!record || size < kRecordSize) return api::kTooSmall;
  const FieldDef* f = EarlierDomainField(id);
  if (!f) return api::kFailed;
  if (!buffer) return api::kTooSmall;
  const RecordView r(static_cast<uint8_t*>(const_cast<void*>(record)), kEarlierDomainRecordSize);
  switch (f->kind) {
    case FieldKind::Text: return api::StringToBuffer(r.Text(f->offset, f->size), buffer, bufSize);
    case FieldKind::U8: return api::IntToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::U16: return api::IntToBuffer(r.U16(f->offset), buffer, bufSize);
    case FieldKind::I32: return api::IntToBuffer(r.U32(f->offset), buffer, bufSize);
    case FieldKind::Bool: return api::ByteToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::Bit: return api::ByteToBuffer((r.U8(f->offset) >> f->size) & 1, buffer, bufSize);
    case FieldKind::F64: return api::DoubleToBuffer(r.F64(f->offset), buffer, bufSize);
    default: return api::kFailed;
  }
}

int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value, int32_t length) {
  if (!Initialised()) return api::kNotInitialised;
  if (!record || size < kRecordSize) return api::kTooSmall;
  if (!value && length > 0) return api::kFailed;
  const FieldDef* f = EarlierDomainWriteField(id);
  if (!f) return api::kFailed;
  const RecordView r(static_cast<uint8_t*>(record), kEarlierDomainRecordSize);
  switch (f->kind) {
    case FieldKind::Text: r.SetText(f->offset, f->size, api::BufferToString(value, length)); break;
    case FieldKind::U8: r.SetU8(f->offset, static_cast<uint8_t>(api::BufferToInt(value, length))); break;
    case FieldKind::U16: r.SetU16(f->offset, static_cast<uint16_t>(api::BufferToInt(value, length))); break;
    case FieldKind::I32: r.SetU32(f->offset, api::BufferToInt(value, length)); break;
    case FieldKind::Bool: r.SetU8(f->offset, api::BufferToBool(value, length)); break;
    case FieldKind::Bit: {
      const uint8_t bit = static_cast<uint8_t>(1u << f->size);
      const uint8_t old = r.U8(f->offset);
      r.SetU8(f->offset, api::BufferToBool(value, length) ? (old | bit) : (old & ~bit));
      break;
    }
    case FieldKind::F64:
      if (length < 8) return api::kTooSmall;
      r.SetF64(f->offset, api::BufferToDouble(value, length));
      break;
    default: return api::kFailed;
  }
  return api::kOk;
}

int32_t SetDomainDefaults(void* record, int32_t size, int32_t force) {
  if (!Initialised()) return api::kNotInitialised;
  if (!record || size < kRecordSize) return api::kTooSmall;
  if (!force && store::ConfigInt(store::setting::kApplyDefaultIni) == 0) return 0;
  platform::Record full(store::kDomainRecordSize);
  std::memcpy(full.data(), record, kEarlierDomainRecordSize);
  earlier::ApplyDefaultsIni(store::DefaultsMode::Domain, "", full);
  std::memcpy(record, full.data(), kEarlierDomainRecordSize);
  return kRecordSize;
}

int32_t GetDomainIP(int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!IndexInRange(index)) return api::kTooSmall;
  const std::string text = GetDomainBinding(index);
  if (!buffer || size < static_cast<int32_t>(text.size())) return api::kTooSmall;
  std::memset(buffer, 0, static_cast<size_t>(size));
  return api::StringToBuffer(text, buffer, size);
}

int32_t SetDomainIP(int32_t index, const void* value, int32_t length) {
  if (!Initialised()) return api::kNotInitialised;
  if (!IndexInRange(index)) return api::kTooSmall;
  if (!value && length > 0) return api::kFailed;
  const store::HeldDomainName held(index);
  store::ConfigFilesLock filesLock;  // the marker is saved with the list
  index = held.IndexNow();
  if (index < 0) return api::kFailed;
  std::string binding;
  if (value && length > 0)
    binding.assign(static_cast<const char*>(value), static_cast<size_t>(std::min(length, 255)));
  SetDomainBinding(index, binding);
  return SavedAndTold(SaveFiles());
}

}  // namespace earlier
