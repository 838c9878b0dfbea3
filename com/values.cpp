// BSTR and VARIANT handling of the runtime.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com/internal.h"
#include "platform/datetime.h"

namespace {
// Strings are single heap blocks whose byte length sits just before the address handed out, and
// the allocation, freeing and length functions all rely on that layout. Variants own their string
// or object reference unless VT_BYREF is set, and the clear and copy functions keep to that rule.
// VariantChangeType builds on both: it reads through references to a borrowed view, converts by
// way of a double or text into a fresh variant, and replaces the destination only once that has
// succeeded.
constexpr size_t kPrefix = sizeof(uint32_t);

// Lays out a length prefix, the data and a two-byte terminator: "ab" takes 4 + 4 + 2 = 10 bytes,
// and the result points at offset 4. Null data gives a zero-filled string of the requested size.
// The terminator is not counted in the stored length.
BSTR AllocBytes(const void* data, size_t bytes) {
  // Keeps the length within the 32-bit prefix and the sum in the malloc call from wrapping.
  if (bytes > 0x7FFFFFF0u) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  if (data) std::memcpy(block + kPrefix, data, bytes);
  else std::memset(block + kPrefix, 0, bytes);
  std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kPrefix);
}
}  // namespace

extern "C" {

MACOM_API BSTR SysAllocStringLen(const OLECHAR* s, UINT n) {
  return AllocBytes(s, static_cast<size_t>(n) * sizeof(OLECHAR));
}

MACOM_API BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) n++;
  return SysAllocStringLen(s, static_cast<UINT>(n));
}

// The length is in bytes and may be odd, so a BSTR can carry raw data. VariantCopy uses this to
// duplicate a string exactly.
MACOM_API BSTR SysAllocStringByteLen(const char* s, UINT len) { return AllocBytes(s, len); }

MACOM_API void SysFreeString(BSTR b) {
  // Steps back over the prefix, because malloc returned that address. Only strings from the
  // allocators above may be passed.
  if (b) std::free(reinterpret_cast<unsigned char*>(b) - kPrefix);
}

MACOM_API UINT SysStringByteLen(BSTR b) {
  if (!b) return 0;
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(b) - kPrefix, kPrefix);
  return len;
}

// Rounds down for an odd byte length: 5 bytes count as 2 characters.
MACOM_API UINT SysStringLen(BSTR b) { return SysStringByteLen(b) / sizeof(OLECHAR); }

MACOM_API void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof(VARIANT));
}

MACOM_API HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A VT_BYREF variant only points at storage owned elsewhere, so nothing is released for it.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->lpVtbl->Release(v->punkVal);
        break;
      default:
        break;
    }
  }
  // Zeroing also sets the type to VT_EMPTY, so clearing the same variant twice does not release
  // its content twice.
  std::memset(v, 0, sizeof(VARIANT));
  return S_OK;
}

MACOM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // Starts as a bitwise copy, which is enough for plain values and for references. Owned strings
  // are then duplicated and objects get an extra reference.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                           SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
      src->punkVal->lpVtbl->AddRef(src->punkVal);
    }
  }
  // Cleared only after the copy is complete. A failed allocation therefore leaves dest as it was,
  // and an object held by both variants cannot reach a zero count in between.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

}  // extern "C"

namespace macom {

const VARIANT* FollowVariantRefs(const VARIANT* v) {
  // Two walkers, one a step at a time and one two steps: they meet only on
  // a cycle, which is refused.
  const VARIANT* slow = v;
  const VARIANT* fast = v;
  while (fast && fast->vt == (VT_BYREF | VT_VARIANT)) {
    fast = fast->pvarVal;
    if (!fast) return nullptr;
    // Returns the first variant that is not itself a reference to a variant. It may still be a
    // VT_BYREF of another type, which Deref reads in a further step. A null link gives nullptr.
    if (fast->vt != (VT_BYREF | VT_VARIANT)) return fast;
    fast = fast->pvarVal;
    slow = slow->pvarVal;
    if (fast == slow) return nullptr;
  }
  return fast;
}

}  // namespace macom

namespace {

// The value read through a VT_BYREF source (a non-owning view).
bool Deref(const VARIANT* src, VARIANT& out) {
  std::memset(&out, 0, sizeof out);
  src = macom::FollowVariantRefs(src);
  if (!src) return false;
  if (!(src->vt & VT_BYREF)) {
    // A shallow copy: out shares the source's string or object pointer without a reference of its
    // own, so it must never be passed to VariantClear.
    out = *src;
    return true;
  }
  VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return false;
  out.vt = base;
  switch (base) {
    case VT_I2: out.iVal = *src->piVal; return true;
    case VT_I4: out.lVal = *src->plVal; return true;
    case VT_R8: out.dblVal = *src->pdblVal; return true;
    case VT_BOOL: out.boolVal = *src->pboolVal; return true;
    case VT_DATE: out.date = *src->pdate; return true;
    case VT_ERROR: out.scode = *src->pscode; return true;
    case VT_BSTR: out.bstrVal = *src->pbstrVal; return true;
    case VT_DISPATCH: out.pdispVal = *src->ppdispVal; return true;
    case VT_VARIANT: return false;  // FollowVariantRefs went through every one
    default: return false;
  }
}

// The types VariantChangeType accepts on either side. VT_UNKNOWN is not among them, although
// VariantClear and VariantCopy handle it.
bool IsKnown(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_I2: case VT_I4: case VT_R8: case VT_BOOL: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR:
      return true;
    default:
      return false;
  }
}

std::u16string View(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

std::string Narrow(const std::u16string& s) {
  std::string out;
  // Characters outside ASCII become \x01, which the character check in TextToNumber rejects, so
  // they cannot pass for a digit or a blank.
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '\x01';
  return out;
}

BSTR FromAscii(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::string TrimBlanks(std::string s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

HRESULT TextToNumber(BSTR b, double& out, bool allowBoolWords) {
  std::string s = TrimBlanks(Narrow(View(b)));
  // The words count only when the target is a boolean: "True" converts to VT_BOOL, but to VT_I4 it
  // is a type mismatch.
  if (allowBoolWords) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") { out = -1; return S_OK; }
    if (lower == "false") { out = 0; return S_OK; }
  }
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  // Plain decimal forms only: sign, digits, one point, an exponent.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E'))
      return DISP_E_TYPEMISMATCH;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The character check lets through forms such as "1-2" or a lone "-". strtod stops early on
  // these, so end is not at the terminator. "1e999" parses fully but becomes infinite and counts
  // as overflow.
  if (!end || *end != '\0' || std::isnan(v)) return DISP_E_TYPEMISMATCH;
  if (std::isinf(v)) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

// Banker's rounding, as the automation conversions to integers round.
double RoundHalfEven(double v) { return std::nearbyint(v); }

HRESULT ToDouble(const VARIANT& v, double& out, bool boolWords) {
  switch (v.vt) {
    case VT_EMPTY: out = 0; return S_OK;
    case VT_I2: out = v.iVal; return S_OK;
    case VT_I4: out = v.lVal; return S_OK;
    case VT_R8: out = v.dblVal; return S_OK;
    // True is -1, matching VARIANT_TRUE, so a true boolean converts to the integer -1.
    case VT_BOOL: out = v.boolVal ? -1 : 0; return S_OK;
    case VT_DATE: out = v.date; return S_OK;
    case VT_BSTR: return TextToNumber(v.bstrVal, out, boolWords);
    default: return DISP_E_TYPEMISMATCH;
  }
}

std::string NumberText(double d) {
  // Whole numbers below 1e15 in size print without a point or exponent, so 3.0 gives "3". The rest
  // get up to 15 significant digits: 0.1 gives "0.1" and 1e15 gives "1E+15".
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return buf;
}

std::string DateText(double d) {
  int y, m, dd, h, mi, s, ms;
  platform::DecodeDate(d, y, m, dd);
  platform::DecodeTime(d, h, mi, s, ms);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%d/%d/%d", m, dd, y);
  // On the 12-hour clock, hours 0 and 12 both print as 12, and hour 13 prints as 1 PM.
  std::snprintf(time, sizeof time, "%d:%02d:%02d %s", h % 12 == 0 ? 12 : h % 12, mi, s,
                h < 12 ? "AM" : "PM");
  bool hasTime = d != std::trunc(d);
  // A value with day part 0 and a fraction is taken as a time alone, so 0.5 prints no date.
  // Exactly 0 has no fraction and prints as a date.
  if (std::trunc(d) == 0 && hasTime) return time;
  if (!hasTime) return date;
  return std::string(date) + " " + time;
}

}  // namespace

extern "C" {

MACOM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags,
                                    VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT in;
  // The view in borrows from src, so it is not cleared on any path. A null reference or a cycle is
  // reported as a bad type.
  if (!Deref(src, in)) return DISP_E_BADVARTYPE;
  if (!IsKnown(in.vt) || !IsKnown(vt)) return DISP_E_BADVARTYPE;
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  HRESULT hr = S_OK;
  if (in.vt == vt) {
    // The same type needs no conversion, but out must own its content, hence a real copy instead
    // of the borrowed view.
    hr = VariantCopy(&out, &in);
  } else {
    double d = 0;
    switch (vt) {
      case VT_EMPTY:
        break;
      case VT_I2:
      case VT_I4:
        hr = ToDouble(in, d, false);
        if (SUCCEEDED(hr)) {
          // Rounding comes before the range check: for VT_I2, 32767.4 becomes 32767 and fits,
          // while 32767.5 becomes 32768 and overflows.
          d = RoundHalfEven(d);
          if (vt == VT_I2) {
            if (d < -32768.0 || d > 32767.0) hr = DISP_E_OVERFLOW;
            else out.iVal = static_cast<int16_t>(d);
          } else {
            if (d < -2147483648.0 || d > 2147483647.0) hr = DISP_E_OVERFLOW;
            else out.lVal = static_cast<int32_t>(d);
          }
        }
        break;
      case VT_R8:
      case VT_DATE:
        hr = ToDouble(in, d, false);
        if (SUCCEEDED(hr)) {
          // Both bounds are exclusive: 2958465.5 passes and 2958466 overflows.
          if (vt == VT_DATE && (d <= -657435.0 || d >= 2958466.0)) hr = DISP_E_OVERFLOW;
          else if (vt == VT_DATE) out.date = d;
          else out.dblVal = d;
        }
        break;
      case VT_BOOL:
        hr = ToDouble(in, d, true);
        // No rounding here, so 0.5 is true.
        if (SUCCEEDED(hr)) out.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case VT_BSTR:
        switch (in.vt) {
          // Allocates a real zero-length string, because a null result is read as out of memory
          // below.
          case VT_EMPTY: out.bstrVal = SysAllocStringLen(nullptr, 0); break;
          case VT_I2: out.bstrVal = FromAscii(NumberText(in.iVal)); break;
          case VT_I4: out.bstrVal = FromAscii(NumberText(in.lVal)); break;
          case VT_R8: out.bstrVal = FromAscii(NumberText(in.dblVal)); break;
          case VT_DATE: out.bstrVal = FromAscii(DateText(in.date)); break;
          case VT_BOOL:
            out.bstrVal = FromAscii((flags & VARIANT_ALPHABOOL) ? (in.boolVal ? "True" : "False")
                                                                : (in.boolVal ? "-1" : "0"));
            break;
          default: hr = DISP_E_TYPEMISMATCH; break;
        }
        if (SUCCEEDED(hr) && !out.bstrVal) hr = E_OUTOFMEMORY;
        break;
      default:  // DISPATCH and ERROR come only from themselves
        hr = DISP_E_TYPEMISMATCH;
        break;
    }
  }
  if (FAILED(hr)) return hr;
  // Safe for dest equal to src, since out no longer depends on the source by now. The assignment
  // moves ownership to dest, so out is not cleared.
  VariantClear(dest);
  *dest = out;
  return S_OK;
}

}  // extern "C"
