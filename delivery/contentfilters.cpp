/*
 * Turns a filter document into a vector of filter items, keeping the document's order.
 * LoadContentFilters parses the file and walks the children of CONTENTFILTER; for each it reads
 * the plain values, then the conditions through ReadCondition and the actions through ReadActions.
 * Most actions are table-driven: rows pair an element name with a pointer to the member that
 * receives its value, so a plain new action needs a member and a row. Nothing is rejected for a
 * bad value, as missing or invalid elements become empty text or zero. The tables are constant,
 * and the caller's vector is the only state changed.
 */
#include "delivery/contentfilters.h"

#include "core/strings.h"
#include "core/xml.h"

namespace delivery {
namespace {

using Obj = core::TXMLObject;

// The object may be null: ReadActions passes the result of a failed FindChild, and the lookup must
// then give "". The limit counts bytes.
std::string Text(const Obj* o, std::string_view name, size_t max = std::string::npos) {
  std::string s = Obj::GetChildText(o, name);
  if (s.size() > max) s.resize(max);
  return s;
}
uint8_t Flag(const Obj* o, std::string_view name) {
  return core::IsTrueString(Obj::GetChildText(o, name)) ? 1 : 0;
}
int32_t Number(const Obj* o, std::string_view name) {
  return core::StrToNum(Obj::GetChildText(o, name));
}
// Keeps the low eight bits, so 256 reads as 0 and -1 as 255.
uint8_t Byte(const Obj* o, std::string_view name) { return static_cast<uint8_t>(Number(o, name)); }

// The members read the same way, as tables.
struct FlagField {
  const char* element;
  uint8_t TContentFilterActions::*member;
};
// STOP is not in this table because its value is stored inverted; ReadActions handles it.
constexpr FlagField kActionFlags[] = {
    {"ACCEPT", &TContentFilterActions::Accept},
    {"DELETE", &TContentFilterActions::Delete},
    {"REJECT", &TContentFilterActions::Reject},
    {"MARKGENUINE", &TContentFilterActions::MarkGenuine},
    {"MARKSPAM", &TContentFilterActions::MarkSpam},
    {"EXECUTE", &TContentFilterActions::Execute},
    {"TARPITSENDER", &TContentFilterActions::TarpitSender},
    {"FIXRFC822", &TContentFilterActions::FixRFC822},
    {"SMTPRESPONSE", &TContentFilterActions::SMTPResponse},
    {"STRIPALL", &TContentFilterActions::StripAll},
};
struct TextField {
  const char* element;
  std::string TContentFilterActions::*member;
};
constexpr TextField kActionTexts[] = {
    {"EXECUTEFILTER", &TContentFilterActions::ExecuteFilter},
    {"FORWARD", &TContentFilterActions::Forward},
    {"SMTPMESSAGE", &TContentFilterActions::SMTPMessage},
};

// An element whose presence is kept, with its children.
struct ChildText {
  const char* element;
  std::string TContentFilterActions::*member;
};
struct ChildFlag {
  const char* element;
  uint8_t TContentFilterActions::*member;
  bool number;  // read with StrToNum (low byte) instead of as a flag
};
// An action that is switched on by its element being there, even an empty one, instead of by a
// "true" value. The texts and flags are children of that element, not of the filter.
struct GroupField {
  const char* element;
  uint8_t TContentFilterActions::*present;
  std::vector<ChildText> texts;
  std::vector<ChildFlag> flags;
};
// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
// HEADER has no child rows because its text can come from either of two elements, which a row
// cannot express.
const std::vector<GroupField>& Groups() {
  using A = TContentFilterActions;
  static const std::vector<GroupField> groups = {
      {"RESPOND",
       &A::Respond,
       {{"FROM", &A::RespondFrom}, {"SUBJECT", &A::RespondSubject}, {"MSG", &A::RespondMsg}},
       {{"TYPE", &A::RespondType, false}, {"RESPONDSENDTYPE", &A::RespondSendType, true}}},
      {"SENDMESSAGE",
       &A::SendMessage,
       {{"FROM", &A::SendFrom},
        {"TO", &A::SendTo},
        {"SUBJECT", &A::SendSubject},
        {"MSG", &A::SendMsg}},
       {{"TYPE", &A::SendType, false}, {"SENDTYPE", &A::SendSendType, true}}},
      {"HEADER", &A::Header, {}, {}},
      {"HEADERFOOTER",
       &A::HeaderFooter,
       {{"HEADERFILE", &A::HeaderFile}, {"FOOTERFILE", &A::FooterFile}},
       {}},
      {"COPYMESSAGE", &A::CopyMessage, {{"COPYMESSAGETO", &A::CopyMessageTo}}, {}},
      {"APPEND",
       &A::Append,
       {{"APPENDTEXT", &A::AppendText}, {"APPENDFILE", &A::AppendFile}},
       {{"APPENDREWRITE", &A::AppendRewrite, false}}},
      {"EXTRACT",
       &A::Extract,
       {{"EXTRACTTO", &A::ExtractTo}},
       {{"EXTRACTPACKAGE", &A::ExtractPackage, true}}},
  };
  return groups;
}

TContentFilterCondition ReadCondition(const Obj& c) {
  TContentFilterCondition r;
  r.And = Flag(&c, "AND");
  r.LogicalNot = Flag(&c, "LOGICALNOT");
  // Bracket counts keep 16 bits: 65537 would read as 1.
  r.BracketsLeft = static_cast<uint16_t>(Number(&c, "BRACKETSLEFT"));
  r.BracketsRight = static_cast<uint16_t>(Number(&c, "BRACKETSRIGHT"));
  r.Expression = Byte(&c, "EXPRESSION");
  r.HeaderType = Byte(&c, "HEADERTYPE");
  r.ContainType = Byte(&c, "CONTAINTYPE");
  r.Contain = Text(&c, "CONTAIN", kConditionTextMax);
  r.Case = Byte(&c, "CASE");
  r.MessageSizeSmaller = Flag(&c, "MESSAGESIZESMALLER");
  r.MessageSize = Number(&c, "MESSAGESIZE");
  r.DummyString = Text(&c, "DUMMYSTRING", kConditionTextMax);
  return r;
}

TContentFilterActions ReadActions(const Obj& f) {
  TContentFilterActions a;
  for (const FlagField& x : kActionFlags) a.*x.member = Flag(&f, x.element);
  for (const TextField& x : kActionTexts) a.*x.member = Text(&f, x.element);
  // A filter without STOP gets Continue 1, although the member's own default is 0.
  a.Continue = Flag(&f, "STOP") ? 0 : 1;
  a.ExternalFilterType = Byte(&f, "EXTERNALFILTERTYPE");
  for (const GroupField& g : Groups()) {
    // When the element is missing, the loops below still run with a null object and set the
    // group's members to "" and 0.
    const Obj* e = f.FindChild(g.element);
    a.*g.present = e ? 1 : 0;
    for (const ChildText& t : g.texts) a.*t.member = Text(e, t.element);
    for (const ChildFlag& t : g.flags)
      a.*t.member = t.number ? Byte(e, t.element) : Flag(e, t.element);
  }
  const Obj* header = f.FindChild("HEADER");
  a.HeaderValue = Text(header, "VAL");
  // An empty VAL counts the same as a missing one, so VALUE is used in both cases.
  if (a.HeaderValue.empty()) a.HeaderValue = Text(header, "VALUE");
  return a;
}

}  // namespace

// The vector is emptied before the file is opened, so a failed load leaves no filters behind
// rather than the former ones. A caller that wants to keep the old set on failure must load into a
// second vector.
bool LoadContentFilters(std::string_view fileName, TContentFilters& filters) {
  filters.clear();
  Obj doc;
  doc.LoadFromFile(fileName);  // a document past the nesting limit keeps what it parsed
  const Obj* top = doc.FindChild("CONTENTFILTER");
  if (!top) return false;
  // The names of these children are not checked: whatever element stands here becomes a filter,
  // even one with no known content.
  for (const auto& f : top->Children) {
    TContentFilterItem item;
    item.Active = Flag(f.get(), "ACTIVE");
    item.Title = Text(f.get(), "TITLE", kFilterTitleMax);
    item.ReadOnly = Flag(f.get(), "READONLY");
    item.ID = Number(f.get(), "ID");
    // Conditions keep their file order, which the AND/OR joins and brackets depend on. The name
    // must match exactly, including case.
    for (const auto& c : f->Children)
      if (c->Name == "CONDITION") item.Conditions.push_back(ReadCondition(*c));
    item.Actions = ReadActions(*f);
    filters.push_back(std::move(item));
  }
  return !filters.empty();
}

void FreeContentFilters(TContentFilters& filters) { filters.clear(); }

}  // namespace delivery
