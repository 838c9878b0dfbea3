/* A script host in C for the tests of component objects: it links only
 * libmacom.so and reaches objects as a script does, by ProgID (over the
 * registry file of $MA_REGISTRY_FILE) and by member name through
 * GetIDsOfNames and Invoke. */
#ifndef TESTSUPPORT_SCRIPTHOST_H
#define TESTSUPPORT_SCRIPTHOST_H

#include "macom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CLSIDFromProgID + CoCreateInstance (in-process bits of CLSCTX_SERVER)
 * asking for IDispatch. */
HRESULT sh_create(const char* progId, IDispatch** out);

/* Looks `name` up (GetIDsOfNames) and invokes it with `argc` arguments given
 * in natural order (the host reverses them). flags 0 means
 * DISPATCH_METHOD | DISPATCH_PROPERTYGET, as scripts call; a property put
 * passes its value as the named argument DISPID_PROPERTYPUT. `result` and
 * `excep` may be null; when given they are initialised first. */
HRESULT sh_invoke(IDispatch* obj, const char* name, WORD flags, VARIANT* args, unsigned argc,
                  VARIANT* result, EXCEPINFO* excep);
HRESULT sh_put(IDispatch* obj, const char* name, VARIANT* value);

/* Argument values; texts are UTF-8. The VARIANTs own their texts. */
VARIANT sh_text(const char* utf8);
VARIANT sh_int(int32_t v);
VARIANT sh_bool(int v);
BSTR sh_bstr(const char* utf8);

/* A value as UTF-8 text (converted with VariantChangeType and
 * VARIANT_ALPHABOOL); malloc'd, the caller frees it. NULL when it does not
 * convert. */
char* sh_string(const VARIANT* v);
/* A BSTR (any length, zero characters kept as bytes 0) as UTF-8; malloc'd;
 * *len receives the byte count when len is not null. */
char* sh_bstr_utf8(BSTR b, size_t* len);
/* The description of an EXCEPINFO as UTF-8 (malloc'd) and its BSTRs freed. */
char* sh_exception_text(EXCEPINFO* e);

#ifdef __cplusplus
}
#endif

#endif
