// Property-name table: the names, numbers and value types of the API
// constants file (store/apiconstants.h), read once per library state, and
// the turning of a COM Command (a property name or number) into the number
// and value type that the property getters and setters need.
//
// Lines of the file are "name = value; // type". A line is an entry when it
// holds both "=" and "//"; it is lower-cased whole; the type is 2 (text)
// when the line holds " string", else 1 (date) when it holds " date", else
// 0 (integer); the name is the text before the first "=", trimmed, at most
// 127 characters; the value is the text up to the next "=" or the end,
// trimmed, cut at its first ";" and trimmed again, read as hexadecimal
// (HexToInt) when it holds "$", else with StrToNum.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// Value types of properties.
enum : uint8_t { kPropInteger = 0, kPropDate = 1, kPropText = 2 };

constexpr size_t kPropNameMax = 127;
constexpr size_t kPropCommandMax = 255;

struct PropEntry {
  std::string name;  // lower-cased and trimmed
  int32_t value = 0;
  uint8_t type = kPropInteger;
};

// The families of the shipped file, told apart by the prefix of their
// names. Any is the whole table.
enum class PropFamily : uint8_t { Any, Config, Account, Domain, RemoteAccount, Schedule, Statistics };
// "cfg_", "u_", "dom_", "rem_", "sched_", "stat_" (service counters); "" for
// Any.
std::string_view PropFamilyPrefix(PropFamily family);

// Raised for a non-empty Command that no entry names or numbers; the
// message is "Property <command> not found", followed by ": <why>" when no
// constants file could be read (why: "the constants file <path> is
// missing" or "... could not be read").
class PropertyNotFound : public std::runtime_error {
 public:
  explicit PropertyNotFound(const std::string& command, const std::string& why = "");
};

// The entries of a constants file's text, in file order. Lines end with
// CR LF, LF or CR.
std::vector<PropEntry> ParseApiConstants(std::string_view text);

// The constants file for an installation folder (ending with "\"): the first
// of <install>api\pascal\propnames.pas, <install>propnames.pas and
// <install>..\api\propnames.pas that exists; "" when none does.
std::string FindApiConstantsFile(const std::string& installFolder);

// The rule that finds the constants file for an installation folder ("" for
// none). FindApiConstantsFile unless a library sets its own when it wires
// its state (before the first load).
using ApiConstantsFileRule = std::string (*)(const std::string& installFolder);
void SetApiConstantsFileRule(ApiConstantsFileRule rule);

// Fills the table once per library state from the file of the installation
// folder (store::InstallFolder()) that the file rule finds; once a file was read, later calls do
// nothing and a later change of the file is not seen. No file, or one that
// cannot be read: the table stays empty and is not marked loaded, so the
// next call looks for the file again. Safe when several threads make the
// first call together.
void LoadApiConstants();

// The loaded table (loading it first), in file order.
const std::vector<PropEntry>& ApiConstants();

// Whether a constants file was read (loading it first).
bool ApiConstantsLoaded();

// Index in ApiConstants() of the entry that Command names or numbers: the
// command (at most 255 characters) is a number when it begins with a digit
// "0" to "9" (StrToNum: "12abc" is 12) and then matches the first entry of
// that value; else it is a name, lower-cased but not trimmed, that must
// equal an entry's name. -1 for an empty command. Throws PropertyNotFound
// when nothing matches (naming the file when none could be read). With a
// family other than Any, only the entries of that family are considered,
// for numbers and names alike, so an object reaching one record's
// properties never takes the type of another family's property of the
// same number.
int32_t FindVariableIndex(std::string_view command, PropFamily family = PropFamily::Any);

// The COM VARIANT type of a setter's Value, as far as the type choice goes.
enum class ValueKind : uint8_t { Date, Text, Other };

struct ResolvedVariable {
  int32_t number = 0;
  uint8_t type = kPropInteger;
};

// Setting number and value type for a COM call. `command` is the Command
// converted to text; `commandEmptyVariant` is true when the Command VARIANT
// was empty (VT_EMPTY), which converts to the number 0. `value` is the
// setter's Value type, nullopt for getters.
//  - An entry found: its number and type.
//  - An empty command of an empty VARIANT: number 0, and the type from the
//    Value (date 1, text 2, other 0), 2 without a Value.
//  - An empty command of any other VARIANT (an empty text) does not convert
//    to a number: number 0, type 0.
// Throws PropertyNotFound as FindVariableIndex does.
ResolvedVariable ResolveVariable(std::string_view command, bool commandEmptyVariant,
                                 std::optional<ValueKind> value,
                                 PropFamily family = PropFamily::Any);

// ResolveVariable as the current build's objects call it. Where no
// constants file could be read, a Command that begins with a digit is
// looked up in the table as it ships (store::ApiConstantsText()), so a
// setting given by number needs no file; a name still does, and its
// PropertyNotFound names the file that is missing.
ResolvedVariable ResolveVariableOrShippedNumber(std::string_view command, bool commandEmptyVariant,
                                                std::optional<ValueKind> value,
                                                PropFamily family = PropFamily::Any);

}  // namespace api
