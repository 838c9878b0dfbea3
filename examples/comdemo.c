/* Demo of the automation server, as a script would use it, in C: register
 * libapi.so, create QuorvelServer.APIObject by its ProgID and change
 * settings by property name through GetIDsOfNames and Invoke; then open a
 * domain, add accounts, walk them with a query and copy a schedule. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "macom.h"

/* Create fills in the path of a new installation and returns 0 when it fails. The folder stays on
   disk until Remove is called with that path. */
int DemoCreateInstallation(char* folder, int size);
void DemoRemoveInstallation(const char* folder);

/* Widens byte by byte, which is right for plain ASCII names and values but does not decode UTF-8.
   The caller owns the string. */
static BSTR Bstr(const char* s) {
  size_t n = strlen(s);
  BSTR b = SysAllocStringLen(NULL, (UINT)n);
  for (size_t i = 0; i < n; i++) b[i] = (OLECHAR)(unsigned char)s[i];
  return b;
}

/* Converts into a variant of its own, so the caller's value is unchanged and still the caller's to
   clear. VARIANT_ALPHABOOL makes booleans print as words, not as -1 or 0. Characters outside ASCII
   print as "?". */
static void Print(const char* label, const VARIANT* v) {
  VARIANT t;
  VariantInit(&t);
  printf("  %-34s: ", label);
  if (v->vt == VT_EMPTY) {
    printf("(empty)\n");
  } else if (v->vt == VT_DISPATCH) {
    printf("(object)\n");
  } else if (SUCCEEDED(VariantChangeType(&t, v, VARIANT_ALPHABOOL, VT_BSTR))) {
    for (UINT i = 0; i < SysStringLen(t.bstrVal); i++) putchar(t.bstrVal[i] < 128 ? (char)t.bstrVal[i] : '?');
    putchar('\n');
  }
  VariantClear(&t);
}

/* obj.name(args...) by name; args in natural order. */
static HRESULT Call(IDispatch* obj, const char* name, VARIANT* args, unsigned argc, VARIANT* result) {
  BSTR wname = Bstr(name);
  DISPID id;
  HRESULT hr = obj->lpVtbl->GetIDsOfNames(obj, &IID_NULL, &wname, 1, 0, &id);
  SysFreeString(wname);
  /* Set before the first return, so callers can clear the result even when the name is unknown. */
  VariantInit(result);
  if (FAILED(hr)) return hr;
  /* Invoke expects the last argument first: SetProperty(name, value) is sent as {value, name}.
     There is room for four arguments, so argc must not be higher. These are plain copies, and the
     caller still owns and clears the originals. */
  VARIANT reversed[4];
  for (unsigned i = 0; i < argc; i++) reversed[argc - 1 - i] = args[i];
  DISPPARAMS params = {reversed, NULL, argc, 0};
  EXCEPINFO e;
  /* Zeroed so that the three strings can be freed below even if no exception filled them in;
     freeing a null BSTR does nothing. */
  memset(&e, 0, sizeof e);
  /* Both flags are passed so that one helper serves methods and readable properties alike. */
  hr = obj->lpVtbl->Invoke(obj, id, &IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                           result, &e, NULL);
  if (hr == DISP_E_EXCEPTION) {
    printf("  %s failed: ", name);
    for (UINT i = 0; i < SysStringLen(e.bstrDescription); i++) putchar((char)e.bstrDescription[i]);
    putchar('\n');
  }
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrSource);
  SysFreeString(e.bstrHelpFile);
  return hr;
}

/* The variant owns its string, so VariantClear on it frees both. */
static VARIANT Text(const char* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = Bstr(s);
  return v;
}

/* Prints nothing itself on failure; if the object raised an exception, Call has already shown its
   text. */
static void Get(IDispatch* obj, const char* property) {
  VARIANT arg = Text(property), r;
  if (SUCCEEDED(Call(obj, "GetProperty", &arg, 1, &r))) Print(property, &r);
  VariantClear(&arg);
  VariantClear(&r);
}

/* Takes over value and clears it, so a caller can pass Text(...) directly and must not use or
   clear the variant afterwards. */
static void Set(IDispatch* obj, const char* property, VARIANT value) {
  VARIANT args[2] = {Text(property), value}, r;
  if (SUCCEEDED(Call(obj, "SetProperty", args, 2, &r))) {
    char label[80];
    snprintf(label, sizeof label, "SetProperty %s", property);
    Print(label, &r);
  }
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  VariantClear(&r);
}

static VARIANT Int(int32_t n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

/* obj.name(text) as a result to print (or keep, when keep is not null). */
static void CallText(IDispatch* obj, const char* name, const char* arg, VARIANT* keep) {
  VARIANT a = Text(arg), r;
  if (SUCCEEDED(Call(obj, name, &a, 1, &r))) {
    char label[80];
    snprintf(label, sizeof label, "%s(%s)", name, arg);
    Print(label, &r);
  }
  VariantClear(&a);
  if (keep) *keep = r;
  else VariantClear(&r);
}

static void CallPrint(IDispatch* obj, const char* name) {
  VARIANT r;
  if (SUCCEEDED(Call(obj, name, NULL, 0, &r))) Print(name, &r);
  VariantClear(&r);
}

/* Domains, accounts and schedules through the sibling objects. */
static void Objects(IDispatch* api) {
  VARIANT domain, account, walker, schedule, copy, r;
  printf("a domain and its accounts:\n");
  CallText(api, "NewDomain", "example.test", &domain);
  if (domain.vt != VT_DISPATCH) return;
  /* Saved, released and then opened again by name, so the rest works on the stored domain and not
     on the new object. */
  CallPrint(domain.pdispVal, "Save");
  VariantClear(&domain);
  CallText(api, "OpenDomain", "example.test", &domain);
  if (domain.vt != VT_DISPATCH) return;
  const char* people[][2] = {{"alice", "Alice Example"}, {"bob", "Bob Example"}, {"anna", "Anna Example"}};
  for (int i = 0; i < 3; i++) {
    CallText(domain.pdispVal, "NewAccount", people[i][0], &account);
    /* A failed call leaves an empty variant with nothing to release, so the loop can simply go on
       to the next person. */
    if (account.vt != VT_DISPATCH) continue;
    Set(account.pdispVal, "u_full_name", Text(people[i][1]));
    Set(account.pdispVal, "U_PASSWORD", Text("Demo-Pass1"));
    CallPrint(account.pdispVal, "Save");
    VariantClear(&account);
  }
  CallPrint(domain.pdispVal, "GetAccountCount");
  printf("accounts whose full name starts with \"a\":\n");
  BSTR progId = Bstr("QuorvelServer.AccountObject");
  CLSID clsid;
  /* Stays null if the ProgID is unknown or the object can't be created, and the query part is then
     skipped. */
  IDispatch* w = NULL;
  if (SUCCEEDED(CLSIDFromProgID(progId, &clsid)))
    CoCreateInstance(&clsid, NULL, CLSCTX_SERVER, &IID_IDispatch, (void**)&w);
  SysFreeString(progId);
  if (w) {
    VARIANT args[2] = {Text("example.test"), Text("u_full_name like 'a%'")};
    if (SUCCEEDED(Call(w, "FindInitQuery", args, 2, &r)) && r.boolVal) {
      VARIANT more;
      /* FindNext moves the walker itself to the next account, so the values are read from w and
         not from the result. The type is checked before boolVal because a VARIANT is a union. */
      while (SUCCEEDED(Call(w, "FindNext", NULL, 0, &more)) && more.vt == VT_BOOL && more.boolVal) {
        CallPrint(w, "EmailAddress");
        Get(w, "u_full_name");
      }
      /* Ends the query, and is called only when FindInitQuery reported success. */
      Call(w, "FindDone", NULL, 0, &r);
    }
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    /* Wrapping the pointer in a variant lets VariantClear release the object. */
    walker.vt = VT_DISPATCH;
    walker.pdispVal = w;
    VariantClear(&walker);
  }
  VariantClear(&domain);

  printf("a schedule copied between settings:\n");
  CallText(api, "GetSchedule", "cfg_schedule_149", &schedule);
  if (schedule.vt != VT_DISPATCH) return;
  CallPrint(schedule.pdispVal, "Add");
  /* The time is in seconds since midnight: 8 * 3600 = 28800, which is 08:00. */
  Set(schedule.pdispVal, "sched_time_of_day_seconds", Int(8 * 3600));
  /* args[1] and schedule hold the same reference without a second count. Only one of them may be
     cleared, so args[1] is left out below. */
  VARIANT args[2] = {Text("cfg_schedule_321"), schedule};
  if (SUCCEEDED(Call(api, "SetSchedule", args, 2, &r))) Print("SetSchedule(cfg_schedule_321)", &r);
  VariantClear(&args[0]);
  VariantClear(&schedule);
  /* Fetched anew from the target setting, so the printed values show what SetSchedule stored and
     not the object used for the copy. */
  CallText(api, "GetSchedule", "cfg_schedule_321", &copy);
  if (copy.vt == VT_DISPATCH) {
    CallPrint(copy.pdispVal, "Count");
    Get(copy.pdispVal, "sched_time_of_day_seconds");
  }
  VariantClear(&copy);
}

int main(void) {
  char install[512];
  if (!DemoCreateInstallation(install, sizeof install)) {
    fprintf(stderr, "cannot create the installation\n");
    return 1;
  }
  printf("\n== automation demo: QuorvelServer.APIObject by name\n");
  printf("installation folder: %s\n", install);

  void* lib = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
  /* If the library did not load or lacks the entry, reg is null and the next test stops before
     calling it. */
  HRESULT (*reg)(void) = lib ? (HRESULT(*)(void))dlsym(lib, "DllRegisterServer") : NULL;
  if (!reg || FAILED(reg())) {
    fprintf(stderr, "registration failed\n");
    return 1;
  }
  /* The library was opened just to register itself; from here on the object is created through its
     ProgID. */
  dlclose(lib);
  printf("DllRegisterServer: QuorvelServer.APIObject and PeltoCOM.APIObject registered\n");

  CLSID clsid;
  BSTR progId = Bstr("QuorvelServer.APIObject");
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  SysFreeString(progId);
  IDispatch* api = NULL;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(&clsid, NULL, CLSCTX_SERVER, &IID_IDispatch, (void**)&api);
  if (FAILED(hr)) {
    fprintf(stderr, "cannot create QuorvelServer.APIObject: 0x%08X\n", (unsigned)hr);
    return 1;
  }

  printf("settings read by name:\n");
  Get(api, "cfg_smtp_port");
  Get(api, "cfg_host_name");
  VARIANT port;
  VariantInit(&port);
  port.vt = VT_I4;
  port.lVal = 2525;
  printf("changes:\n");
  /* Set clears the variant it gets. For a number that frees nothing, so port can be passed as it
     is. */
  Set(api, "cfg_smtp_port", port);
  /* The name is in upper case here and in lower case when the setting is read again below. */
  Set(api, "CFG_HOST_NAME", Text("mx.example.test"));
  VARIANT r;
  if (SUCCEEDED(Call(api, "Save", NULL, 0, &r))) Print("Save", &r);
  if (SUCCEEDED(Call(api, "LastErr", NULL, 0, &r))) Print("LastErr", &r);
  printf("read again:\n");
  Get(api, "cfg_smtp_port");
  Get(api, "cfg_host_name");
  printf("an unknown name:\n");
  /* If the name is refused with an exception, Call prints the message and the demo carries on. */
  Get(api, "cfg_no_such_setting");
  Objects(api);
  /* Called while the object is still held; Release gives up the demo's reference right after. */
  Call(api, "Done", NULL, 0, &r);
  api->lpVtbl->Release(api);
  /* Comes after the last Release, since a library with live objects can't be unloaded. */
  CoFreeUnusedLibraries();

  /* Any value of the variable keeps the folder, even an empty one, because only its presence is
     tested. */
  if (!getenv("MA_DEMO_KEEP")) DemoRemoveInstallation(install);
  else printf("\ninstallation kept in %s\n", install);
  return 0;
}
