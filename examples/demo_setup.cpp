// Set-up for the C demo of the automation server: a fresh sample
// installation in a temporary folder, the registry file beside it naming
// it as the installation folder, and the removal afterwards.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/registry.h"
#include "store/sample_installation.h"

extern "C" int DemoCreateInstallation(char* folder, int size) {
  char tmpl[] = "/tmp/ma-comdemo-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  const std::string install = std::string(tmpl) + "/";
  setenv("MA_RUN_DIR", (install + "run").c_str(), 1);
  setenv("MA_REGISTRY_FILE", (install + "registry").c_str(), 1);
  if (!store::CreateSampleInstallation(install, "mail.example.test")) return 0;
  if (!platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                     "InstallDir", install))
    return 0;
  if (static_cast<int>(install.size()) >= size) return 0;
  std::memcpy(folder, install.c_str(), install.size() + 1);
  return 1;
}

extern "C" void DemoRemoveInstallation(const char* folder) { platform::DeleteTree(folder); }
