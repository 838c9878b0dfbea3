// Mailer: composes one message from properties and address lists and sends
// it in one SMTP session (client/mailer.h, client/smtpclient.h).
#include <mutex>

#include "client/com/comserver.h"
#include "client/mailer.h"

namespace client::com {

namespace {

// Puts the Mailer behind an automation interface: plain functions fill a vtable for early-bound
// callers, and a member table gives the same functions names and ids for callers that go by name.
// Each call passes through Run, which finds the MailerObject behind the interface pointer, takes
// its lock and hands its Mailer to a small lambda; members that return text go through GetText,
// which builds on Run. The Mailer is a member of the object, so what one call sets is there for
// the next, and SendMail works on what the earlier calls put together.
class MailerObject : public macom::Object {
 public:
  MailerObject();
  Mailer mailer;
};

// The member frame: the body runs under the object's lock; a refused value
// is E_INVALIDARG, any other escaping exception a failed result, each with
// its message as error description.
template <class F>
HRESULT Run(IMailer* This, F&& body) {
  // Tested here because the cast below needs a real object, and it runs outside SafeCall.
  if (!This) return E_POINTER;
  MailerObject& self = static_cast<MailerObject&>(*macom::Object::From(This));
  return macom::SafeCall(
      IID_IMailer, u"QuorvelCOM.Mailer",
      [&]() -> HRESULT {
        // Held until the body returns, so a long SendMail makes other threads' calls on the same
        // object wait. The mutex is recursive, so a thread already inside a member can enter
        // another without blocking itself. Taking it inside the lambda also leaves a failure to
        // lock to SafeCall.
        std::lock_guard<std::recursive_mutex> l(self.Mutex());
        try {
          body(self.mailer);
        } catch (const MailerInputError& e) {
          // Rethrown as a ComError so that SafeCall sees the result code together with the
          // message; other exceptions pass this handler untouched.
          throw macom::ComError(E_INVALIDARG, e.what());
        }
        return S_OK;
      },
      &Widen);
}

// Shared path of the text getters. The out pointer is cleared before Run, so after any failure the
// caller finds null and not a stale pointer; on success the caller owns the new string and must
// free it.
template <class F>
HRESULT GetText(IMailer* This, BSTR* out, F&& read) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Run(This, [&](Mailer& m) { *out = ToBstr(read(m)); });
}

// Header fields: no line break may start a new header line.
constexpr bool kNoFolds = false;
// Passed for the subject alone; the other checked fields pass kNoFolds.
constexpr bool kFolds = true;

// Defines a getter and setter pair for a field that is stored just as converted. The generated
// names must match those listed in kVtbl and pasted by MAILER_PROP.
#define MAILER_TEXT(Prop, field)                                                            \
  HRESULT get_##Prop(IMailer* This, BSTR* v) {                                              \
    return GetText(This, v, [](Mailer& m) { return m.field; });                             \
  }                                                                                         \
  HRESULT put_##Prop(IMailer* This, BSTR v) {                                               \
    return Run(This, [&](Mailer& m) { m.field = FromBstr(v); });                            \
  }
// Like MAILER_TEXT, but the setter checks the text first. The check runs before the assignment, so
// a value it refuses by throwing leaves the field with its former content.
#define MAILER_HEADER(Prop, field, folds, what)                                             \
  HRESULT get_##Prop(IMailer* This, BSTR* v) {                                              \
    return GetText(This, v, [](Mailer& m) { return m.field; });                             \
  }                                                                                         \
  HRESULT put_##Prop(IMailer* This, BSTR v) {                                               \
    return Run(This, [&](Mailer& m) { m.field = CheckedHeaderText(FromBstr(v), folds, what); }); \
  }

// This line, for example, defines get_RemoteHost and put_RemoteHost over Mailer::remoteHost.
MAILER_TEXT(RemoteHost, remoteHost)
MAILER_HEADER(FromAddress, fromAddress, kNoFolds, "The sender address")
MAILER_HEADER(FromName, fromName, kNoFolds, "The sender name")
MAILER_HEADER(Subject, subject, kFolds, "The subject")
MAILER_HEADER(Recipients, recipients, kNoFolds, "The recipient list")
MAILER_HEADER(MailFrom, mailFrom, kNoFolds, "The envelope sender")
MAILER_HEADER(ContentTransferEncoding, transferEncoding, kNoFolds, "The transfer encoding")
MAILER_HEADER(Charset, charset, kNoFolds, "The charset")
MAILER_HEADER(Helo, helo, kNoFolds, "The HELO name")
MAILER_TEXT(UserName, userName)
MAILER_TEXT(Password, password)

HRESULT get_BodyText(IMailer* This, BSTR* v) {
  return GetText(This, v, [](Mailer& m) { return m.body(); });
}
// Written by hand because the body is reached through body() and SetBody, not through a field the
// macros could name.
HRESULT put_BodyText(IMailer* This, BSTR v) {
  return Run(This, [&](Mailer& m) { m.SetBody(FromBstr(v)); });
}

HRESULT get_IsHTML(IMailer* This, VARIANT_BOOL* v) {
  if (!v) return E_POINTER;
  *v = VARIANT_FALSE;
  return Run(This, [&](Mailer& m) { *v = m.isHtml ? VARIANT_TRUE : VARIANT_FALSE; });
}
HRESULT put_IsHTML(IMailer* This, VARIANT_BOOL v) {
  // Any nonzero value counts as true: a caller that passes 1 reads back VARIANT_TRUE, which is -1.
  return Run(This, [&](Mailer& m) { m.isHtml = v != 0; });
}

// Result and Response have getters only; callers cannot set them.
HRESULT get_Result(IMailer* This, int32_t* v) {
  if (!v) return E_POINTER;
  *v = 0;
  return Run(This, [&](Mailer& m) { *v = m.result; });
}
HRESULT get_Response(IMailer* This, BSTR* v) {
  return GetText(This, v, [](Mailer& m) { return m.response; });
}

HRESULT Reset(IMailer* This) {
  return Run(This, [](Mailer& m) { m.Reset(); });
}
HRESULT ResetRecipients(IMailer* This) {
  return Run(This, [](Mailer& m) { m.ResetRecipients(); });
}

// Common path of the address members, which differ only in the kind they pass.
HRESULT AddKind(IMailer* This, BSTR email, BSTR name, AddressKind kind) {
  return Run(This, [&](Mailer& m) { m.AddAddress(FromBstr(email), FromBstr(name), kind); });
}
HRESULT AddRecipient(IMailer* This, BSTR email, BSTR name) { return AddKind(This, email, name, AddressKind::To); }
HRESULT AddCc(IMailer* This, BSTR email, BSTR name) { return AddKind(This, email, name, AddressKind::Cc); }
HRESULT AddBcc(IMailer* This, BSTR email, BSTR name) { return AddKind(This, email, name, AddressKind::Bcc); }
// Does the same as AddRecipient; both names have their own vtable slot and id, so both must stay.
HRESULT AddAddress(IMailer* This, BSTR email, BSTR name) { return AddKind(This, email, name, AddressKind::To); }
HRESULT AddReplyTo(IMailer* This, BSTR email, BSTR name) {
  return AddKind(This, email, name, AddressKind::ReplyTo);
}

HRESULT SendMail(IMailer* This, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  // A negative number from the Mailer becomes VARIANT_FALSE, zero or more VARIANT_TRUE. A send
  // that ends in -1 therefore still returns S_OK, and callers must look at the result as well as
  // the HRESULT.
  return Run(This, [&](Mailer& m) { *result = m.SendMail() >= 0 ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT AddCustomHeader(IMailer* This, BSTR header) {
  return Run(This, [&](Mailer& m) { m.AddCustomHeader(FromBstr(header)); });
}
HRESULT AddAttachment(IMailer* This, BSTR file) {
  return Run(This, [&](Mailer& m) { m.AddAttachment(FromBstr(file)); });
}
// Uses the same Mailer method as AddAttachment, with cid as a second argument.
HRESULT AddEmbeddedImage(IMailer* This, BSTR file, BSTR cid) {
  return Run(This, [&](Mailer& m) { m.AddAttachment(FromBstr(file), FromBstr(cid)); });
}
HRESULT EncodeHeader(IMailer* This, BSTR header, BSTR* result) {
  // The client:: prefix is needed: without it the name would find this function itself. The
  // object's charset is used, so Charset has to be set before the call to have an effect.
  return GetText(This, result, [&](Mailer& m) { return client::EncodeHeader(FromBstr(header), m.charset); });
}
HRESULT AppendBodyFromFile(IMailer* This, BSTR file) {
  return Run(This, [&](Mailer& m) { m.AppendBodyFromFile(FromBstr(file)); });
}

// The order is the binary contract and must follow the declaration of IMailerVtbl. Many neighbours
// share one signature, so two swapped entries would still compile and callers would silently reach
// the wrong member.
const IMailerVtbl kVtbl = {MACOM_DISPATCH_INIT(IMailer),
                           get_RemoteHost, put_RemoteHost,
                           get_FromAddress, put_FromAddress,
                           get_FromName, put_FromName,
                           get_BodyText, put_BodyText,
                           get_Subject, put_Subject,
                           get_Recipients, put_Recipients,
                           get_MailFrom, put_MailFrom,
                           get_ContentTransferEncoding, put_ContentTransferEncoding,
                           get_Charset, put_Charset,
                           get_IsHTML, put_IsHTML,
                           get_Result,
                           get_Response,
                           Reset,
                           get_Helo, put_Helo,
                           AddRecipient,
                           AddCc,
                           AddBcc,
                           SendMail,
                           AddCustomHeader,
                           AddAddress,
                           AddReplyTo,
                           AddAttachment,
                           EncodeHeader,
                           AddEmbeddedImage,
                           AppendBodyFromFile,
                           ResetRecipients,
                           get_UserName, put_UserName,
                           get_Password, put_Password};
// 7 slots come from IUnknown (3) and IDispatch (4). The other 41 are 13 property pairs, 2 lone
// getters and 13 methods: 26 + 2 + 13.
static_assert(sizeof(IMailerVtbl) == (7 + 41) * sizeof(void*));

using V = IMailerVtbl;
// Getter and setter share one name and one id, as automation expects: RemoteHost is 201 for both
// reading and writing.
#define MAILER_PROP(Prop, id) MACOM_GET(V, get_##Prop, #Prop, id), MACOM_PUT(V, put_##Prop, #Prop, id)
// Ids are part of the interface, since callers may store them, so a new member needs a new id. The
// _RET form marks the methods whose last parameter is the value handed back to a script.
const MACOM_MEMBER kMembers[] = {
    MAILER_PROP(RemoteHost, 201),
    MAILER_PROP(FromAddress, 202),
    MAILER_PROP(FromName, 203),
    MAILER_PROP(BodyText, 204),
    MAILER_PROP(Subject, 205),
    MAILER_PROP(Recipients, 206),
    MAILER_PROP(MailFrom, 207),
    MAILER_PROP(ContentTransferEncoding, 208),
    MAILER_PROP(Charset, 209),
    MAILER_PROP(IsHTML, 210),
    MACOM_GET(V, get_Result, "Result", 211),
    MACOM_GET(V, get_Response, "Response", 212),
    MACOM_METHOD(V, Reset, 213),
    MAILER_PROP(Helo, 214),
    MACOM_METHOD(V, AddRecipient, 215),
    MACOM_METHOD(V, AddCc, 216),
    MACOM_METHOD(V, AddBcc, 217),
    MACOM_METHOD_RET(V, SendMail, 218),
    MACOM_METHOD(V, AddCustomHeader, 219),
    MACOM_METHOD(V, AddAddress, 220),
    MACOM_METHOD(V, AddReplyTo, 221),
    MACOM_METHOD(V, AddAttachment, 222),
    MACOM_METHOD_RET(V, EncodeHeader, 223),
    MACOM_METHOD(V, AddEmbeddedImage, 224),
    MACOM_METHOD(V, AppendBodyFromFile, 225),
    MACOM_METHOD(V, ResetRecipients, 226),
    MAILER_PROP(UserName, 227),
    MAILER_PROP(Password, 228),
};
// Guards the literal 41 in kInfo; a new member changes that number, this check and the vtable
// check together.
static_assert(sizeof kMembers / sizeof kMembers[0] == 41);
const MACOM_INTERFACE kInfo = {"IMailer", &IID_IMailer, 41, kMembers};

// Defined down here because it needs kVtbl and kInfo, which in turn need the functions above, and
// those need the complete class.
MailerObject::MailerObject() : macom::Object(&kVtbl, kInfo, Com().counts) {}

}  // namespace

IDispatch* CreateMailer() { return (new MailerObject)->Dispatch(); }

}  // namespace client::com
