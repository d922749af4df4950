// The event-tracing provider "Vemto Networks-Sentrels" of the program's instrumentation manifest:
// its channels, levels and events, and the provider glue (registration, the enable callback with
// its enable bits, and event writing).
#pragma once

#include <atomic>

#include "platform/windows.h"

namespace SentrelsEvents {

extern const GUID kProviderId;  // {049620CC-0B42-4955-861C-02DABC502277}
const WCHAR kProviderName[] = u"Vemto Networks-Sentrels";
const WCHAR kAdminChannel[] = u"Vemto Networks-Sentrels/Admin";
const WCHAR kOperationalChannel[] = u"Vemto Networks-Sentrels/Operational";
const UCHAR kAdminChannelValue = 16;
const UCHAR kOperationalChannelValue = 17;
const ULONGLONG kAdminKeyword = 0x8000000000000000ull;
const ULONGLONG kOperationalKeyword = 0x4000000000000000ull;

// The events; identifiers equal the log levels of the records they carry.
extern const EVENT_DESCRIPTOR kEventAlways;       // 0: Admin, informational, four fields
extern const EVENT_DESCRIPTOR kEventError;        // 1: Admin, error
extern const EVENT_DESCRIPTOR kEventWarning;      // 2: Admin, warning
extern const EVENT_DESCRIPTOR kEventInformation;  // 48: Admin, informational
extern const EVENT_DESCRIPTOR kEventDebug;        // 80: Operational, verbose
extern const EVENT_DESCRIPTOR kEventTrace;        // 112: Operational, verbose
extern const EVENT_DESCRIPTOR kEventRecord;       // 1024: Admin, informational, one text field

// Enable bits: 0 Admin at informational (events 0, 48, 1024), 1 Admin at error (1), 2 Admin at
// warning (2), 3 Operational at verbose (80, 112).
const int kEnableBitCount = 4;

// The provider context, one per process.
struct ProviderContext {
  REGHANDLE registrationHandle;
  UCHAR level;
  ULONGLONG matchAnyKeyword;
  ULONGLONG matchAllKeyword;
  std::atomic<bool> isEnabled;
  std::atomic<ULONG> enableBits;  // read by writers without a lock
};
extern ProviderContext g_context;

// Registers the provider when it is not registered; ERROR_SUCCESS or the platform's status.
ULONG Register();
void Unregister();
bool IsBitEnabled(int bit);
// Writes the event with its fields after the empty provider-traits descriptor.
ULONG Write(const EVENT_DESCRIPTOR& descriptor, ULONG fieldCount, const EVENT_DATA_DESCRIPTOR* fields);
// The platform's enable callback (EVENT_CONTROL_CODE_ENABLE_PROVIDER or _DISABLE_PROVIDER).
void WINAPI EnableCallback(LPCGUID sourceId, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                           ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context);

}  // namespace SentrelsEvents
