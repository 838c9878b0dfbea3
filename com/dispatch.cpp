// The dispatcher: GetIDsOfNames and Invoke run from an interface's member
// table (MACOM_INTERFACE).
#include <cstring>
#include <vector>

#include "com/internal.h"

namespace {

// Compares without regard to ASCII case. Units above 127 are refused before the narrowing cast,
// which would otherwise turn 0x0141 into 0x41 and match it with 'A'.
bool SameName(const char* name, const OLECHAR* w) {
  size_t i = 0;
  for (; name[i] && w[i]; i++) {
    if (w[i] > 127) return false;
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(static_cast<char>(w[i]))))
      return false;
  }
  // Both must end together: "Item" against "Items" stops at index 4 with 's' left over and fails.
  return name[i] == 0 && w[i] == 0;
}

// The kind must be equal, not just overlap, so the get and the put of one property can share a
// dispid as separate entries.
const MACOM_MEMBER* FindMember(const MACOM_INTERFACE* itf, DISPID id, WORD kind) {
  for (UINT i = 0; i < itf->memberCount; i++)
    if (itf->members[i].dispid == id && itf->members[i].kind == kind) return &itf->members[i];
  return nullptr;
}

// Moves `value` (of the parameter's type) into the place a VT_BYREF
// argument points at.
void WriteBack(VARIANT* target, VARIANT& value) {
  // The value is used up on each path: moved into the target or cleared here, so the caller has
  // nothing left to free.
  if (!(target->vt & VT_BYREF) || !target->byref) {
    VariantClear(&value);
    return;
  }
  VARTYPE base = target->vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    VariantClear(target->pvarVal);
    *target->pvarVal = value;
    // The bits now belong to the target; emptying the source keeps a later VariantClear from
    // freeing them a second time.
    VariantInit(&value);
    return;
  }
  VARIANT converted;
  VariantInit(&converted);
  // A result that can't become the target's type is dropped, and the caller's variable keeps its
  // old content.
  if (FAILED(VariantChangeType(&converted, &value, 0, base))) {
    VariantClear(&value);
    return;
  }
  VariantClear(&value);
  switch (base) {
    case VT_I2: *target->piVal = converted.iVal; break;
    case VT_I4: *target->plVal = converted.lVal; break;
    case VT_R8: *target->pdblVal = converted.dblVal; break;
    case VT_BOOL: *target->pboolVal = converted.boolVal; break;
    case VT_DATE: *target->pdate = converted.date; break;
    case VT_ERROR: *target->pscode = converted.scode; break;
    case VT_BSTR:
      // The old string is freed first, then ownership of the new one moves over; VariantInit stops
      // the final VariantClear from freeing it. VT_DISPATCH below does the same with references.
      SysFreeString(*target->pbstrVal);
      *target->pbstrVal = converted.bstrVal;
      VariantInit(&converted);
      break;
    case VT_DISPATCH:
      if (*target->ppdispVal) (*target->ppdispVal)->lpVtbl->Release(*target->ppdispVal);
      *target->ppdispVal = converted.pdispVal;
      VariantInit(&converted);
      break;
    default: break;
  }
  VariantClear(&converted);
}

// A VARIANT argument as the member receives it: the value itself, read
// through any VT_BYREF, copied.
HRESULT CopyIndirect(VARIANT& out, const VARIANT& in) {
  const VARIANT* v = macom::FollowVariantRefs(&in);
  if (!v) return DISP_E_TYPEMISMATCH;  // a null reference or a cycle
  if (v->vt & VT_BYREF) {
    VARTYPE base = v->vt & ~VT_BYREF;
    return VariantChangeType(&out, v, 0, base);
  }
  return VariantCopy(&out, v);
}

// GetErrorInfo takes the error off the thread, so it is fetched and released even without an
// EXCEPINFO; left there, it could be reported for a later, unrelated failure.
void FillException(EXCEPINFO* ei, HRESULT hr) {
  IErrorInfo* info = nullptr;
  GetErrorInfo(0, &info);
  if (!ei) {
    if (info) info->lpVtbl->Release(info);
    return;
  }
  std::memset(ei, 0, sizeof *ei);
  ei->scode = hr;
  if (info) {
    info->lpVtbl->GetSource(info, &ei->bstrSource);
    info->lpVtbl->GetDescription(info, &ei->bstrDescription);
    info->lpVtbl->Release(info);
  }
}

}  // namespace

extern "C" {

// Looks up only names[0]. With two names and a known first one, ids[0] gets its dispid, ids[1]
// gets DISPID_UNKNOWN and the call still returns DISP_E_UNKNOWNNAME.
MACOM_API HRESULT MacomGetIDsOfNames(const MACOM_INTERFACE* itf, LPOLESTR* names, UINT count,
                                     DISPID* ids) {
  if (!itf || !names || !ids) return E_INVALIDARG;
  if (count == 0) return S_OK;
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (UINT i = 0; i < itf->memberCount; i++) {
    if (names[0] && SameName(itf->members[i].name, names[0])) {
      ids[0] = itf->members[i].dispid;
      break;
    }
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Parameter names are not part of the tables: arguments go by position.
  for (UINT i = 1; i < count; i++) {
    ids[i] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Finds the member, coerces the arguments into private copies, calls it, then writes the [out]
// ones back. Nothing is written back when the call fails.
MACOM_API HRESULT MacomInvoke(const MACOM_INTERFACE* itf, void* self, DISPID id, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                              UINT* argErr) {
  if (!itf || !self) return E_INVALIDARG;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;

  const MACOM_MEMBER* m = nullptr;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put) {
    m = FindMember(itf, id, DISPATCH_PROPERTYPUT);
  } else {
    // When both flags are set, a method wins over a property get with the same id.
    if (flags & DISPATCH_METHOD) m = FindMember(itf, id, DISPATCH_METHOD);
    if (!m && (flags & DISPATCH_PROPERTYGET)) m = FindMember(itf, id, DISPATCH_PROPERTYGET);
  }
  if (!m) return DISP_E_MEMBERNOTFOUND;

  // Named arguments: only the value of a property put.
  if (put) {
    if (params->cNamedArgs > 1 ||
        (params->cNamedArgs == 1 &&
         (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
      return DISP_E_PARAMNOTFOUND;
  } else if (params->cNamedArgs > 0) {
    return DISP_E_NONAMEDARGS;
  }
  const UINT n = m->paramCount;
  // The count must match exactly; there are no optional arguments or defaults.
  if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;

  // Arguments come last-first; the member gets them in declaration order,
  // each coerced to its declared type. [in, out] ones point at a private
  // copy that is written back after the call.
  std::vector<VARIANT> args(n), values(n);
  // All slots are initialised before the first coercion, so cleanup can run safely over a
  // half-filled set.
  for (UINT i = 0; i < n; i++) {
    VariantInit(&args[i]);
    VariantInit(&values[i]);
  }
  auto cleanup = [&] {
    for (UINT i = 0; i < n; i++) {
      VariantClear(&values[i]);
      // A VT_BYREF argument points into values, which the line above has already cleared, so it
      // owns nothing itself.
      if (!(args[i].vt & VT_BYREF)) VariantClear(&args[i]);
    }
  };
  for (UINT i = 0; i < n; i++) {
    // With three arguments, i = 0 reads rgvarg[2]; if that one fails, argErr gets 2, the index in
    // the caller's array.
    const UINT pos = n - 1 - i;  // position in rgvarg
    VARIANT& src = params->rgvarg[pos];
    const MACOM_PARAM& p = m->params[i];
    HRESULT hr;
    if (p.vt == VT_VARIANT) hr = CopyIndirect(values[i], src);
    else hr = VariantChangeType(&values[i], &src, 0, p.vt);
    if (FAILED(hr)) {
      if (argErr) *argErr = pos;
      cleanup();
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    // The member gets a pointer into values, so that vector must not be resized before the call
    // returns. The llVal address serves for the other types because the union members share it.
    if (p.flags & MACOM_PARAM_OUT) {
      args[i].vt = VT_BYREF | p.vt;
      if (p.vt == VT_VARIANT) args[i].pvarVal = &values[i];
      else args[i].byref = &values[i].llVal;
    } else {
      // Moves ownership to args by copying the bits and emptying the source, so cleanup frees the
      // content once.
      args[i] = values[i];
      VariantInit(&values[i]);
    }
  }

  VARIANT ret;
  VariantInit(&ret);
  HRESULT hr = m->call(self, args.data(), &ret);
  if (FAILED(hr)) {
    VariantClear(&ret);
    cleanup();
    // The caller sees DISP_E_EXCEPTION; the member's own code survives only in scode.
    FillException(excepInfo, hr);
    return DISP_E_EXCEPTION;
  }
  // Must run before cleanup, which would clear the results. WriteBack leaves each value empty, so
  // cleanup finds nothing to free twice.
  for (UINT i = 0; i < n; i++)
    if (m->params[i].flags & MACOM_PARAM_OUT)
      WriteBack(&params->rgvarg[n - 1 - i], values[i]);
  cleanup();
  if (result) {
    *result = ret;  // the caller's VARIANT is written, not cleared
  } else {
    VariantClear(&ret);
  }
  return S_OK;
}

}  // extern "C"
