/* macom_script <ProgID> get <member> [argument]: creates the object, calls
 * the member by name (with the argument as text when given) and prints the
 * result as text. Exit code 0 on success, 1 when the call fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testsupport/scripthost.h"

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "get") != 0) {
    fprintf(stderr, "usage: %s <ProgID> get <member> [argument]\n", argv[0]);
    return 2;
  }
  IDispatch* obj = NULL;
  HRESULT hr = sh_create(argv[1], &obj);
  if (FAILED(hr)) {
    fprintf(stderr, "create %s: 0x%08X\n", argv[1], (unsigned)hr);
    return 1;
  }
  VARIANT arg = sh_text(argc > 4 ? argv[4] : "");
  VARIANT result;
  hr = sh_invoke(obj, argv[3], 0, &arg, argc > 4 ? 1 : 0, &result, NULL);
  VariantClear(&arg);
  int rc = 1;
  if (SUCCEEDED(hr)) {
    char* text = sh_string(&result);
    if (text) {
      printf("%s\n", text);
      free(text);
      rc = 0;
    }
  } else {
    fprintf(stderr, "call %s: 0x%08X\n", argv[3], (unsigned)hr);
  }
  VariantClear(&result);
  obj->lpVtbl->Release(obj);
  CoFreeUnusedLibraries();
  return rc;
}
