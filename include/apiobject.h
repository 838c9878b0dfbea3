/* apiobject.h: the automation classes of libapi.so as C declarations for
 * clients: identifiers of the type library QuorvelServer, and the function
 * table of IAPIObject in its binding slot order (the installer bridge calls
 * members by slot). Every member returns an HRESULT; a declared result is
 * the last parameter. */
#ifndef APIOBJECT_H
#define APIOBJECT_H

#include "macom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {AB7585C3-0D63-42F5-8022-0217B4761519} */
static const GUID LIBID_QuorvelServer = {0xAB7585C3, 0x0D63, 0x42F5, {0x80, 0x22, 0x02, 0x17, 0xB4, 0x76, 0x15, 0x19}};
/* {BFD83E1B-6F4A-4E06-B0DE-0427C73753C0} */
static const IID IID_IAPIObject = {0xBFD83E1B, 0x6F4A, 0x4E06, {0xB0, 0xDE, 0x04, 0x27, 0xC7, 0x37, 0x53, 0xC0}};
/* In text, a GUID's last eight bytes run straight on, with a dash after the second: this one reads
   {92E93C97-041B-47CB-A565-387C44BCB9A7}. Being static const, each source file that includes the
   header gets its own copy, so compare identifiers by value and not by address. */
static const IID IID_IDomainObject = {0x92E93C97, 0x041B, 0x47CB, {0xA5, 0x65, 0x38, 0x7C, 0x44, 0xBC, 0xB9, 0xA7}};
static const IID IID_IAccountObject = {0xF0816647, 0x788E, 0x4520, {0x86, 0x85, 0xBC, 0xDD, 0xAE, 0xBE, 0xCC, 0xEF}};
static const IID IID_IRemoteAccountObject = {0x7C845AFF, 0x8FB4, 0x4C67, {0xAC, 0x29, 0x7B, 0x47, 0xD1, 0x1B, 0x60, 0x01}};
static const IID IID_IScheduleObject = {0x3411CE71, 0x91A5, 0x42D1, {0x93, 0xF3, 0xA0, 0xA3, 0x8E, 0xF5, 0x41, 0xD0}};
static const IID IID_IStatisticsObject = {0xA17B4801, 0x6473, 0x475E, {0x89, 0xC9, 0x20, 0xE2, 0x46, 0xD1, 0xB4, 0xA6}};

/* A CLSID names the class to create and goes to DllGetClassObject as rclsid; the IID constants
   above name the interface to ask of an object. Existing registrations and built clients hold
   these bytes, so a changed value makes the class unreachable for them. */
static const CLSID CLSID_APIObject = {0xDA5FB50D, 0x5C7B, 0x44C8, {0x86, 0x9F, 0x14, 0x18, 0xBF, 0x7F, 0xAC, 0xFF}};
static const CLSID CLSID_DomainObject = {0xB91B5931, 0x6B19, 0x4219, {0xAD, 0xA1, 0x8A, 0xE8, 0x0D, 0xA5, 0x3F, 0x7B}};
static const CLSID CLSID_AccountObject = {0x35036E77, 0xA1A3, 0x42CD, {0x8E, 0xD9, 0x8E, 0x63, 0xC5, 0xBA, 0x09, 0x5E}};
static const CLSID CLSID_RemoteAccountObject = {0xBB74988E, 0xC611, 0x471D, {0xA7, 0x30, 0xFA, 0xDD, 0xFC, 0xE9, 0xB6, 0xF1}};
static const CLSID CLSID_ScheduleObject = {0x124CF98C, 0x00A1, 0x446B, {0x84, 0x8E, 0x5E, 0x98, 0x28, 0x78, 0x08, 0x99}};
static const CLSID CLSID_StatisticsObject = {0x8B0EF18D, 0x4C0E, 0x45E8, {0xAA, 0x09, 0x46, 0x6A, 0x4B, 0xBE, 0xD7, 0xCA}};
/* Declared by the type library only: no class, no factory. */
static const CLSID CLSID_ServiceObject = {0xA832FD55, 0xAA79, 0x4659, {0xB5, 0x44, 0x18, 0x8C, 0x3B, 0x51, 0x09, 0xC3}};

/* The server's entry points (exported by libapi.so). DllRegisterServer
 * writes, for every implemented class, HKEY_CLASSES_ROOT\CLSID\{...}
 * (InprocServer32 = libapi.so, ThreadingModel Free), the ProgID
 * QuorvelServer.<class> and the alias PeltoCOM.<class>. */
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
/* By COM convention the answer is S_OK when the library may be unloaded and S_FALSE when it is
   still in use. Both count as success codes, so compare with S_OK instead of using SUCCEEDED. */
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
/* This runs from inside libapi.so, so an uninstaller has to call it before it removes the library
   file. */
HRESULT DllUnregisterServer(void);

/* Needed ahead of the table: in C, a struct first named inside a parameter list is a separate type
   local to that prototype, and the This pointers would not match the real object type. */
struct IAPIObject;
/* The numbers at the right are zero-based slots; 0 to 6 are the IUnknown and IDispatch members
   from the macro. With 8-byte pointers, slot 8 (Init) lies at byte 64. Inserting, removing or
   reordering a member shifts all later ones, and callers that go by slot then reach the wrong
   function without any error. */
typedef struct IAPIObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IAPIObject)
  HRESULT (*Done)(struct IAPIObject* This);                                               /* 7 */
  /* The HRESULT reports on the call, while the outcome is in *Result, so check both. The boolean
     gives no reason, unlike the flat Init, which answers -4 when the configuration could not be
     loaded. */
  HRESULT (*Init)(struct IAPIObject* This, BSTR Path, VARIANT_BOOL* Result);             /* 8 */
  /* No Result parameter here, so the HRESULT is all the caller gets back. */
  HRESULT (*UpdateConfiguration)(struct IAPIObject* This);                                /* 9 */
  HRESULT (*ReloadServices)(struct IAPIObject* This);                                     /* 10 */
  HRESULT (*BackupConfig)(struct IAPIObject* This, BSTR Path, VARIANT_BOOL* Result);     /* 11 */
  HRESULT (*RestoreConfig)(struct IAPIObject* This, BSTR Path, VARIANT_BOOL* Result);    /* 12 */
  HRESULT (*SpamIndexNow)(struct IAPIObject* This, BSTR Email, VARIANT_BOOL* Result);    /* 13 */
  HRESULT (*GetDomainCount)(struct IAPIObject* This, int32_t* Result);                   /* 14 */
  HRESULT (*Save)(struct IAPIObject* This, VARIANT_BOOL* Result);                        /* 15 */
  /* Takes the domain's name where the flat DeleteDomain takes a position, so a change in the
     list's order cannot make the argument mean a different domain. */
  HRESULT (*DeleteDomain)(struct IAPIObject* This, BSTR Domain, VARIANT_BOOL* Result);   /* 16 */
  /* Both names are BSTR, so the compiler accepts them in either order; the existing name comes
     first. */
  HRESULT (*RenameDomain)(struct IAPIObject* This, BSTR OldDomain, BSTR NewDomain,
                          VARIANT_BOOL* Result);                                          /* 17 */
  /* Command is a VARIANT so that it can hold a property name as well as a number: the automation
     objects look names up in propnames.pas, where for example cfg_login_with_full_address stands
     for 115. Both VARIANTs are passed by value, and by COM convention the caller still owns and
     clears them. */
  HRESULT (*SetProperty)(struct IAPIObject* This, VARIANT Command, VARIANT Value,
                         VARIANT_BOOL* Result);                                           /* 18 */
  HRESULT (*get_LastErr)(struct IAPIObject* This, int32_t* Result);                      /* 19 */
  /* By COM convention a BSTR handed back through Result belongs to the caller, who releases it
     with SysFreeString. The same holds for the other members that return text. */
  HRESULT (*GetDomainList)(struct IAPIObject* This, BSTR* Result);                       /* 20 */
  HRESULT (*GetDomain)(struct IAPIObject* This, int32_t Index, BSTR* Result);            /* 21 */
  /* The result is a VARIANT and not a typed IDomainObject pointer. Check its type tag before
     taking a pointer out, and release it with VariantClear, which also drops the reference of a
     contained object. */
  HRESULT (*OpenDomain)(struct IAPIObject* This, BSTR Domain, VARIANT* Result);          /* 22 */
  HRESULT (*NewDomain)(struct IAPIObject* This, BSTR Domain, VARIANT* Result);           /* 23 */
  HRESULT (*GetProperty)(struct IAPIObject* This, VARIANT Command, VARIANT* Result);     /* 24 */
  HRESULT (*GetDomainIndex)(struct IAPIObject* This, BSTR Domain, int32_t* Result);      /* 25 */
  HRESULT (*GetSchedule)(struct IAPIObject* This, VARIANT Command, VARIANT* Result);     /* 26 */
  HRESULT (*SetSchedule)(struct IAPIObject* This, VARIANT Command, VARIANT Schedule,
                         VARIANT_BOOL* Result);                                           /* 27 */
  HRESULT (*GetUserStatistics)(struct IAPIObject* This, BSTR From, BSTR To_, BSTR Filter,
                               BSTR OutputFile, VARIANT_BOOL* Result);                   /* 28 */
  /* Has exactly the parameters of slot 28, so a call that is one slot off still runs and produces
     the other report. */
  HRESULT (*GetUserStatisticsDays)(struct IAPIObject* This, BSTR From, BSTR To_, BSTR Filter,
                                   BSTR OutputFile, VARIANT_BOOL* Result);               /* 29 */
  HRESULT (*CreateTables)(struct IAPIObject* This, int32_t Service, BSTR Connection,
                          VARIANT_BOOL* Result);                                          /* 30 */
  /* Unlike CreateTables, this takes no connection text; Result directly follows Service. */
  HRESULT (*DropTables)(struct IAPIObject* This, int32_t Service, VARIANT_BOOL* Result);  /* 31 */
  HRESULT (*ChallengeResponseList)(struct IAPIObject* This, BSTR Recipient, BSTR Flags,
                                   BSTR* Result);                                         /* 32 */
  HRESULT (*ChallengeResponseAdd)(struct IAPIObject* This, BSTR Recipient, BSTR Email,
                                  BSTR State, VARIANT_BOOL* Result);                      /* 33 */
  /* Same shape as ChallengeResponseAdd, but the third text is a folder here and a state there. */
  HRESULT (*ChallengeResponseDelete)(struct IAPIObject* This, BSTR Recipient, BSTR Email,
                                     BSTR Folder, VARIANT_BOOL* Result);                  /* 34 */
  HRESULT (*ChallengeResponseAuthorize)(struct IAPIObject* This, BSTR Folder,
                                        VARIANT_BOOL* Result);                            /* 35 */
  HRESULT (*ChallengeResponsePath)(struct IAPIObject* This, BSTR Folder, BSTR* Result);  /* 36 */
  /* Slots 37 to 41 take nothing but This, so a wrong slot number among them starts a different job
     and still looks like a correct call. */
  HRESULT (*AntiVirusUpdate)(struct IAPIObject* This);                                    /* 37 */
  HRESULT (*AntiSpamUpdate)(struct IAPIObject* This);                                     /* 38 */
  HRESULT (*SpamCompactDB)(struct IAPIObject* This);                                      /* 39 */
  HRESULT (*ConnectNow)(struct IAPIObject* This);                                         /* 40 */
  HRESULT (*RemoteServerWatchdogNow)(struct IAPIObject* This);                            /* 41 */
  HRESULT (*TaskEventNow)(struct IAPIObject* This, int32_t Index);                        /* 42 */
  HRESULT (*RemoteAccountNow)(struct IAPIObject* This, int32_t Index);                    /* 43 */
  HRESULT (*FTPSyncNow)(struct IAPIObject* This, int32_t Host, int32_t Item);             /* 44 */
  HRESULT (*ETRNNow)(struct IAPIObject* This, int32_t Index);                             /* 45 */
  HRESULT (*CheckDBConnection)(struct IAPIObject* This, BSTR Connection,
                               VARIANT_BOOL* Result);                                     /* 46 */
  HRESULT (*CheckDNSServer)(struct IAPIObject* This, BSTR DNS, VARIANT_BOOL* Result);    /* 47 */
  HRESULT (*Migration_MigrateMessages)(struct IAPIObject* This, VARIANT_BOOL Single, BSTR User,
                                       BSTR Pass, BSTR Domain, BSTR BulkFile,
                                       VARIANT_BOOL* Result);                             /* 48 */
  /* There is no Domain parameter here, so BulkFile comes right after Pass, in the place where slot
     48 expects the domain. */
  HRESULT (*Migration_MigrateMessagesAccounts)(struct IAPIObject* This, VARIANT_BOOL Single,
                                               BSTR User, BSTR Pass, BSTR BulkFile,
                                               VARIANT_BOOL* Result);                     /* 49 */
  /* Result is a 32-bit integer, not the 16-bit VARIANT_BOOL of the two migration calls above;
     passing the address of a VARIANT_BOOL would let the call write past it. */
  HRESULT (*Migration_Finish)(struct IAPIObject* This, int32_t* Result);                 /* 50 */
  HRESULT (*ProcessUpgradeTasks)(struct IAPIObject* This, BSTR PreviousVersion,
                                 VARIANT_BOOL* Result);                                   /* 51 */
  HRESULT (*IDNToUTF8)(struct IAPIObject* This, BSTR IDN, BSTR* Result);                 /* 52 */
  HRESULT (*UTF8ToIDN)(struct IAPIObject* This, BSTR UTF8, BSTR* Result);                /* 53 */
} IAPIObjectVtbl;
/* Clients see just the table pointer; whatever the implementation keeps behind it is not declared.
   Work through pointers obtained from the library, as in obj->lpVtbl->Init(obj, path, &ok), and do
   not allocate or copy this struct. */
typedef struct IAPIObject {
  const IAPIObjectVtbl* lpVtbl;
} IAPIObject;

/* The other classes' function tables, in their slot order. */
struct IDomainObject;
/* The slots carry no numbers here but count on from the same seven: get_LastErr is 7, Open 12 and
   get_Data 25. New members belong at the end, for the reason given at IAPIObjectVtbl. */
typedef struct IDomainObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IDomainObject)
  HRESULT (*get_LastErr)(struct IDomainObject* This, int32_t* Result);
  HRESULT (*get_Name)(struct IDomainObject* This, BSTR* Result);
  HRESULT (*put_Name)(struct IDomainObject* This, BSTR Value);
  HRESULT (*get_IPAddress)(struct IDomainObject* This, BSTR* Result);
  HRESULT (*put_IPAddress)(struct IDomainObject* This, BSTR Value);
  HRESULT (*Open)(struct IDomainObject* This, BSTR Domain, VARIANT_BOOL* Result);
  /* Save takes no domain name, so it depends on the object already standing for one; Open and New
     are the members that receive the name. */
  HRESULT (*Save)(struct IDomainObject* This, VARIANT_BOOL* Result);
  HRESULT (*New)(struct IDomainObject* This, BSTR Domain, VARIANT_BOOL* Result);
  HRESULT (*GetAccountCount)(struct IDomainObject* This, int32_t* Result);
  HRESULT (*GetAccountList)(struct IDomainObject* This, BSTR* Result);
  /* Index is a position in the account list, which moves when another process deletes an account
     before it. Use the address where the choice of account matters. */
  HRESULT (*GetAccount)(struct IDomainObject* This, int32_t Index, BSTR* Result);
  HRESULT (*DeleteAccount)(struct IDomainObject* This, BSTR Email, VARIANT_BOOL* Result);
  /* Removes the domain the object stands for, while DeleteAccount above removes a single account;
     this one has no argument that would show a mix-up. */
  HRESULT (*Delete)(struct IDomainObject* This, VARIANT_BOOL* Result);
  HRESULT (*GetProperty)(struct IDomainObject* This, VARIANT Command, VARIANT* Result);
  HRESULT (*SetProperty)(struct IDomainObject* This, VARIANT Command, VARIANT Value,
                         VARIANT_BOOL* Result);
  HRESULT (*OpenAccount)(struct IDomainObject* This, BSTR Email, VARIANT* Result);
  HRESULT (*NewAccount)(struct IDomainObject* This, BSTR Email, VARIANT* Result);
  HRESULT (*GetAccountIndexByAlias)(struct IDomainObject* This, BSTR Email, int32_t* Result);
  HRESULT (*get_Data)(struct IDomainObject* This, int32_t* Result);
} IDomainObjectVtbl;
typedef struct IDomainObject {
  const IDomainObjectVtbl* lpVtbl;
} IDomainObject;

struct IAccountObject;
/* Slots run from 7 (get_LastErr) to 25 (ValidateUser). SetProperty comes before GetProperty here,
   the reverse of IDomainObject, so slot numbers cannot be carried over from one class to another. */
typedef struct IAccountObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IAccountObject)
  HRESULT (*get_LastErr)(struct IAccountObject* This, int32_t* Result);
  HRESULT (*get_Domain)(struct IAccountObject* This, BSTR* Result);
  HRESULT (*New)(struct IAccountObject* This, BSTR Email, VARIANT_BOOL* Result);
  HRESULT (*Open)(struct IAccountObject* This, BSTR Email, VARIANT_BOOL* Result);
  HRESULT (*Save)(struct IAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*Delete)(struct IAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*SetProperty)(struct IAccountObject* This, VARIANT Command, VARIANT Value,
                         VARIANT_BOOL* Result);
  HRESULT (*GetProperty)(struct IAccountObject* This, VARIANT Command, VARIANT* Result);
  /* Result is just yes or no; the flat AuthenticateUser also returns the account's record and the
     position of its domain. */
  HRESULT (*AuthenticateUser)(struct IAccountObject* This, BSTR Username, BSTR Password, BSTR IP,
                              VARIANT_BOOL* Result);
  /* Starts a search that FindNext advances until its Result is false and FindDone ends. No handle
     is passed, so the search belongs to the object; use a second object for a nested search. */
  HRESULT (*FindInit)(struct IAccountObject* This, BSTR Domain, VARIANT_BOOL* Result);
  /* The boolean tells whether there was another account. No account is passed back, so its details
     have to be read from the object itself, for example with get_EmailAddress or GetProperty. */
  HRESULT (*FindNext)(struct IAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*FindDone)(struct IAccountObject* This);
  HRESULT (*CanCreateMailbox)(struct IAccountObject* This, BSTR Alias, BSTR Mailbox,
                              BSTR Password, BSTR Domain, VARIANT_BOOL* Result);
  HRESULT (*get_Data)(struct IAccountObject* This, int32_t* Result);
  /* The third argument is Recursive, where the flat MailboxConvertMessages has a reserved integer. */
  HRESULT (*MailboxConvertMessages)(struct IAccountObject* This, BSTR MailboxPath,
                                    VARIANT_BOOL FromIMAP, VARIANT_BOOL Recursive,
                                    VARIANT_BOOL* Result);
  /* An alternative start for the FindNext loop, with a query to narrow it. It sits at slot 22,
     well away from FindInit at 16. */
  HRESULT (*FindInitQuery)(struct IAccountObject* This, BSTR Domain, BSTR Query,
                           VARIANT_BOOL* Result);
  HRESULT (*get_EmailAddress)(struct IAccountObject* This, BSTR* Result);
  /* Method comes after IP, so the first three arguments line up with AuthenticateUser, with the
     hash in the password's place. */
  HRESULT (*AuthenticateUserHash)(struct IAccountObject* This, BSTR Username, BSTR Hash, BSTR IP,
                                  BSTR Method, VARIANT_BOOL* Result);
  HRESULT (*ValidateUser)(struct IAccountObject* This, VARIANT_BOOL* Result);
} IAccountObjectVtbl;
typedef struct IAccountObject {
  const IAccountObjectVtbl* lpVtbl;
} IAccountObject;

struct IRemoteAccountObject;
/* Slots run from 7 to 18. Remote accounts are addressed by position and not by name, so New takes
   no argument and Open takes an index. */
typedef struct IRemoteAccountObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IRemoteAccountObject)
  HRESULT (*get_LastErr)(struct IRemoteAccountObject* This, int32_t* Result);
  HRESULT (*get_Data)(struct IRemoteAccountObject* This, int32_t* Result);
  HRESULT (*New)(struct IRemoteAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*Open)(struct IRemoteAccountObject* This, int32_t Index, VARIANT_BOOL* Result);
  HRESULT (*Save)(struct IRemoteAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*Delete)(struct IRemoteAccountObject* This, VARIANT_BOOL* Result);
  HRESULT (*SetProperty)(struct IRemoteAccountObject* This, VARIANT Command, VARIANT Value,
                         VARIANT_BOOL* Result);
  HRESULT (*GetProperty)(struct IRemoteAccountObject* This, VARIANT Command, VARIANT* Result);
  /* Takes its own index, whereas Delete above has none and so depends on the account the object
     holds. */
  HRESULT (*DeleteIndex)(struct IRemoteAccountObject* This, int32_t Index, VARIANT_BOOL* Result);
  HRESULT (*Count)(struct IRemoteAccountObject* This, int32_t* Result);
  HRESULT (*GetSchedule)(struct IRemoteAccountObject* This, VARIANT Command, VARIANT* Result);
  HRESULT (*SetSchedule)(struct IRemoteAccountObject* This, VARIANT Command, VARIANT Schedule,
                         VARIANT_BOOL* Result);
} IRemoteAccountObjectVtbl;
typedef struct IRemoteAccountObject {
  const IRemoteAccountObjectVtbl* lpVtbl;
} IRemoteAccountObject;

struct IScheduleObject;
/* Slots run from 7 to 15. One object covers several schedule items, which Add, Delete and the
   Count property manage. */
typedef struct IScheduleObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IScheduleObject)
  HRESULT (*get_LastErr)(struct IScheduleObject* This, int32_t* Result);
  HRESULT (*get_Data)(struct IScheduleObject* This, int32_t* Result);
  HRESULT (*Add)(struct IScheduleObject* This, VARIANT_BOOL* Result);
  HRESULT (*Delete)(struct IScheduleObject* This, int32_t Index, VARIANT_BOOL* Result);
  /* GetProperty and SetProperty have no item parameter, unlike the flat GetScheduleSetting, so
     choose the item here before using them. */
  HRESULT (*Select)(struct IScheduleObject* This, int32_t Index, VARIANT_BOOL* Result);
  HRESULT (*GetProperty)(struct IScheduleObject* This, VARIANT Command, VARIANT* Result);
  HRESULT (*SetProperty)(struct IScheduleObject* This, VARIANT Command, VARIANT Value,
                         VARIANT_BOOL* Result);
  HRESULT (*get_Count)(struct IScheduleObject* This, int32_t* Result);
  HRESULT (*put_Count)(struct IScheduleObject* This, int32_t Value);
} IScheduleObjectVtbl;
typedef struct IScheduleObject {
  const IScheduleObjectVtbl* lpVtbl;
} IScheduleObject;

struct IStatisticsObject;
/* This table has no get_LastErr: slot 7 is IsRunning, which expects a service text and a 16-bit
   result. Code that reads LastErr through slot 7 of the other four classes with that layout must
   not be used on this one. */
typedef struct IStatisticsObjectVtbl {
  MACOM_IDISPATCH_SLOTS(struct IStatisticsObject)
  HRESULT (*IsRunning)(struct IStatisticsObject* This, BSTR Service, VARIANT_BOOL* Result);
  HRESULT (*Reset)(struct IStatisticsObject* This, BSTR Service, VARIANT_BOOL* Result);
  HRESULT (*Poll)(struct IStatisticsObject* This, BSTR Service, VARIANT_BOOL* Result);
  /* Names no service, unlike the other members of this table, so the object must already know
     which one is meant. */
  HRESULT (*GetProperty)(struct IStatisticsObject* This, VARIANT Command, VARIANT* Result);
  /* Start and Stop take the service as a VARIANT, while IsRunning, Reset, Poll and GetSessions
     take a BSTR; the two are passed differently, so wrap the text in a VARIANT first. */
  HRESULT (*Start)(struct IStatisticsObject* This, VARIANT Service, VARIANT_BOOL* Result);
  HRESULT (*Stop)(struct IStatisticsObject* This, VARIANT Service, VARIANT_BOOL* Result);
  HRESULT (*GetSessions)(struct IStatisticsObject* This, BSTR Service, VARIANT_BOOL History,
                         BSTR* Result);
} IStatisticsObjectVtbl;
typedef struct IStatisticsObject {
  const IStatisticsObjectVtbl* lpVtbl;
} IStatisticsObject;

#ifdef __cplusplus
}
#endif

#endif /* APIOBJECT_H */
