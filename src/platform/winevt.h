// The event log's channel configuration (see platform/evntprov.h for where it is kept). A channel
// that has no configuration key is not found (ERROR_EVT_CHANNEL_NOT_FOUND); its "Enabled" value
// is the one property offered.
#pragma once

#include "platform/types.h"

typedef HANDLE EVT_HANDLE;

typedef enum _EVT_CHANNEL_CONFIG_PROPERTY_ID {
  EvtChannelConfigEnabled = 0,
} EVT_CHANNEL_CONFIG_PROPERTY_ID;

typedef enum _EVT_VARIANT_TYPE {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeBoolean = 13,
} EVT_VARIANT_TYPE;

typedef struct _EVT_VARIANT {
  union {
    BOOL BooleanVal;
    LPCWSTR StringVal;
    ULONGLONG UInt64Val;
  };
  DWORD Count;
  DWORD Type;
} EVT_VARIANT, *PEVT_VARIANT;

// The local computer only (Session null).
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE Session, LPCWSTR ChannelPath, DWORD Flags);
BOOL EvtGetChannelConfigProperty(EVT_HANDLE ChannelConfig, EVT_CHANNEL_CONFIG_PROPERTY_ID PropertyId, DWORD Flags,
                                 DWORD PropertyValueBufferSize, PEVT_VARIANT PropertyValueBuffer,
                                 PDWORD PropertyValueBufferUsed);
BOOL EvtClose(EVT_HANDLE Object);
