/* quorvelcom.h: the automation classes of libQuorvelCOM.so as C
 * declarations for clients: identifiers of the type library QuorvelCOM and
 * the function table of IMailer in its slot order. Every member returns an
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

/* The server's entry points (exported by libQuorvelCOM.so). DllRegisterServer
 * writes, for every implemented class, HKEY_CLASSES_ROOT\CLSID\{...}
 * (InprocServer32 = libQuorvelCOM.so, ThreadingModel Free) and the ProgID
 * QuorvelCOM.<class>. */
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);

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

#ifdef __cplusplus
}
#endif

#endif
