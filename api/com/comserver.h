// The automation server of libapi.so: the type library's identifiers as
// data, the class table, registration, the server's counts and object
// tokens, and what every class's members share (the method frame, texts,
// value buffers, sibling creation).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/propnames.h"
#include "apiobject.h"
#include "api/com/serverform.h"
#include "com/server.h"

namespace api::com {

// One coclass of the type library. `create` is empty for a class without
// an implementation (ServiceObject, and classes not built yet): it gets no
// factory and no registration.
struct CoClass {
  const char* name;  // "APIObject": ProgIDs QuorvelServer.<name>, PeltoCOM.<name>
  const CLSID* clsid;
  const char* help;
  macom::Creator create;
};
// The seven coclasses in the type library's order.
const CoClass* CoClasses(size_t& count);

class ObjectBase;

// Module state of the server: counts for DllCanUnloadNow and the table of
// live objects by token.
struct ComState {
  macom::ServerCounts counts;
  std::mutex tokensMu;
  int32_t nextToken = 0;
  std::unordered_map<int32_t, ObjectBase*> tokens;
};
ComState& Com();

// Base of the library's classes: what one object may ask of another that
// it found by token.
class ObjectBase : public macom::Object {
 public:
  using macom::Object::Object;
  ~ObjectBase() override;
  // A ScheduleObject replaces or copies its 284-byte record (under its own
  // lock); other classes hold none.
  virtual bool StoreSchedule(const std::string&) { return false; }
  virtual bool LoadSchedule(std::string&) { return false; }
  // The value `Data` reports (0 for a class without one).
  int32_t Token() const { return token_; }

 protected:
  // Gives the object its token (classes with a `Data` property).
  void Publish();

 private:
  int32_t token_ = 0;
};

// ---- object tokens ----
// The value `Data` reports: a number naming a live object of this process.
// A token is never given out twice; a released object's token names
// nothing.
int32_t RegisterToken(ObjectBase* object);
void UnregisterToken(int32_t token);
// The object a token names, with a reference the caller releases; null for
// a stale or unknown token.
ObjectBase* FindToken(int32_t token);

// ---- the member frame ----
// Runs body under the object's lock and the shared database-use guard (or
// the unload guard), turning exceptions into HRESULTs with error
// information for the interface (description in the code page's text).
HRESULT RunMember(macom::Object& self, const IID& iid, const char16_t* source,
                  const std::function<void()>& body, bool unloads = false);

// Creating any object: the library's state, then what the form's
// startObject does.
void InitForObject();
// A startObject: Init over the host program's folder, else over the
// registry's installation folder.
void InitFromHostProgram();

// ---- texts ----
using macom::FromBstr;  // Windows-1252, "" for null
// FromBstr for a text that names an account, a domain or a file: one that
// holds a NUL character is refused (ComError E_INVALIDARG), as the flat
// interface behind would read only the part before it.
std::string NameFromBstr(BSTR b);
using macom::ToBstr;
std::u16string Widen(const std::string& text);
// A VARIANT as text (VariantChangeType to BSTR); nullopt when it does not
// convert.
std::optional<std::string> VariantText(const VARIANT& v);

// ---- value buffers ----
// The buffer a setter is given for a value of property type 0, 1 or 2;
// nullopt for an integer that does not convert (a text that is no number,
// or one beyond 32 bits), which a setter never sees.
std::optional<std::string> VariantToBuffer(const VARIANT& value, uint8_t type);
// The VARIANT a getter returns for a buffer of property type 0, 1 or 2.
VARIANT BufferToVariant(uint8_t type, const std::string& buffer);
// Setting number and type of a Command (and Value, for setters).
ResolvedVariable ResolveCommand(const VARIANT& command, const VARIANT* value, PropFamily family);
// A flat getter called with a growing buffer: 255 bytes, then 2048 more
// after every -3 while the size stays below 32,768. The result; `buffer`
// cut to it when it is 0 or more.
int32_t GetSettingGrow(const std::function<int32_t(void*, int32_t)>& getter, std::string& buffer);
int32_t GetConfigSettingGrow(int32_t id, std::string& buffer);

// ---- what the classes' members share ----
inline VARIANT_BOOL Bool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }
inline bool IsResultOK(int32_t r) { return r >= 0; }
// LastErr as clients read it: a positive result reads 0.
inline int32_t ReadLastErr(int32_t stored) { return stored > 0 ? 0 : stored; }
// Output parameters are cleared before anything runs; false for a null one.
bool ClearOut(VARIANT_BOOL* r);
bool ClearOut(BSTR* r);
bool ClearOut(int32_t* r);
bool ClearOut(VARIANT* r);

// Runs a member of a class Obj (derived from ObjectBase) reached through its
// interface pointer.
template <class Obj, class Itf, class F>
HRESULT RunOn(Itf* This, const IID& iid, const char16_t* source, F&& body, bool unloads = false) {
  if (!This) return E_POINTER;
  Obj& self = static_cast<Obj&>(*macom::Object::From(This));
  return RunMember(self, iid, source, [&] { body(self); }, unloads);
}

// A slot of a shorter interface's function table: answers E_NOTIMPL.
template <class F>
struct NotImplemented;
template <class Itf, class... P>
struct NotImplemented<HRESULT (*)(Itf*, P...)> {
  static HRESULT Call(Itf*, P...) { return E_NOTIMPL; }
};
#define NOT_IMPLEMENTED(member) &::api::com::NotImplemented<decltype(&member)>::Call

// The get-property pattern over a flat getter (setting number, buffer,
// size) with one 255-byte buffer: the value (left empty when the getter
// fails); the getter's result.
using PropertyGetter = std::function<int32_t(int32_t id, void* buffer, int32_t size)>;
using PropertySetter = std::function<int32_t(int32_t id, const void* data, int32_t length)>;
int32_t GetPropertyPattern(const VARIANT& command, PropFamily family, const PropertyGetter& getter,
                           VARIANT* result);
// The set-property pattern over a flat setter; the setter's result.
int32_t SetPropertyPattern(const VARIANT& command, const VARIANT& value, PropFamily family,
                           const PropertySetter& setter);

// Alias and domain of an address: the part before the first "@" and the
// part after it (up to a second "@"), lower-cased when the form says so;
// both trimmed, at most
// 255 characters; without a domain part, defaultDomain.
void SplitAliasDomain(const std::string& email, const std::string& defaultDomain,
                      std::string& alias, std::string& domain);
// A list a flat function wrote as zero-terminated names and a final zero
// byte (result = length): every zero byte but the last becomes ";".
std::string ZeroListText(const std::string& buffer, int32_t result);
// A flat list export called with room for `count` entries of `entrySize`
// bytes and the final zero byte; when the list grew meanwhile (-3), the
// count is read again and the call retried (a few times). The result.
int32_t ReadZeroList(const std::function<int32_t()>& count, size_t entrySize,
                     const std::function<int32_t(void*, int32_t)>& list, std::string& buffer);

// ---- members of the current form (api/exports/comform.cpp) ----
// CreateTables / DropTables for services 0-3 (2: the groupware service
// makes its tables with the database layer released meanwhile).
bool CreateTablesFor(int32_t service, const std::string& connection);
bool DropTablesFor(int32_t service);
// The service a short name selects (any letter case): the names the
// service table gives; none for an empty or unknown name.
std::optional<uint8_t> SelectServiceByTableName(const std::string& name);
// Method "<hash method name>|<extra data>": the extra data goes to the
// method as its challenge.
bool HashLoginWithExtraData(const std::string& user, const std::string& hash,
                            const std::string& ip, const std::string& method,
                            platform::RecordView record, std::string& domain);

// ---- siblings ----
// Creates the class of `progId` (in process, as registered) as IDispatch;
// throws macom::ComError with the failure when it cannot.
IDispatch* CreateByProgID(const std::string& progId);
// Late-bound call by name; throws ComError when the call fails.
VARIANT CallByName(IDispatch* object, const char* name, WORD flags, VARIANT* args, unsigned argc);
// Creates `progId`, calls its `member` with one text argument and copies its
// LastErr into *lastErr. The object (one reference for the caller), or null
// when the member answered False (the object is then released).
IDispatch* OpenSibling(const char* progId, const char* member, BSTR arg, int32_t* lastErr);
// The object of this process a VARIANT's Data names (read late bound), with
// a reference; null when it names none. Throws when the VARIANT holds no
// object or the object has no Data.
ObjectBase* ObjectByData(const VARIANT& holder);
// A new ScheduleObject (through PeltoCOM.ScheduleObject) filled by `read`
// (a getter given a 284-byte buffer); null when fewer or more than 284
// bytes came back.
IDispatch* ScheduleSibling(const std::function<int32_t(void*, int32_t)>& read);
// The 284 bytes of the ScheduleObject a VARIANT holds; false when it names
// no live schedule object.
bool ScheduleOf(const VARIANT& holder, std::string& bytes);

}  // namespace api::com
