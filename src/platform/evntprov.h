// Event tracing providers.
//
// The tracing controller of this system is the event log's channel configuration, as the Windows
// event log service is for manifest channels: an installed manifest is recorded in the registry
// (64-bit view) under HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT:
//   Publishers\{provider GUID}\ChannelReferences\<n>   default value: the channel's path,
//                                                       "Id" (REG_DWORD): its channel number;
//   Channels\<channel path>                             "Enabled" (REG_DWORD): 1 when enabled.
// Channel reference n stands for the keyword bit 63 - n, the channel keyword a manifest gives its
// channels in their order. A provider is enabled, at every level (level 0), for the keywords of
// its enabled channels: its enable callback is called inside EventRegister when any is enabled,
// and again whenever a channel's configuration changes while it is registered (a channel
// installed after the registration counts from the next one).
//
// An event written for an enabled channel (by the descriptor's channel number) is appended as one
// line to VEMTO_ROOT/var/log/vemto/events/<channel path>.log ("/" and other characters that a
// file name cannot hold become "_"; the folder and files are root's alone):
//   <UTC time> provider={GUID} pid=<n> tid=<n> id=<n> version=<n> channel=<n> level=<n> opcode=<n>
//   task=<n> keyword=0x<hex> then one data=... per non-empty data descriptor: a UTF-16 string
//   with its terminator as "text" (with \" \\ \n \r \t \xHH escapes), anything else as 0x<hex>.
// Events for channels that are not enabled go nowhere, and the write succeeds, as with no session.
#pragma once

#include "platform/types.h"

typedef ULONGLONG REGHANDLE, *PREGHANDLE;
typedef const GUID* LPCGUID;

typedef struct _EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
} EVENT_DESCRIPTOR, *PEVENT_DESCRIPTOR;
typedef const EVENT_DESCRIPTOR* PCEVENT_DESCRIPTOR;

typedef struct _EVENT_DATA_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  union {
    ULONG Reserved;
    struct {
      UCHAR Type;
      UCHAR Reserved1;
      USHORT Reserved2;
    };
  };
} EVENT_DATA_DESCRIPTOR, *PEVENT_DATA_DESCRIPTOR;

typedef struct _EVENT_FILTER_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;

#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0u
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1u
#define EVENT_CONTROL_CODE_CAPTURE_STATE 2u

typedef void(WINAPI* PENABLECALLBACK)(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                      ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                      PVOID CallbackContext);

// Results are Windows error codes (ERROR_SUCCESS on success).
ULONG EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext, PREGHANDLE RegHandle);
ULONG EventUnregister(REGHANDLE RegHandle);
ULONG EventWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId,
                         LPCGUID RelatedActivityId, ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData);
