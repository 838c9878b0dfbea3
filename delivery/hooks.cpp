/*
 * Hands out the shared hook table kept in module state and writes delivery's SMTP log lines.
 */
#include "delivery/hooks.h"

#include "core/state.h"
#include "platform/process.h"
#include "store/logwriter.h"

namespace delivery {

DeliveryHooks& Hooks() { return core::ModuleState<DeliveryHooks>(); }

void LogDelivery(const std::string& text) {
  store::WriteLog(platform::CurrentThreadId(), 0, "SMTP", text, 1);
}

}  // namespace delivery
