#include "delivery/spamscope.h"

#include "core/address.h"
#include "delivery/settings.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/groups.h"

namespace delivery {

namespace {

constexpr size_t kDomainAntiSpam = 879;        // domain setting 17
constexpr uint8_t kInstantAntiSpamRefused = 0x20;  // service refusals byte

bool ForAddress(const std::string& address, const platform::RecordView* given) {
  std::string domain = core::GetAddressDomain(address);
  if (domain.empty()) domain = store::GetDomainNameByIndex(0);
  bool found = false;
  platform::Record own(store::kUserRecordSize);
  platform::RecordView account;
  if (given && given->data()) {
    account = *given;
    found = true;
  } else {
    found = store::FindAccount(address, own, true);
    account = own;
  }
  const bool enabled = found && account.U8(store::useroff::kAccountType) == store::kUserAccount &&
                       (account.U8(store::useroff::kServiceRefusals) & kInstantAntiSpamRefused) == 0;
  platform::Record dom(store::kDomainRecordSize);
  const bool domainFlag = store::LoadDomainRecord(domain, dom) && dom.U8(kDomainAntiSpam) != 0;
  switch (store::ConfigInt(setting::kAntiSpamMode) & ~1) {
    case 0: return domainFlag == enabled;
    case 2: return store::IsAddressInMemberList(address, store::ConfigText(setting::kAntiSpamMembers));
    case 4: return domainFlag;
    case 8: return enabled;
    default: return false;
  }
}

}  // namespace

bool IsAntiSpamEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account,
                                    bool any, bool useOther) {
  if (!any) {
    const std::string address = useOther ? c.OtherRecipients : CurrentRecipientAddress(c);
    return ForAddress(address, account);
  }
  const uint16_t saved = c.CurrentRecipient;
  bool result = false;
  for (uint16_t i = 0; i < c.RecipientCount && !result; ++i) {
    c.CurrentRecipient = i;
    result = ForAddress(CurrentRecipientAddress(c), account);
  }
  c.CurrentRecipient = saved;
  return result;
}

}  // namespace delivery
