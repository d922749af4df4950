/*
 * Defines the provider's identity, event descriptors and process-wide context, and turns the
 * platform's enable notifications into a bitmask that writers read without a lock. Register passes
 * EnableCallback and g_context to EventRegister; the callback stores the session's level and
 * keywords and recomputes enableBits from kEnableBits. IsBitEnabled tests one bit, and Write sends
 * an event through the registration handle.
 */
#include "servicehost/sentrels_events.h"

#include <vector>

namespace SentrelsEvents {

const GUID kProviderId = {0x049620CC, 0x0B42, 0x4955, {0x86, 0x1C, 0x02, 0xDA, 0xBC, 0x50, 0x22, 0x77}};

// Fields in EVENT_DESCRIPTOR order: id, version, channel, level, opcode, task, keyword.
const EVENT_DESCRIPTOR kEventAlways = {0, 0, kAdminChannelValue, 4, 0, 0, kAdminKeyword};
const EVENT_DESCRIPTOR kEventError = {1, 0, kAdminChannelValue, 2, 0, 0, kAdminKeyword};
const EVENT_DESCRIPTOR kEventWarning = {2, 0, kAdminChannelValue, 3, 0, 0, kAdminKeyword};
const EVENT_DESCRIPTOR kEventInformation = {48, 0, kAdminChannelValue, 4, 0, 0, kAdminKeyword};
const EVENT_DESCRIPTOR kEventDebug = {80, 0, kOperationalChannelValue, 5, 0, 0, kOperationalKeyword};
const EVENT_DESCRIPTOR kEventTrace = {112, 0, kOperationalChannelValue, 5, 0, 0, kOperationalKeyword};
const EVENT_DESCRIPTOR kEventRecord = {1024, 0, kAdminChannelValue, 4, 0, 0, kAdminKeyword};

ProviderContext g_context = {};

namespace {

struct EnableBit {
  ULONGLONG keyword;
  UCHAR level;
};
// Entry i sets bit i, so this order must match the bit numbers writers pass to IsBitEnabled.
const EnableBit kEnableBits[kEnableBitCount] = {
    {kAdminKeyword, 4},
    {kAdminKeyword, 2},
    {kAdminKeyword, 3},
    {kOperationalKeyword, 5},
};

}  // namespace

ULONG Register() {
  // A second call while registered does nothing and reports success.
  if (g_context.registrationHandle) return ERROR_SUCCESS;
  return EventRegister(&kProviderId, EnableCallback, &g_context, &g_context.registrationHandle);
}

void Unregister() {
  if (!g_context.registrationHandle) return;
  EventUnregister(g_context.registrationHandle);
  // Zeroing the handle lets Register register again and makes a repeated Unregister a no-op.
  g_context.registrationHandle = 0;
}

bool IsBitEnabled(int bit) { return (g_context.enableBits.load(std::memory_order_relaxed) >> bit) & 1u; }

ULONG Write(const EVENT_DESCRIPTOR& descriptor, ULONG fieldCount, const EVENT_DATA_DESCRIPTOR* fields) {
  // One slot more than the fields: kEventRecord's single text field is sent as two descriptors.
  std::vector<EVENT_DATA_DESCRIPTOR> data(fieldCount + 1);
  data[0] = EVENT_DATA_DESCRIPTOR{};  // the provider traits: none
  for (ULONG i = 0; i < fieldCount; ++i) data[i + 1] = fields[i];
  return EventWriteTransfer(g_context.registrationHandle, &descriptor, nullptr, nullptr, fieldCount + 1, data.data());
}

void WINAPI EnableCallback(LPCGUID, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                           ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR, PVOID context) {
  auto* ctx = static_cast<ProviderContext*>(context);
  if (!ctx) return;
  if (isEnabled == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
    ctx->level = level;
    ctx->matchAnyKeyword = matchAnyKeyword;
    ctx->matchAllKeyword = matchAllKeyword;
    ctx->isEnabled = true;
    ULONG bits = 0;
    for (int i = 0; i < kEnableBitCount; ++i) {
      const EnableBit& b = kEnableBits[i];
      // Level 0 passes everything; otherwise a bit passes when its level is at most the session's,
      // e.g. level 3 passes the error and warning bits but not informational (4).
      const bool levelOk = b.level <= level || level == 0;
      // An all-keyword of 0 always matches, since any keyword AND 0 equals 0.
      const bool keywordOk =
          b.keyword == 0 || ((b.keyword & matchAnyKeyword) != 0 && (b.keyword & matchAllKeyword) == matchAllKeyword);
      if (levelOk && keywordOk) bits |= 1u << i;
    }
    ctx->enableBits = bits;
  } else if (isEnabled == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
    ctx->isEnabled = false;
    ctx->level = 0;
    ctx->matchAnyKeyword = 0;
    ctx->matchAllKeyword = 0;
    ctx->enableBits = 0;
  }
}

}  // namespace SentrelsEvents
