// The automation server of libapi.so: its classes call this library's
// flat routines, have the full interfaces and initialise the library when
// an object is created.
#include "api/account_settings.h"
#include "api/accounts.h"
#include "api/backup.h"
#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/domains.h"
#include "api/frame.h"
#include "api/remote.h"
#include "api/schedules.h"
#include "api/settings.h"
#include "api/wiring.h"
#include "store/domains.h"
#include "store/userstats.h"

namespace api::com {

namespace {

// Builds the one constant table through which the automation server reaches the library: flat
// routines as function pointers, plus hooks, member counts and flags. Entries point at the
// implementations or at small adapters where the entry wants another argument list or result;
// saving the configuration, for instance, is reported by the written flag, which starts false, and
// not by the return value of SaveConfigImpl. The entries bypass the export frames, so the wiring
// that Guard does is handed over separately as enterLibrary.
int32_t SaveConfigWritten() {
  bool written = false;
  SaveConfigImpl(&written);
  return written ? kOk : kFailed;
}

// Both initialiser lists go by position. Several routines are called with the same arguments (the
// domain, user and remote-account setting getters, for example), so a swapped pair may compile and
// still reach the wrong routine; keep the order in step with the declarations.
const ServerForm kForm = {
    /*typeLibName=*/"QuorvelServer",
    /*typeLibHelp=*/"Quorvel Server COM",
    /*aliasPrefix=*/"PeltoCOM",
    /*enterLibrary=*/&EnsureWired,
    /*startObject=*/&InitFromHostProgram,
    /*apiObjectMembers=*/47,
    /*accountObjectMembers=*/19,
    /*statisticsObjectMembers=*/7,
    FlatEntries{
        &DoneImpl,
        &InitImpl,
        &UpdateConfigurationImpl,
        &SaveConfigWritten,
        &GetConfigSettingImpl,
        &SetConfigSettingImpl,
        &BackupConfigImpl,
        &RestoreConfigImpl,
        [](std::string_view from, std::string_view to, std::string_view filter, bool perDay,
           std::string_view out) { return store::ExportUserStatistics(from, to, filter, perDay, out); },
        &DomainIndexOf,
        &GetDomainIndexImpl,
        &DeleteDomainImpl,
        &RenameDomainImpl,
        &LoadDomainImpl,
        &AddDomainImpl,
        &SaveDomainChangesImpl,
        &GetDomainSettingImpl,
        &SetDomainSettingImpl,
        &SetDomainDefaultsImpl,
        &store::GetDomainBinding,
        [](int32_t index, std::string_view text) {
          // The entry must yield a bool, so the adapter answers true once SetDomainBinding has
          // returned.
          store::SetDomainBinding(index, text);
          return true;
        },
        &GetUserIndexImpl,
        &LoadUserImpl,
        [](const char* domain, const void* buffer, int32_t size) {
          return AddUserImpl(domain, buffer, size);
        },
        &SaveUserImpl,
        &GetUserSettingImpl,
        &SetUserSettingImpl,
        &AuthenticateUserImpl,
        [](const char* domain, int32_t index, const void* buffer, int32_t size,
           std::string_view heldFirstAlias) {
          // Unlike the flat SaveUser, this write carries heldFirstAlias beside the index, as does
          // the delete below.
          return SaveUserHeld(domain, index, buffer, size, heldFirstAlias);
        },
        [](const char* domain, int32_t index, std::string_view heldFirstAlias) {
          return DeleteUserHeld(domain, index, heldFirstAlias);
        },
        &LoadRAImpl,
        &DeleteRAImpl,
        &GetRASettingImpl,
        &SetRASettingImpl,
        &GetScheduleSettingImpl,
        &SetScheduleSettingImpl,
    },
    /*resolveVariable=*/&ResolveVariableOrShippedNumber,
    /*readConfigSetting=*/&GetConfigSettingGrow,
    /*createTables=*/&CreateTablesFor,
    /*dropTables=*/&DropTablesFor,
    /*beforeDomainLookup=*/[] {},
    /*domainsLowerCased=*/true,
    /*selectService=*/&SelectServiceByTableName,
    /*accountSaving=*/AccountSaving::DefaultsAndHeldWrites,
    /*hashLogin=*/&HashLoginWithExtraData,
};

}  // namespace

const ServerForm& Form() { return kForm; }

}  // namespace api::com
