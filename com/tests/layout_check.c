/* Layouts, slots and constants of the runtime's C interface, checked for the
 * 64-bit Windows target. Compiled twice, with syntax checking only: once
 * over the mingw-w64 headers (-DLAYOUT_WINDOWS_HEADERS) and once over
 * macom.h; every assertion holds in both, so the two agree. */
#include <stddef.h>

#ifdef LAYOUT_WINDOWS_HEADERS
#include <windows.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#else
#include "macom.h"
#endif

/* Stops the compile when cond is false and shows its text as written, so nothing here has to run.
   The condition must be an integer constant expression. */
#define CHECK(cond) _Static_assert(cond, #cond)
/* Slot n lies n pointers into the table. Calls go by position, as in Member::Call's table[Slot],
   so a field moved by one place would run its neighbour with the wrong arguments. */
#define SLOT(vtbl, member, n) CHECK(offsetof(vtbl, member) == (n) * sizeof(void*))

CHECK(sizeof(void*) == 8);
CHECK(sizeof(GUID) == 16);
/* No padding: 4 + 2 + 2 + 8 bytes make the 16. */
CHECK(offsetof(GUID, Data2) == 4);
CHECK(offsetof(GUID, Data3) == 6);
CHECK(offsetof(GUID, Data4) == 8);
CHECK(sizeof(OLECHAR) == 2);
CHECK(sizeof(VARIANT_BOOL) == 2);
CHECK(sizeof(VARTYPE) == 2);
CHECK(sizeof(DISPID) == 4);
/* A plain long is 8 bytes on 64-bit Linux, so HRESULT needs a type that stays at 4 on both sides. */
CHECK(sizeof(HRESULT) == 4);
CHECK(sizeof(DATE) == 8);

/* The value starts at 8 and has 16 bytes, although a double or pointer fills only 8. A 16-byte
   VARIANT would misplace every element of an argument array after the first. */
CHECK(sizeof(VARIANT) == 24);
CHECK(_Alignof(VARIANT) == 8);
CHECK(offsetof(VARIANT, vt) == 0);
CHECK(offsetof(VARIANT, lVal) == 8);
CHECK(offsetof(VARIANT, bstrVal) == 8);
CHECK(offsetof(VARIANT, boolVal) == 8);
CHECK(offsetof(VARIANT, dblVal) == 8);
CHECK(offsetof(VARIANT, pdispVal) == 8);
CHECK(offsetof(VARIANT, byref) == 8);

CHECK(sizeof(DISPPARAMS) == 24);
CHECK(offsetof(DISPPARAMS, rgvarg) == 0);
CHECK(offsetof(DISPPARAMS, rgdispidNamedArgs) == 8);
CHECK(offsetof(DISPPARAMS, cArgs) == 16);
CHECK(offsetof(DISPPARAMS, cNamedArgs) == 20);

/* The last field starts at 56 and ends at 60; alignment to 8 rounds the size up to 64. */
CHECK(sizeof(EXCEPINFO) == 64);
CHECK(offsetof(EXCEPINFO, wCode) == 0);
CHECK(offsetof(EXCEPINFO, bstrSource) == 8);
CHECK(offsetof(EXCEPINFO, bstrDescription) == 16);
CHECK(offsetof(EXCEPINFO, bstrHelpFile) == 24);
CHECK(offsetof(EXCEPINFO, dwHelpContext) == 32);
CHECK(offsetof(EXCEPINFO, pvReserved) == 40);
CHECK(offsetof(EXCEPINFO, pfnDeferredFillIn) == 48);
CHECK(offsetof(EXCEPINFO, scode) == 56);

SLOT(IUnknownVtbl, QueryInterface, 0);
SLOT(IUnknownVtbl, AddRef, 1);
SLOT(IUnknownVtbl, Release, 2);
SLOT(IDispatchVtbl, GetTypeInfoCount, 3);
SLOT(IDispatchVtbl, GetTypeInfo, 4);
SLOT(IDispatchVtbl, GetIDsOfNames, 5);
SLOT(IDispatchVtbl, Invoke, 6);
/* Exactly the seven entries MACOM_DISPATCH_INIT fills, so an interface's own members begin at slot
   7. */
CHECK(sizeof(IDispatchVtbl) == 7 * sizeof(void*));
SLOT(IClassFactoryVtbl, CreateInstance, 3);
SLOT(IClassFactoryVtbl, LockServer, 4);
SLOT(IErrorInfoVtbl, GetGUID, 3);
SLOT(IErrorInfoVtbl, GetSource, 4);
SLOT(IErrorInfoVtbl, GetDescription, 5);
SLOT(IErrorInfoVtbl, GetHelpFile, 6);
SLOT(IErrorInfoVtbl, GetHelpContext, 7);

CHECK(VT_EMPTY == 0 && VT_NULL == 1 && VT_I2 == 2 && VT_I4 == 3 && VT_R8 == 5);
CHECK(VT_DATE == 7 && VT_BSTR == 8 && VT_DISPATCH == 9 && VT_ERROR == 10);
/* VT_BYREF is a flag bit added to a type: VT_BYREF | VT_I4 is 0x4003. */
CHECK(VT_BOOL == 11 && VT_VARIANT == 12 && VT_UNKNOWN == 13 && VT_BYREF == 0x4000);
CHECK(VARIANT_TRUE == -1 && VARIANT_FALSE == 0);
CHECK(DISPATCH_METHOD == 1 && DISPATCH_PROPERTYGET == 2 && DISPATCH_PROPERTYPUT == 4);
CHECK(DISPATCH_PROPERTYPUTREF == 8);
CHECK(DISPID_PROPERTYPUT == -3 && DISPID_UNKNOWN == -1 && DISPID_VALUE == 0);
/* CLSCTX_SERVER is a mask, 1 + 4 + 16, so it includes the in-process bit. */
CHECK(CLSCTX_INPROC_SERVER == 1 && CLSCTX_LOCAL_SERVER == 4 && CLSCTX_SERVER == 21);
CHECK(VARIANT_ALPHABOOL == 2);

CHECK(S_OK == 0 && S_FALSE == 1);
/* The cast makes the value negative, and that sign is what FAILED and SUCCEEDED test. */
CHECK(E_NOTIMPL == (HRESULT)0x80004001L && E_NOINTERFACE == (HRESULT)0x80004002L);
CHECK(E_POINTER == (HRESULT)0x80004003L && E_FAIL == (HRESULT)0x80004005L);
CHECK(E_UNEXPECTED == (HRESULT)0x8000FFFFL && E_OUTOFMEMORY == (HRESULT)0x8007000EL);
CHECK(E_INVALIDARG == (HRESULT)0x80070057L);
CHECK(CLASS_E_NOAGGREGATION == (HRESULT)0x80040110L);
CHECK(CLASS_E_CLASSNOTAVAILABLE == (HRESULT)0x80040111L);
CHECK(REGDB_E_CLASSNOTREG == (HRESULT)0x80040154L);
CHECK(CO_E_CLASSSTRING == (HRESULT)0x800401F3L && CO_E_DLLNOTFOUND == (HRESULT)0x800401F8L);
CHECK(DISP_E_UNKNOWNINTERFACE == (HRESULT)0x80020001L);
CHECK(DISP_E_MEMBERNOTFOUND == (HRESULT)0x80020003L);
CHECK(DISP_E_PARAMNOTFOUND == (HRESULT)0x80020004L);
CHECK(DISP_E_TYPEMISMATCH == (HRESULT)0x80020005L);
CHECK(DISP_E_UNKNOWNNAME == (HRESULT)0x80020006L);
CHECK(DISP_E_NONAMEDARGS == (HRESULT)0x80020007L);
CHECK(DISP_E_BADVARTYPE == (HRESULT)0x80020008L);
CHECK(DISP_E_EXCEPTION == (HRESULT)0x80020009L);
CHECK(DISP_E_OVERFLOW == (HRESULT)0x8002000AL);
CHECK(DISP_E_BADINDEX == (HRESULT)0x8002000BL);
CHECK(DISP_E_BADPARAMCOUNT == (HRESULT)0x8002000EL);
