/* Demo of the automation server, as a script would use it, in C: register
 * libapi.so, create QuorvelServer.APIObject by its ProgID and change
 * settings by property name through GetIDsOfNames and Invoke. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "macom.h"

int DemoCreateInstallation(char* folder, int size);
void DemoRemoveInstallation(const char* folder);

static BSTR Bstr(const char* s) {
  size_t n = strlen(s);
  BSTR b = SysAllocStringLen(NULL, (UINT)n);
  for (size_t i = 0; i < n; i++) b[i] = (OLECHAR)(unsigned char)s[i];
  return b;
}

static void Print(const char* label, const VARIANT* v) {
  VARIANT t;
  VariantInit(&t);
  printf("  %-34s: ", label);
  if (v->vt == VT_EMPTY) {
    printf("(empty)\n");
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
  VariantInit(result);
  if (FAILED(hr)) return hr;
  VARIANT reversed[4];
  for (unsigned i = 0; i < argc; i++) reversed[argc - 1 - i] = args[i];
  DISPPARAMS params = {reversed, NULL, argc, 0};
  EXCEPINFO e;
  memset(&e, 0, sizeof e);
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

static VARIANT Text(const char* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = Bstr(s);
  return v;
}

static void Get(IDispatch* obj, const char* property) {
  VARIANT arg = Text(property), r;
  if (SUCCEEDED(Call(obj, "GetProperty", &arg, 1, &r))) Print(property, &r);
  VariantClear(&arg);
  VariantClear(&r);
}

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

int main(void) {
  char install[512];
  if (!DemoCreateInstallation(install, sizeof install)) {
    fprintf(stderr, "cannot create the installation\n");
    return 1;
  }
  printf("\n== automation demo: QuorvelServer.APIObject by name\n");
  printf("installation folder: %s\n", install);

  void* lib = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
  HRESULT (*reg)(void) = lib ? (HRESULT(*)(void))dlsym(lib, "DllRegisterServer") : NULL;
  if (!reg || FAILED(reg())) {
    fprintf(stderr, "registration failed\n");
    return 1;
  }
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
  Set(api, "cfg_smtp_port", port);
  Set(api, "CFG_HOST_NAME", Text("mx.example.test"));
  VARIANT r;
  if (SUCCEEDED(Call(api, "Save", NULL, 0, &r))) Print("Save", &r);
  if (SUCCEEDED(Call(api, "LastErr", NULL, 0, &r))) Print("LastErr", &r);
  printf("read again:\n");
  Get(api, "cfg_smtp_port");
  Get(api, "cfg_host_name");
  printf("an unknown name:\n");
  Get(api, "cfg_no_such_setting");
  Call(api, "Done", NULL, 0, &r);
  api->lpVtbl->Release(api);
  CoFreeUnusedLibraries();

  if (!getenv("MA_DEMO_KEEP")) DemoRemoveInstallation(install);
  else printf("\ninstallation kept in %s\n", install);
  return 0;
}
