/*
 * Lets C tests drive component objects by name, as a script would. sh_create turns a ProgID into
 * an IDispatch, sh_invoke finds a member and calls it, and the small helpers build argument
 * VARIANTs from C values and turn results back into text. Texts are UTF-8 outside and UTF-16 BSTRs
 * inside. Strings returned as char* are the caller's to free, and VARIANTs made by sh_text need
 * VariantClear.
 */
#include "testsupport/scripthost.h"

#include <stdlib.h>
#include <string.h>

/* Returns the number of UTF-16 units, without a terminator. With `out` null it just counts, so
   sh_bstr runs it once for the size and again to fill. */
static size_t utf8_to_utf16(const char* s, OLECHAR* out) {
  size_t n = 0;
  const unsigned char* p = (const unsigned char*)s;
  while (*p) {
    uint32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if ((*p & 0xE0) == 0xC0 && p[1]) {
      /* Testing that the following bytes are not zero keeps the reader from running past the
         terminator. Bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. */
      cp = ((uint32_t)(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
      cp = ((uint32_t)(p[0] & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else if ((*p & 0xF8) == 0xF0 && p[1] && p[2] && p[3]) {
      cp = ((uint32_t)(p[0] & 0x07) << 18) | ((uint32_t)(p[1] & 0x3F) << 12) |
           ((uint32_t)(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    } else {
      /* A byte that starts no complete sequence becomes the replacement character, and reading
         goes on at the next byte. */
      cp = 0xFFFD;
      p++;
    }
    if (cp >= 0x10000) {
      /* Above 0xFFFF a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into D83D and
         DE00. */
      cp -= 0x10000;
      if (out) {
        out[n] = (OLECHAR)(0xD800 + (cp >> 10));
        out[n + 1] = (OLECHAR)(0xDC00 + (cp & 0x3FF));
      }
      n += 2;
    } else {
      if (out) out[n] = (OLECHAR)cp;
      n++;
    }
  }
  return n;
}

BSTR sh_bstr(const char* utf8) {
  if (!utf8) utf8 = "";
  size_t n = utf8_to_utf16(utf8, NULL);
  BSTR b = SysAllocStringLen(NULL, (UINT)n);
  if (b) utf8_to_utf16(utf8, b);
  return b;
}

char* sh_bstr_utf8(BSTR b, size_t* len) {
  UINT n = SysStringLen(b);
  /* Four bytes per unit is enough: a single unit takes at most three, and a pair takes four for
     its two units. */
  char* out = (char*)malloc((size_t)n * 4 + 1);
  size_t k = 0;
  if (!out) return NULL;
  for (UINT i = 0; i < n; i++) {
    uint32_t cp = b[i];
    /* A surrogate without its partner is not joined and comes out below as three bytes. */
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && b[i + 1] >= 0xDC00 && b[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (b[i + 1] - 0xDC00);
      i++;
    }
    if (cp < 0x80) {
      out[k++] = (char)cp;
    } else if (cp < 0x800) {
      out[k++] = (char)(0xC0 | (cp >> 6));
      out[k++] = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[k++] = (char)(0xE0 | (cp >> 12));
      out[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[k++] = (char)(0x80 | (cp & 0x3F));
    } else {
      out[k++] = (char)(0xF0 | (cp >> 18));
      out[k++] = (char)(0x80 | ((cp >> 12) & 0x3F));
      out[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[k++] = (char)(0x80 | (cp & 0x3F));
    }
  }
  out[k] = 0;
  if (len) *len = k;
  return out;
}

HRESULT sh_create(const char* progId, IDispatch** out) {
  CLSID clsid;
  BSTR name = sh_bstr(progId);
  HRESULT hr = CLSIDFromProgID(name, &clsid);
  SysFreeString(name);
  *out = NULL;
  if (FAILED(hr)) return hr;
  return CoCreateInstance(&clsid, NULL, CLSCTX_SERVER, &IID_IDispatch, (void**)out);
}

HRESULT sh_invoke(IDispatch* obj, const char* name, WORD flags, VARIANT* args, unsigned argc,
                  VARIANT* result, EXCEPINFO* excep) {
  DISPID id = DISPID_UNKNOWN;
  DISPID putId = DISPID_PROPERTYPUT;
  BSTR wname = sh_bstr(name);
  HRESULT hr = obj->lpVtbl->GetIDsOfNames(obj, &IID_NULL, &wname, 1, 0, &id);
  SysFreeString(wname);
  /* Initialised before the first return, so the caller may clear the result even when the name is
     not found. */
  if (result) VariantInit(result);
  if (excep) memset(excep, 0, sizeof *excep);
  if (FAILED(hr)) return hr;
  VARIANT* reversed = NULL;
  if (argc) {
    reversed = (VARIANT*)malloc(sizeof(VARIANT) * argc);
    if (!reversed) return E_OUTOFMEMORY;
    /* Invoke expects the last argument first: (a, b, c) is passed as c, b, a. The copies are
       shallow, and the caller still owns the contents. */
    for (unsigned i = 0; i < argc; i++) reversed[argc - 1 - i] = args[i];
  }
  DISPPARAMS params;
  params.rgvarg = reversed;
  params.cArgs = argc;
  params.rgdispidNamedArgs = NULL;
  params.cNamedArgs = 0;
  if (flags == 0) flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  /* A put must name its value argument; after the reversal that is element 0, the caller's last
     argument. */
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  UINT argErr = 0;
  hr = obj->lpVtbl->Invoke(obj, id, &IID_NULL, 0, flags, &params, result, excep, &argErr);
  /* [in, out] arguments were written through their references; copy the
   * VARIANTs back so a by-value change of the array is seen too. */
  for (unsigned i = 0; i < argc; i++) args[i] = reversed[argc - 1 - i];
  free(reversed);
  return hr;
}

HRESULT sh_put(IDispatch* obj, const char* name, VARIANT* value) {
  return sh_invoke(obj, name, DISPATCH_PROPERTYPUT, value, 1, NULL, NULL);
}

VARIANT sh_text(const char* utf8) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = sh_bstr(utf8);
  return v;
}

VARIANT sh_int(int32_t x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

VARIANT sh_bool(int x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  /* VARIANT_TRUE is -1, so a C truth value of 1 cannot be stored as it is. */
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

char* sh_string(const VARIANT* v) {
  VARIANT t;
  VariantInit(&t);
  /* Converts into a temporary, which leaves the caller's value unchanged. */
  if (FAILED(VariantChangeType(&t, v, VARIANT_ALPHABOOL, VT_BSTR))) return NULL;
  char* s = sh_bstr_utf8(t.bstrVal, NULL);
  VariantClear(&t);
  return s;
}

char* sh_exception_text(EXCEPINFO* e) {
  char* s = sh_bstr_utf8(e->bstrDescription, NULL);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrHelpFile);
  /* Cleared so that a second call does not free the same strings again. */
  e->bstrDescription = e->bstrSource = e->bstrHelpFile = NULL;
  return s;
}
