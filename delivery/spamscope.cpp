/*
 * Decides per address whether a recipient feature applies, by weighing the account record, the
 * domain record and a configured mode against each other. IsEnabledForRecipients picks the address
 * or walks the recipient list, and ForAddress gives the verdict for one address. A RecipientScope
 * says which settings, domain byte and refusal bit to read, so two features share the same logic.
 */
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
constexpr size_t kDomainChallenge = 878;       // domain setting 20
constexpr uint8_t kInstantAntiSpamRefused = 0x20;  // service refusals byte
constexpr uint8_t kChallengeRefused = 0x80;

bool ForAddress(const std::string& address, const platform::RecordView* given,
                const RecipientScope& scope) {
  // An address without a domain is judged under the first domain.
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
  // The test of found comes first, so no field of a record that was not loaded is read. A set
  // refusal bit means the account opted out.
  const bool enabled = found && account.U8(store::useroff::kAccountType) == store::kUserAccount &&
                       (account.U8(store::useroff::kServiceRefusals) & scope.refusedBit) == 0;
  platform::Record dom(store::kDomainRecordSize);
  const bool domainFlag = store::LoadDomainRecord(domain, dom) && dom.U8(scope.domainFlag) != 0;
  // Bit 0 is masked off, so modes 4 and 5 choose the same case.
  switch (store::ConfigInt(scope.modeSetting) & ~1) {
    // For a user account the refusal bit flips the domain's default: flag 1 with the bit clear
    // gives true, flag 0 with the bit clear gives false.
    case 0: return domainFlag == enabled;
    case 2: return store::IsAddressInMemberList(address, store::ConfigText(scope.membersSetting));
    case 4: return domainFlag;
    case 8: return enabled;
    default: return false;
  }
}

}  // namespace

const RecipientScope kAntiSpamScope{setting::kAntiSpamMode, setting::kAntiSpamMembers,
                                    kDomainAntiSpam, kInstantAntiSpamRefused};
const RecipientScope kChallengeScope{store::setting::kChallengeBypassByte,
                                     store::setting::kChallengeResponseText, kDomainChallenge,
                                     kChallengeRefused};

bool IsEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account, bool any,
                            bool useOther, const RecipientScope& scope) {
  if (!any) {
    const std::string address = useOther ? c.OtherRecipients : CurrentRecipientAddress(c);
    return ForAddress(address, account, scope);
  }
  // CurrentRecipientAddress works from CurrentRecipient, so the loop moves that index through the
  // list and must put it back for the caller. With no recipients the answer is false.
  const uint32_t saved = c.CurrentRecipient;
  bool result = false;
  for (uint32_t i = 0; i < c.RecipientCount && !result; ++i) {
    c.CurrentRecipient = i;
    result = ForAddress(CurrentRecipientAddress(c), account, scope);
  }
  c.CurrentRecipient = saved;
  return result;
}

bool IsAntiSpamEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account,
                                    bool any, bool useOther) {
  return IsEnabledForRecipients(c, account, any, useOther, kAntiSpamScope);
}

}  // namespace delivery
