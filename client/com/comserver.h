// The automation server of libQuorvelCOM.so: its class table, counts and
// the texts its members share.
#pragma once
#include <string>

#include "com/server.h"
#include "quorvelcom.h"

namespace client::com {

struct CoClass {
  const char* name;  // ProgID QuorvelCOM.<name>
  const CLSID* clsid;
  const char* help;
  macom::Creator create;
};
const CoClass* CoClasses(size_t& count);

struct ComState {
  macom::ServerCounts counts;
};
ComState& Com();

std::string FromBstr(BSTR b);  // Windows-1252, "" for null
BSTR ToBstr(const std::string& text);
std::u16string Widen(const std::string& text);

}  // namespace client::com
