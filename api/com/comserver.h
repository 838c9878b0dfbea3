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
  // A ScheduleObject replaces or copies its 284-byte record (under its own
  // lock); other classes hold none.
  virtual bool StoreSchedule(const std::string&) { return false; }
  virtual bool LoadSchedule(std::string&) { return false; }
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

// Creating any object: Init over the host program's folder, else over the
// registry's installation folder.
void InitForObject();

// ---- texts ----
std::string FromBstr(BSTR b);  // Windows-1252, "" for null
BSTR ToBstr(const std::string& text);
std::u16string Widen(const std::string& text);
// A VARIANT as text (VariantChangeType to BSTR); nullopt when it does not
// convert.
std::optional<std::string> VariantText(const VARIANT& v);

// ---- value buffers ----
// The buffer a setter is given for a value of property type 0, 1 or 2.
std::string VariantToBuffer(const VARIANT& value, uint8_t type);
// The VARIANT a getter returns for a buffer of property type 0, 1 or 2.
VARIANT BufferToVariant(uint8_t type, const std::string& buffer);
// Setting number and type of a Command (and Value, for setters).
ResolvedVariable ResolveCommand(const VARIANT& command, const VARIANT* value, PropFamily family);
// A flat getter called with a growing buffer: 255 bytes, then 2048 more
// after every -3 while the size stays below 32,768. The result; `buffer`
// cut to it when it is 0 or more.
int32_t GetSettingGrow(const std::function<int32_t(void*, int32_t)>& getter, std::string& buffer);
int32_t GetConfigSettingGrow(int32_t id, std::string& buffer);

// ---- siblings ----
// Creates the class of `progId` (in process, as registered) as IDispatch;
// throws macom::ComError with the failure when it cannot.
IDispatch* CreateByProgID(const std::string& progId);
// Late-bound call by name; throws ComError when the call fails.
VARIANT CallByName(IDispatch* object, const char* name, WORD flags, VARIANT* args, unsigned argc);

}  // namespace api::com
