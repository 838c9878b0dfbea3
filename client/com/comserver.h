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

using macom::FromBstr;  // Windows-1252, "" for null
using macom::ToBstr;
std::u16string Widen(const std::string& text);

}  // namespace client::com
