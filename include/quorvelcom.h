/* quorvelcom.h: the automation classes of libQuorvelCOM.so as C
 * declarations for clients: identifiers of the type library QuorvelCOM and
 * the function tables of its interfaces in slot order. Every member returns an
 * HRESULT; a declared result is the last parameter. */
#ifndef QUORVELCOM_H
#define QUORVELCOM_H

#include "macom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {AFE68540-8496-11D7-BE4E-00055DDED8D2} */
static const GUID LIBID_QuorvelCOM = {0xAFE68540, 0x8496, 0x11D7, {0xBE, 0x4E, 0x00, 0x05, 0x5D, 0xDE, 0xD8, 0xD2}};
/* {AFE68541-8496-11D7-BE4E-00055DDED8D2} */
static const IID IID_IMailer = {0xAFE68541, 0x8496, 0x11D7, {0xBE, 0x4E, 0x00, 0x05, 0x5D, 0xDE, 0xD8, 0xD2}};
/* {AFE68543-8496-11D7-BE4E-00055DDED8D2} */
static const CLSID CLSID_Mailer = {0xAFE68543, 0x8496, 0x11D7, {0xBE, 0x4E, 0x00, 0x05, 0x5D, 0xDE, 0xD8, 0xD2}};

/* {A28A1D42-848B-11D7-BE4E-00055DDED8D2} */
static const IID IID_IIMMessage = {0xA28A1D42, 0x848B, 0x11D7, {0xBE, 0x4E, 0x00, 0x05, 0x5D, 0xDE, 0xD8, 0xD2}};
/* {A28A1D40-848B-11D7-BE4E-00055DDED8D2} */
static const CLSID CLSID_IMMessage = {0xA28A1D40, 0x848B, 0x11D7, {0xBE, 0x4E, 0x00, 0x05, 0x5D, 0xDE, 0xD8, 0xD2}};
/* {AEE4E6B2-CE55-4838-A591-056E56553AC0} */
static const IID IID_IQDP = {0xAEE4E6B2, 0xCE55, 0x4838, {0xA5, 0x91, 0x05, 0x6E, 0x56, 0x55, 0x3A, 0xC0}};
/* {49C8CF4C-AEBB-4C03-9F35-0ED32C773EAE} */
static const CLSID CLSID_QDP = {0x49C8CF4C, 0xAEBB, 0x4C03, {0x9F, 0x35, 0x0E, 0xD3, 0x2C, 0x77, 0x3E, 0xAE}};
/* {6C999005-6566-47EC-852F-57AAC2B7BBE4} */
static const IID IID_IGroupWare = {0x6C999005, 0x6566, 0x47EC, {0x85, 0x2F, 0x57, 0xAA, 0xC2, 0xB7, 0xBB, 0xE4}};
/* {E840A914-97E6-4BAA-9C15-B9AB6083DA7A} */
static const CLSID CLSID_GroupWare = {0xE840A914, 0x97E6, 0x4BAA, {0x9C, 0x15, 0xB9, 0xAB, 0x60, 0x83, 0xDA, 0x7A}};
/* {52A61EE2-1539-4669-B934-482470ACFCE6} */
static const IID IID_IChallengeResponse = {0x52A61EE2, 0x1539, 0x4669, {0xB9, 0x34, 0x48, 0x24, 0x70, 0xAC, 0xFC, 0xE6}};
/* {B01DBBD6-B22F-40BE-ABC1-51602FD684FE} */
static const CLSID CLSID_ChallengeResponse = {0xB01DBBD6, 0xB22F, 0x40BE, {0xAB, 0xC1, 0x51, 0x60, 0x2F, 0xD6, 0x84, 0xFE}};

/* The server's entry points (exported by libQuorvelCOM.so). DllRegisterServer
 * writes, for every implemented class, HKEY_CLASSES_ROOT\CLSID\{...}
 * (InprocServer32 = libQuorvelCOM.so, ThreadingModel Free) and the ProgID
 * QuorvelCOM.<class>. */
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);

/* Mailer: composes a message and sends it in one SMTP session.
 *   RemoteHost  "host", "host:port", "address:port" or "[ipv6]:port";
 *               port 25 when none is given (default "localhost").
 *   FromAddress the From header; MailFrom the envelope sender (MAIL FROM).
 *               An empty MailFrom sends MAIL FROM:<> (a null sender), also
 *               when FromAddress is set.
 *   SendMail    the Result property holds the outcome:
 *                 1  sent: the server accepted the data
 *                -1  the message could not be built (a header text with
 *                    a line break, an unreadable file), Response empty
 *                -2  no connection to the server
 *                -3  connected, but the session failed (a step refused,
 *                    the server closed or did not answer in time)
 *               On -2 and -3 Response holds the reason (the server's
 *               reply that ended the session). */
struct IMailer;
typedef struct IMailerVtbl {
  MACOM_IDISPATCH_SLOTS(struct IMailer)
  HRESULT (*get_RemoteHost)(struct IMailer* This, BSTR* Value);                    /* 7, 201 */
  HRESULT (*put_RemoteHost)(struct IMailer* This, BSTR Value);
  HRESULT (*get_FromAddress)(struct IMailer* This, BSTR* Value);                   /* 202 */
  HRESULT (*put_FromAddress)(struct IMailer* This, BSTR Value);
  HRESULT (*get_FromName)(struct IMailer* This, BSTR* Value);                      /* 203 */
  HRESULT (*put_FromName)(struct IMailer* This, BSTR Value);
  HRESULT (*get_BodyText)(struct IMailer* This, BSTR* Value);                      /* 204 */
  HRESULT (*put_BodyText)(struct IMailer* This, BSTR Value);
  HRESULT (*get_Subject)(struct IMailer* This, BSTR* Value);                       /* 205 */
  HRESULT (*put_Subject)(struct IMailer* This, BSTR Value);
  HRESULT (*get_Recipients)(struct IMailer* This, BSTR* Value);                    /* 206 */
  HRESULT (*put_Recipients)(struct IMailer* This, BSTR Value);
  HRESULT (*get_MailFrom)(struct IMailer* This, BSTR* Value);                      /* 207 */
  HRESULT (*put_MailFrom)(struct IMailer* This, BSTR Value);
  HRESULT (*get_ContentTransferEncoding)(struct IMailer* This, BSTR* Value);       /* 208 */
  HRESULT (*put_ContentTransferEncoding)(struct IMailer* This, BSTR Value);
  HRESULT (*get_Charset)(struct IMailer* This, BSTR* Value);                       /* 209 */
  HRESULT (*put_Charset)(struct IMailer* This, BSTR Value);
  HRESULT (*get_IsHTML)(struct IMailer* This, VARIANT_BOOL* Value);                /* 210 */
  HRESULT (*put_IsHTML)(struct IMailer* This, VARIANT_BOOL Value);
  HRESULT (*get_Result)(struct IMailer* This, int32_t* Value);                     /* 211 */
  HRESULT (*get_Response)(struct IMailer* This, BSTR* Value);                      /* 212 */
  HRESULT (*Reset)(struct IMailer* This);                                          /* 213 */
  HRESULT (*get_Helo)(struct IMailer* This, BSTR* Value);                          /* 214 */
  HRESULT (*put_Helo)(struct IMailer* This, BSTR Value);
  HRESULT (*AddRecipient)(struct IMailer* This, BSTR Email, BSTR Name);            /* 215 */
  HRESULT (*AddCc)(struct IMailer* This, BSTR Email, BSTR Name);                   /* 216 */
  HRESULT (*AddBcc)(struct IMailer* This, BSTR Email, BSTR Name);                  /* 217 */
  HRESULT (*SendMail)(struct IMailer* This, VARIANT_BOOL* Result);                 /* 218 */
  HRESULT (*AddCustomHeader)(struct IMailer* This, BSTR HeaderValue);              /* 219 */
  HRESULT (*AddAddress)(struct IMailer* This, BSTR Email, BSTR Name);              /* 220 */
  HRESULT (*AddReplyTo)(struct IMailer* This, BSTR Email, BSTR Name);              /* 221 */
  HRESULT (*AddAttachment)(struct IMailer* This, BSTR Attachment);                 /* 222 */
  HRESULT (*EncodeHeader)(struct IMailer* This, BSTR Header, BSTR* Result);        /* 223 */
  HRESULT (*AddEmbeddedImage)(struct IMailer* This, BSTR FileName, BSTR CID);      /* 224 */
  HRESULT (*AppendBodyFromFile)(struct IMailer* This, BSTR FileName);              /* 225 */
  HRESULT (*ResetRecipients)(struct IMailer* This);                                /* 226 */
  HRESULT (*get_UserName)(struct IMailer* This, BSTR* Value);                      /* 227 */
  HRESULT (*put_UserName)(struct IMailer* This, BSTR Value);
  HRESULT (*get_Password)(struct IMailer* This, BSTR* Value);                      /* 228 */
  HRESULT (*put_Password)(struct IMailer* This, BSTR Value);
} IMailerVtbl;
typedef struct IMailer {
  const IMailerVtbl* lpVtbl;
} IMailer;

/* An instant message left in the offline queue of a user's mailbox. */
struct IIMMessage;
typedef struct IIMMessageVtbl {
  MACOM_IDISPATCH_SLOTS(struct IIMMessage)
  HRESULT (*get_MessageBody)(struct IIMMessage* This, BSTR* Value);               /* 7, 201 */
  HRESULT (*put_MessageBody)(struct IIMMessage* This, BSTR Value);
  HRESULT (*get_MessageFrom)(struct IIMMessage* This, BSTR* Value);               /* 202 */
  HRESULT (*put_MessageFrom)(struct IIMMessage* This, BSTR Value);
  HRESULT (*get_MessageSubject)(struct IIMMessage* This, BSTR* Value);            /* 203 */
  HRESULT (*put_MessageSubject)(struct IIMMessage* This, BSTR Value);
  HRESULT (*get_MessageTo)(struct IIMMessage* This, BSTR* Value);                 /* 204 */
  HRESULT (*put_MessageTo)(struct IIMMessage* This, BSTR Value);
  HRESULT (*get_MessageType)(struct IIMMessage* This, BSTR* Value);               /* 205 */
  HRESULT (*put_MessageType)(struct IIMMessage* This, BSTR Value);
  HRESULT (*get_MessageTag)(struct IIMMessage* This, BSTR* Value);                /* 206 */
  HRESULT (*put_MessageTag)(struct IIMMessage* This, BSTR Value);
  HRESULT (*Reset)(struct IIMMessage* This);                                      /* 207 */
  HRESULT (*SendMessage)(struct IIMMessage* This, VARIANT_BOOL* Result);          /* 208 */
  HRESULT (*AddAttribute)(struct IIMMessage* This, BSTR Attribute, BSTR Value);   /* 209 */
  HRESULT (*AddTag)(struct IIMMessage* This, BSTR Tag);                           /* 210 */
  HRESULT (*IsOnline)(struct IIMMessage* This, BSTR Email, VARIANT_BOOL* Result); /* 211 */
} IIMMessageVtbl;
typedef struct IIMMessage {
  const IIMMessageVtbl* lpVtbl;
} IIMMessage;

/* The data packager: packs a folder tree into a package file, unpacks one
 * and lists its entries. The two extended methods stand in the table in the
 * order RestoreFilesEx, AddFilesEx; their dispatch ids run the other way. */
struct IQDP;
typedef struct IQDPVtbl {
  MACOM_IDISPATCH_SLOTS(struct IQDP)
  HRESULT (*AddFiles)(struct IQDP* This, BSTR PackageFile, BSTR Directory, VARIANT_BOOL* Result); /* 7, 201 */
  HRESULT (*RestoreFiles)(struct IQDP* This, BSTR* PackageFile, BSTR* Directory,
                          VARIANT_BOOL* Result);                                  /* 202, in/out */
  HRESULT (*ListFiles)(struct IQDP* This, BSTR PackageFile, BSTR* Result);       /* 203 */
  HRESULT (*RestoreFilesEx)(struct IQDP* This, BSTR PackageFile, BSTR Directory, VARIANT_BOOL Overwrite,
                            BSTR KeepList, int32_t FileSeek, BSTR FilesList, VARIANT_BOOL* Result); /* 205 */
  HRESULT (*AddFilesEx)(struct IQDP* This, BSTR PackageFile, BSTR Directory, VARIANT_BOOL Append,
                        BSTR Prefix, VARIANT_BOOL Zlib, BSTR SkipList, VARIANT_BOOL* Result);   /* 204 */
} IQDPVtbl;
typedef struct IQDP {
  const IQDPVtbl* lpVtbl;
} IQDP;

/* A named function of the groupware service, over a BEEP connection the
 * object opened or, without one, over the service's command channel. */
struct IGroupWare;
typedef struct IGroupWareVtbl {
  MACOM_IDISPATCH_SLOTS(struct IGroupWare)
  HRESULT (*FunctionCall)(struct IGroupWare* This, BSTR FuncName, BSTR Param1, BSTR Param2, BSTR Param3,
                          BSTR Param4, BSTR* Result);                            /* 7, 201 */
  HRESULT (*Connect)(struct IGroupWare* This, BSTR Server, VARIANT_BOOL SSL, VARIANT_BOOL* Result); /* 202 */
  HRESULT (*Disconnect)(struct IGroupWare* This, VARIANT_BOOL* Result);         /* 203 */
} IGroupWareVtbl;
typedef struct IGroupWare {
  const IGroupWareVtbl* lpVtbl;
} IGroupWare;

/* A named challenge-response function of the SMTP service, called over its
 * command channel. */
struct IChallengeResponse;
typedef struct IChallengeResponseVtbl {
  MACOM_IDISPATCH_SLOTS(struct IChallengeResponse)
  HRESULT (*FunctionCall)(struct IChallengeResponse* This, BSTR FuncName, BSTR Param1, BSTR Param2,
                          BSTR Param3, BSTR* Result);                            /* 7, 201 */
} IChallengeResponseVtbl;
typedef struct IChallengeResponse {
  const IChallengeResponseVtbl* lpVtbl;
} IChallengeResponse;

#ifdef __cplusplus
}
#endif

#endif
