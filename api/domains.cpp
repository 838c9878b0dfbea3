#include "api/domains.h"

#include <cstring>
#include <string>

#include "api/buffers.h"
#include "platform/codepage.h"
#include "api/frame.h"
#include "api/state.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/defaults.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/setting_numbers.h"

namespace api {
namespace {

using platform::FieldKind;
using platform::RecordView;

constexpr int32_t kRecordSize = static_cast<int32_t>(store::kDomainRecordSize);

bool Initialised() { return State().initialised; }

bool IndexInRange(int32_t index) { return index >= 0 && index < store::GetDomainListCount(); }

// A caller's name: the text up to its terminator, cut to 255 characters.
std::string NameArg(const char* p) {
  std::string s = p ? std::string(p) : std::string();
  if (s.size() > 255) s.resize(255);
  return s;
}

// Zero-fills the caller's buffer, then copies the text without terminator.
int32_t TextToZeroedBuffer(const std::string& text, void* buffer, int32_t size) {
  if (!buffer || size < static_cast<int32_t>(text.size())) return kTooSmall;
  std::memset(buffer, 0, static_cast<size_t>(size));
  return StringToBuffer(text, buffer, size);
}

// A name for a new or renamed domain: valid characters, not only dots, at
// most 94 characters, and not yet a local domain in any spelling.
bool NewNameAccepted(const std::string& name) {
  return store::IsAcceptableNewDomainName(name) && !store::IsLocalDomain(name);
}

}  // namespace

int32_t DomainIndexOf(std::string_view name) { return store::FindDomainIndex(name, true); }

int32_t GetDomainCountImpl() {
  if (!Initialised()) return kNotInitialised;
  return store::GetDomainListCount();
}

int32_t GetDomainListImpl(void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  // One state of the list: a reload or a change meanwhile never mixes two.
  std::string all;
  for (const std::string& name : store::GetDomainNames()) {
    all += name;
    all += '\0';
  }
  all += '\0';
  return TextToZeroedBuffer(all, buffer, size);
}

int32_t GetDomainNameImpl(int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index)) return kTooSmall;
  return TextToZeroedBuffer(store::GetDomainNameByIndex(index), buffer, size);
}

int32_t GetDomainIndexImpl(const char* domain) {
  if (!Initialised()) return kNotInitialised;
  if (!domain) return kFailed;
  return DomainIndexOf(NameArg(domain));
}

int32_t LoadDomainImpl(int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index) || !buffer || size < kRecordSize) return kTooSmall;
  platform::Record record(store::kDomainRecordSize);
  if (!store::LoadDomainRecordByIndex(record, index)) return kFailed;
  std::memcpy(buffer, record.data(), store::kDomainRecordSize);
  return kRecordSize;
}

int32_t SaveDomainImpl(int32_t index, const void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index) || !buffer || size < kRecordSize) return kTooSmall;
  platform::Record record(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, store::kDomainRecordSize);
  if (!store::SaveDomainRecord(record, index, false, "")) return kFailed;
  UpdateConfigurationImpl();
  return kOk;
}

int32_t SaveDomainChangesImpl(int32_t index, const void* buffer, const void* loaded, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index) || !buffer || !loaded || size < kRecordSize) return kTooSmall;
  platform::Record record(store::kDomainRecordSize), base(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, store::kDomainRecordSize);
  std::memcpy(base.data(), loaded, store::kDomainRecordSize);
  if (!store::SaveDomainRecordChanges(record, base, index, "")) return kFailed;
  UpdateConfigurationImpl();
  return kOk;
}

int32_t AddDomainImpl(const char* domain, const void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!buffer || size < kRecordSize) return kTooSmall;
  const std::string name = NameArg(domain);
  // Other processes change the list too: it is brought up to date and
  // changed and saved under the configuration files' lock.
  store::ConfigFilesLock filesLock;
  if (!NewNameAccepted(name)) return kFailed;
  platform::Record record(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, store::kDomainRecordSize);
  // A configuration folder of a name the list does not hold is what a
  // delete killed half-way left: the new domain starts without it.
  store::DeleteDomainFolder(store::ConfigFolder(), platform::AnsiLowerCase(name));
  if (!store::AppendDomainName(name, 1)) return kFailed;
  const int32_t index = store::GetDomainListCount() - 1;
  store::RegisterNewDomain(name, "");
  if (!store::SaveDomainRecord(record, index, true, "")) {
    // Nothing half-added stays behind: not in the list, not in the database.
    store::UnregisterNewDomain(store::GetDomainNameByIndex(index));
    store::RemoveDomainFromList(index);
    return kFailed;
  }
  SaveConfigImpl();
  UpdateConfigurationImpl();
  return kOk;
}

int32_t RenameDomainImpl(const char* oldDomain, const char* newDomain) {
  if (!Initialised()) return kNotInitialised;
  if (!oldDomain || !newDomain || oldDomain == newDomain) return kTooSmall;
  const std::string newName = NameArg(newDomain);
  store::ConfigFilesLock filesLock;
  if (!store::IsValidDomainName(newName) || !NewNameAccepted(newName)) return kFailed;
  const std::string oldName = NameArg(oldDomain);
  const int32_t index = DomainIndexOf(oldName);
  if (index < 0) return kFailed;
  const std::string binding = store::GetDomainBinding(index);
  if (!store::RenameDomainStore(oldName, newName)) return kFailed;
  store::SetDomainBinding(index, binding);
  SaveConfigImpl();
  store::FinishDomainRename();  // the list names the new folder now
  UpdateConfigurationImpl();
  return kOk;
}

int32_t DeleteDomainImpl(int32_t index) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index)) return kTooSmall;
  // The domain the caller's position named, wherever other processes'
  // saves (read in under the lock) have moved it.
  const store::HeldDomainName held(index);
  store::ConfigFilesLock filesLock;
  index = held.IndexNow();
  if (index < 0) return kFailed;
  const std::string name = store::GetDomainNameByIndex(index);
  const std::string mail = store::ConfigText(store::setting::kMailFolder);
  // The list goes first and the folders after it: a crash in between
  // leaves folders of no domain (cleared by the next add of the name),
  // never a listed domain without its accounts. In database storage the
  // list every process loads is the database's: a refusal there (another
  // process's writes kept it locked) leaves the domain whole.
  if (!store::UnlistDomainInDatabase(name)) return kFailed;
  store::RemoveDomainFromList(index);
  SaveConfigImpl();
  store::DeleteDomainStoreNamed(name, "");
  if (!name.empty() && !mail.empty()) store::DeleteDomainFolder(mail, name);
  UpdateConfigurationImpl();
  return kOk;
}

int32_t GetDomainSettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                             int32_t bufSize) {
  if (!Initialised()) return kNotInitialised;
  if (!record || size < kRecordSize) return kTooSmall;
  if (id == store::domainprop::kWholeRecord) {
    if (!buffer) return kTooSmall;
    return StringToBuffer(RecordToText(record, kRecordSize), buffer, bufSize);
  }
  const platform::FieldDef* f = store::FindDomainField(id);
  if (!f) return kFailed;
  if (!buffer) return kTooSmall;
  const RecordView r(static_cast<uint8_t*>(const_cast<void*>(record)), store::kDomainRecordSize);
  switch (f->kind) {
    case FieldKind::Text: return StringToBuffer(r.Text(f->offset, f->size), buffer, bufSize);
    case FieldKind::U8: return IntToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::U16: return IntToBuffer(r.U16(f->offset), buffer, bufSize);
    case FieldKind::I32: return IntToBuffer(r.U32(f->offset), buffer, bufSize);
    case FieldKind::Bool: return ByteToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::Bit: return ByteToBuffer((r.U8(f->offset) >> f->size) & 1, buffer, bufSize);
    case FieldKind::F64: return DoubleToBuffer(r.F64(f->offset), buffer, bufSize);
    default: return kFailed;
  }
}

int32_t SetDomainSettingImpl(void* record, int32_t size, int32_t id, const void* value,
                             int32_t length) {
  if (!Initialised()) return kNotInitialised;
  if (!record || size < kRecordSize) return kTooSmall;
  if (!value && length > 0) return kFailed;
  if (id == store::domainprop::kWholeRecord) {
    const std::string text = BufferToString(value, length);
    return TextToRecord(text, record, kRecordSize) ? kOk : kFailed;
  }
  const platform::FieldDef* f = store::FindDomainField(id);
  if (!f) return kFailed;
  const RecordView r(static_cast<uint8_t*>(record), store::kDomainRecordSize);
  switch (f->kind) {
    case FieldKind::Text: r.SetText(f->offset, f->size, BufferToString(value, length)); break;
    case FieldKind::U8: r.SetU8(f->offset, static_cast<uint8_t>(BufferToInt(value, length))); break;
    case FieldKind::U16:
      r.SetU16(f->offset, static_cast<uint16_t>(BufferToInt(value, length)));
      break;
    case FieldKind::I32: r.SetU32(f->offset, BufferToInt(value, length)); break;
    case FieldKind::Bool: r.SetU8(f->offset, BufferToBool(value, length)); break;
    case FieldKind::Bit: {
      const uint8_t bit = static_cast<uint8_t>(1u << f->size);
      const uint8_t old = r.U8(f->offset);
      r.SetU8(f->offset, BufferToBool(value, length) ? (old | bit) : (old & ~bit));
      break;
    }
    case FieldKind::F64:
      // A date needs its 8 bytes; a shorter value changes nothing.
      if (length < 8) return kTooSmall;
      r.SetF64(f->offset, BufferToDouble(value, length));
      break;
    default: return kFailed;
  }
  return kOk;
}

int32_t SetDomainDefaultsImpl(void* record, int32_t size, int32_t force) {
  if (!Initialised()) return kNotInitialised;
  if (!record || size < kRecordSize) return kTooSmall;
  if (!force && store::ConfigInt(store::setting::kApplyDefaultIni) == 0) return 0;
  store::ApplyDefaultsIni(store::DefaultsMode::Domain, "",
                          RecordView(static_cast<uint8_t*>(record), store::kDomainRecordSize));
  return kRecordSize;
}

int32_t GetDomainIPImpl(int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index)) return kTooSmall;
  return TextToZeroedBuffer(store::GetDomainBinding(index), buffer, size);
}

int32_t SetDomainIPImpl(int32_t index, const void* value, int32_t length) {
  if (!Initialised()) return kNotInitialised;
  if (!IndexInRange(index)) return kTooSmall;
  // A missing value with a length is refused: it never removes the binding.
  if (!value && length > 0) return kFailed;
  const store::HeldDomainName held(index);
  store::ConfigFilesLock filesLock;  // the list entry's flag is saved with the list
  index = held.IndexNow();
  if (index < 0) return kFailed;
  std::string binding;
  if (value && length > 0)
    binding.assign(static_cast<const char*>(value), static_cast<size_t>(std::min(length, 255)));
  store::SetDomainBinding(index, binding);
  SaveConfigImpl();
  UpdateConfigurationImpl();
  return kOk;
}

}  // namespace api
