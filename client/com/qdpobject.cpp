// QDP: the data packager. No state of its own; each call packs, unpacks or
// lists one package with the store's package writer and reader, which keeps
// every unpacked file inside the target folder.
#include "client/com/comserver.h"
#include "client/packagelist.h"
#include "store/packages.h"

namespace client::com {

namespace {

// Offers package building, unpacking and listing to automation callers. Each member converts its
// string arguments, makes one call into the package code inside Run, and hands back either a truth
// value through Answer or, for ListFiles, a text. The object holds no data of its own, so Run
// takes no lock. The Ex members let the caller choose options that the plain ones fix.
class QdpObject : public macom::Object {
 public:
  QdpObject();
};

// Path arguments are texts of at most 255 characters.
std::string PathArg(BSTR b) {
  std::string s = FromBstr(b);
  // A longer path is cut, not refused. The size counts bytes of the converted string, so at a
  // limit of 255 a 300-byte path keeps its first 255 bytes.
  if (s.size() > store::kPackageMaxName) s.resize(store::kPackageMaxName);
  return s;
}

template <class F>
HRESULT Run(IQDP* This, F&& body) {
  if (!This) return E_POINTER;
  return macom::SafeCall(
      IID_IQDP, u"QuorvelCOM.QDP",
      [&]() -> HRESULT {
        body();
        return S_OK;
      },
      &Widen);
}

template <class F>
HRESULT Answer(IQDP* This, VARIANT_BOOL* result, F&& op) {
  // The result is false before the work starts, so it stays false when op throws. An op that
  // merely answers false still gives S_OK.
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run(This, [&] { *result = op() ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT AddFiles(IQDP* This, BSTR package, BSTR folder, VARIANT_BOOL* result) {
  return Answer(This, result, [&] {
    // Same call as in AddFilesEx, with append fixed to off and zlib to on.
    return store::BuildPackage(PathArg(package), PathArg(folder), false, "", true, "", true, 0, 0, false);
  });
}

HRESULT RestoreFiles(IQDP* This, BSTR* package, BSTR* folder, VARIANT_BOOL* result) {
  return Answer(This, result, [&] {
    // Both paths arrive by reference and are only read; a null reference is passed on as a null
    // string. Overwriting is fixed to on.
    return store::ExtractPackage(PathArg(package ? *package : nullptr), PathArg(folder ? *folder : nullptr),
                                 true, "", 0, "");
  });
}

HRESULT ListFiles(IQDP* This, BSTR package, BSTR* result) {
  // Its result is a text, so it cannot use Answer and does the null check and clearing itself.
  if (!result) return E_POINTER;
  *result = nullptr;
  return Run(This, [&] {
    std::string listing;
    ListPackageFiles(PathArg(package), listing);
    *result = ToBstr(listing);
  });
}

HRESULT RestoreFilesEx(IQDP* This, BSTR package, BSTR folder, VARIANT_BOOL overwrite, BSTR keepList,
                       int32_t fileSeek, BSTR filesList, VARIANT_BOOL* result) {
  return Answer(This, result, [&] {
    return store::ExtractPackage(PathArg(package), PathArg(folder), overwrite != 0, FromBstr(keepList),
                                 fileSeek, FromBstr(filesList));
  });
}

HRESULT AddFilesEx(IQDP* This, BSTR package, BSTR folder, VARIANT_BOOL append, BSTR prefix,
                   VARIANT_BOOL zlib, BSTR skipList, VARIANT_BOOL* result) {
  return Answer(This, result, [&] {
    return store::BuildPackage(PathArg(package), PathArg(folder), append != 0, FromBstr(prefix), zlib != 0,
                               FromBstr(skipList), true, 0, 0, false);
  });
}

// Slots follow the declaration of IQDPVtbl; AddFiles and RestoreFiles differ in their parameter
// types, by value and by reference.
const IQDPVtbl kVtbl = {MACOM_DISPATCH_INIT(IQDP), AddFiles, RestoreFiles, ListFiles, RestoreFilesEx,
                        AddFilesEx};
static_assert(sizeof(IQDPVtbl) == (7 + 5) * sizeof(void*));

using V = IQDPVtbl;
// Ids need not follow the slots: RestoreFilesEx comes before AddFilesEx in the vtable but has 205
// against 204. Keep each pair as it is.
const MACOM_MEMBER kMembers[] = {
    MACOM_METHOD_RET(V, AddFiles, 201),
    MACOM_METHOD_RET(V, RestoreFiles, 202),
    MACOM_METHOD_RET(V, ListFiles, 203),
    MACOM_METHOD_RET(V, RestoreFilesEx, 205),
    MACOM_METHOD_RET(V, AddFilesEx, 204),
};
const MACOM_INTERFACE kInfo = {"IQDP", &IID_IQDP, 5, kMembers};

QdpObject::QdpObject() : macom::Object(&kVtbl, kInfo, Com().counts) {}

}  // namespace

IDispatch* CreateQdp() { return (new QdpObject)->Dispatch(); }

}  // namespace client::com
