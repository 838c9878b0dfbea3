/* macom.h: the component-object runtime of the mail administration
 * libraries (libmacom.so). C interface, usable from C and C++.
 *
 * Objects are C structs whose first member points at a table of functions
 * in the slot order clients expect (IUnknown 0-2, IDispatch 3-6, the
 * members of a dual interface from slot 7). Layouts and constants are those
 * of 64-bit Windows, so a client written against the usual interface
 * definitions finds every field and slot where it looks. Texts are UTF-16
 * (OLECHAR = char16_t); a BSTR is length-prefixed and zero-terminated.
 *
 * Only free-threaded in-process servers exist: a server is a shared
 * library registered under HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 in
 * the registry stand-in, exporting DllGetClassObject and DllCanUnloadNow.
 * Every library is loaded once per file (file identity), so one file has one
 * state; CoFreeUnusedLibraries unloads those that allow it.
 */
#ifndef MACOM_H
#define MACOM_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MACOM_BUILD)
#define MACOM_API __attribute__((visibility("default")))
#else
#define MACOM_API
#endif

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint32_t UINT;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;

/* ---- results ---- */
#define MACOM_HR(x) ((HRESULT)(uint32_t)(x))
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL MACOM_HR(0x80004001u)
#define E_NOINTERFACE MACOM_HR(0x80004002u)
#define E_POINTER MACOM_HR(0x80004003u)
#define E_ABORT MACOM_HR(0x80004004u)
#define E_FAIL MACOM_HR(0x80004005u)
#define E_UNEXPECTED MACOM_HR(0x8000FFFFu)
#define E_ACCESSDENIED MACOM_HR(0x80070005u)
#define E_OUTOFMEMORY MACOM_HR(0x8007000Eu)
#define E_INVALIDARG MACOM_HR(0x80070057u)
#define CLASS_E_NOAGGREGATION MACOM_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE MACOM_HR(0x80040111u)
#define REGDB_E_READREGDB MACOM_HR(0x80040150u)
#define REGDB_E_WRITEREGDB MACOM_HR(0x80040151u)
#define REGDB_E_CLASSNOTREG MACOM_HR(0x80040154u)
#define SELFREG_E_CLASS MACOM_HR(0x80040201u)
#define CO_E_CLASSSTRING MACOM_HR(0x800401F3u)
#define CO_E_DLLNOTFOUND MACOM_HR(0x800401F8u)
#define CO_E_ERRORINDLL MACOM_HR(0x800401F9u)
#define DISP_E_UNKNOWNINTERFACE MACOM_HR(0x80020001u)
#define DISP_E_MEMBERNOTFOUND MACOM_HR(0x80020003u)
#define DISP_E_PARAMNOTFOUND MACOM_HR(0x80020004u)
#define DISP_E_TYPEMISMATCH MACOM_HR(0x80020005u)
#define DISP_E_UNKNOWNNAME MACOM_HR(0x80020006u)
#define DISP_E_NONAMEDARGS MACOM_HR(0x80020007u)
#define DISP_E_BADVARTYPE MACOM_HR(0x80020008u)
#define DISP_E_EXCEPTION MACOM_HR(0x80020009u)
#define DISP_E_OVERFLOW MACOM_HR(0x8002000Au)
#define DISP_E_BADINDEX MACOM_HR(0x8002000Bu)
#define DISP_E_BADPARAMCOUNT MACOM_HR(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL MACOM_HR(0x8002000Fu)

/* ---- VARIANT ---- */
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_BYREF = 0x4000
};
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
/* VariantChangeType flags */
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02

struct IUnknown;
struct IDispatch;
struct IClassFactory;
struct IErrorInfo;

typedef struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    int64_t llVal;
    int32_t lVal;
    uint8_t bVal;
    int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    struct IUnknown* punkVal;
    struct IDispatch* pdispVal;
    int16_t* piVal;
    int32_t* plVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    struct IDispatch** ppdispVal;
    struct VARIANT* pvarVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal; /* sizes the union as on 64-bit Windows; records are not used */
  };
} VARIANT;
typedef VARIANT VARIANTARG;

typedef struct DISPPARAMS {
  VARIANTARG* rgvarg; /* arguments in reverse order */
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct EXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_SERVER)

/* ---- interfaces (function tables in slot order) ---- */
typedef struct IUnknownVtbl {
  HRESULT (*QueryInterface)(struct IUnknown* This, REFIID riid, void** ppv);
  ULONG (*AddRef)(struct IUnknown* This);
  ULONG (*Release)(struct IUnknown* This);
} IUnknownVtbl;
typedef struct IUnknown {
  const IUnknownVtbl* lpVtbl;
} IUnknown;

struct ITypeInfo; /* not provided: type information is data (MACOM_INTERFACE) */

typedef struct IDispatchVtbl {
  HRESULT (*QueryInterface)(struct IDispatch* This, REFIID riid, void** ppv);
  ULONG (*AddRef)(struct IDispatch* This);
  ULONG (*Release)(struct IDispatch* This);
  HRESULT (*GetTypeInfoCount)(struct IDispatch* This, UINT* pctinfo);
  HRESULT (*GetTypeInfo)(struct IDispatch* This, UINT iTInfo, LCID lcid, struct ITypeInfo** ppTInfo);
  HRESULT (*GetIDsOfNames)(struct IDispatch* This, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                           LCID lcid, DISPID* rgDispId);
  HRESULT (*Invoke)(struct IDispatch* This, DISPID dispIdMember, REFIID riid, LCID lcid,
                    WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                    EXCEPINFO* pExcepInfo, UINT* puArgErr);
} IDispatchVtbl;
typedef struct IDispatch {
  const IDispatchVtbl* lpVtbl;
} IDispatch;

/* The seven leading slots of a dual interface's function table, typed for
 * the interface Itf (IUnknown 0-2, IDispatch 3-6). */
#define MACOM_IDISPATCH_SLOTS(Itf)                                                              \
  HRESULT (*QueryInterface)(Itf * This, REFIID riid, void** ppv);                               \
  ULONG (*AddRef)(Itf * This);                                                                  \
  ULONG (*Release)(Itf * This);                                                                 \
  HRESULT (*GetTypeInfoCount)(Itf * This, UINT * pctinfo);                                      \
  HRESULT (*GetTypeInfo)(Itf * This, UINT iTInfo, LCID lcid, struct ITypeInfo * *ppTInfo);      \
  HRESULT (*GetIDsOfNames)(Itf * This, REFIID riid, LPOLESTR * rgszNames, UINT cNames,          \
                           LCID lcid, DISPID * rgDispId);                                       \
  HRESULT (*Invoke)(Itf * This, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,       \
                    DISPPARAMS * pDispParams, VARIANT * pVarResult, EXCEPINFO * pExcepInfo,     \
                    UINT * puArgErr);

typedef struct IClassFactoryVtbl {
  HRESULT (*QueryInterface)(struct IClassFactory* This, REFIID riid, void** ppv);
  ULONG (*AddRef)(struct IClassFactory* This);
  ULONG (*Release)(struct IClassFactory* This);
  HRESULT (*CreateInstance)(struct IClassFactory* This, IUnknown* pUnkOuter, REFIID riid,
                            void** ppvObject);
  HRESULT (*LockServer)(struct IClassFactory* This, int32_t fLock);
} IClassFactoryVtbl;
typedef struct IClassFactory {
  const IClassFactoryVtbl* lpVtbl;
} IClassFactory;

typedef struct IErrorInfoVtbl {
  HRESULT (*QueryInterface)(struct IErrorInfo* This, REFIID riid, void** ppv);
  ULONG (*AddRef)(struct IErrorInfo* This);
  ULONG (*Release)(struct IErrorInfo* This);
  HRESULT (*GetGUID)(struct IErrorInfo* This, GUID* pGUID);
  HRESULT (*GetSource)(struct IErrorInfo* This, BSTR* pBstrSource);
  HRESULT (*GetDescription)(struct IErrorInfo* This, BSTR* pBstrDescription);
  HRESULT (*GetHelpFile)(struct IErrorInfo* This, BSTR* pBstrHelpFile);
  HRESULT (*GetHelpContext)(struct IErrorInfo* This, DWORD* pdwHelpContext);
} IErrorInfoVtbl;
typedef struct IErrorInfo {
  const IErrorInfoVtbl* lpVtbl;
} IErrorInfo;

/* Well-known interface identifiers. */
MACOM_API extern const IID IID_IUnknown;       /* {00000000-0000-0000-C000-000000000046} */
MACOM_API extern const IID IID_IDispatch;      /* {00020400-0000-0000-C000-000000000046} */
MACOM_API extern const IID IID_IClassFactory;  /* {00000001-0000-0000-C000-000000000046} */
MACOM_API extern const IID IID_IErrorInfo;     /* {1CF2B120-547D-101B-8E65-08002B2BD119} */
MACOM_API extern const IID IID_NULL;           /* all zero */

static inline int IsEqualGUID(REFGUID a, REFGUID b) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i]) return 0;
  return 1;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

/* ---- BSTR: a 32-bit byte length before the characters, then a zero ---- */
MACOM_API BSTR SysAllocString(const OLECHAR* psz);
MACOM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
MACOM_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
MACOM_API void SysFreeString(BSTR bstr);
MACOM_API UINT SysStringLen(BSTR bstr);
MACOM_API UINT SysStringByteLen(BSTR bstr);

/* ---- VARIANT handling over EMPTY, I2, I4, R8, BOOL, DATE, BSTR,
 *      DISPATCH, ERROR and their VT_BYREF forms ---- */
MACOM_API void VariantInit(VARIANT* pvarg);
MACOM_API HRESULT VariantClear(VARIANT* pvarg);
MACOM_API HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
/* A VT_BYREF source is read through its pointer. Texts convert to numbers
 * in the "C" form ("-12", "1.5"; "True"/"False" to BOOL); numbers to texts
 * the same way; BOOL to text "-1"/"0", or "True"/"False" with
 * VARIANT_ALPHABOOL. Errors: DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW,
 * DISP_E_BADVARTYPE. pvargDest may equal pvarSrc. */
MACOM_API HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, uint16_t wFlags,
                                    VARTYPE vt);

/* ---- identifiers ---- */
/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 39 characters
 * with the zero; returns the characters written (39) or 0. */
MACOM_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
MACOM_API HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
/* HKEY_CLASSES_ROOT\<ProgID>\Clsid; CO_E_CLASSSTRING when absent. */
MACOM_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* pclsid);

/* ---- creation and the module cache ---- */
MACOM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved,
                                   REFIID riid, void** ppv);
MACOM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                   REFIID riid, void** ppv);
/* Unloads every cached library whose DllCanUnloadNow answers S_OK at once
 * (there is no delay): call it while no other thread may still be
 * returning from a Release of that library's objects. */
MACOM_API void CoFreeUnusedLibraries(void);

/* ---- error information (per thread) ---- */
MACOM_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
/* Hands the thread's error object to the caller (S_FALSE and null when
 * there is none) and clears it. */
MACOM_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
/* A new error object with the given interface, source and description. */
MACOM_API HRESULT MacomCreateErrorInfo(REFGUID guid, LPCOLESTR source, LPCOLESTR description,
                                       IErrorInfo** out);

/* ---- type information as data ----
 * Each interface of a server is described by a table of members. The
 * dispatcher (MacomGetIDsOfNames, MacomInvoke) runs from it: names match in
 * any case; arguments arrive reversed in DISPPARAMS; a property put carries
 * its value as the named argument DISPID_PROPERTYPUT; DISPATCH_METHOD |
 * DISPATCH_PROPERTYGET (what scripts send) finds methods and getters;
 * VT_BYREF arguments are read through and [in, out] ones written back;
 * arguments are coerced to the declared types; a member that fails comes
 * back as DISP_E_EXCEPTION with EXCEPINFO filled from the error object. */
#define MACOM_PARAM_IN 0x1
#define MACOM_PARAM_OUT 0x2

typedef struct MACOM_PARAM {
  VARTYPE vt;    /* VT_I4, VT_BSTR, VT_BOOL, VT_DATE, VT_R8, VT_I2, VT_VARIANT, VT_DISPATCH */
  uint16_t flags; /* MACOM_PARAM_IN, MACOM_PARAM_OUT */
} MACOM_PARAM;

/* Calls the member through its slot. args[i] holds parameter i (declaration
 * order) already coerced to its type; [in, out] parameters hold VT_BYREF |
 * vt pointing at the value to update. result receives the [out, retval]
 * value (VT_EMPTY when the member has none). */
typedef HRESULT (*MACOM_CALL)(void* self, VARIANT* args, VARIANT* result);

typedef struct MACOM_MEMBER {
  const char* name;
  DISPID dispid;
  WORD kind; /* DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT */
  WORD slot; /* vtable slot (byte offset on 32-bit Windows / 4) */
  UINT paramCount;
  const MACOM_PARAM* params;
  VARTYPE result; /* VT_EMPTY: no result */
  MACOM_CALL call;
} MACOM_MEMBER;

typedef struct MACOM_INTERFACE {
  const char* name;
  const IID* iid;
  UINT memberCount;
  const MACOM_MEMBER* members;
} MACOM_INTERFACE;

MACOM_API HRESULT MacomGetIDsOfNames(const MACOM_INTERFACE* itf, LPOLESTR* rgszNames,
                                     UINT cNames, DISPID* rgDispId);
MACOM_API HRESULT MacomInvoke(const MACOM_INTERFACE* itf, void* self, DISPID dispid, WORD wFlags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                              UINT* argErr);

/* ---- registration helper ----
 * Writes (or removes) the keys of an in-process class:
 *   HKEY_CLASSES_ROOT\CLSID\{clsid}\@ = description
 *   HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32\@ = serverPath
 *   HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32\ThreadingModel = threadingModel
 *   HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID\@ = progId
 *   HKEY_CLASSES_ROOT\<progId>\@ = description
 *   HKEY_CLASSES_ROOT\<progId>\Clsid\@ = {clsid}
 * All under one lock of the registry file. SELFREG_E_CLASS on failure. */
MACOM_API HRESULT MacomRegisterClass(REFCLSID clsid, const char* progId, const char* description,
                                     const char* serverPath, const char* threadingModel);
MACOM_API HRESULT MacomUnregisterClass(REFCLSID clsid, const char* progId);
/* HKEY_CLASSES_ROOT\<progId>\@ = "" and \Clsid\@ = {clsid} (an alias ProgID). */
MACOM_API HRESULT MacomRegisterProgID(const char* progId, REFCLSID clsid);
MACOM_API HRESULT MacomUnregisterProgID(const char* progId);
/* Registry value access for hosts and tests: the default value is named
 * "" (or null). Returns the length written (without the zero), -1 when
 * absent; the text is cut to size - 1. */
MACOM_API int MacomRegistryRead(const char* keyPath, const char* valueName, char* buffer,
                                int size);

#ifdef __cplusplus
}
#endif

#endif /* MACOM_H */
