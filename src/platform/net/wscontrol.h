// The layer's side of WsControl (platform/tdiinfo.h): the check of a call's arguments, kept
// apart from the kernel so that it can be fed any bytes, and the reading of the namespace's IP
// counters. Only the layer includes this, and its tests.
#pragma once

#include <string>

#include "platform/tdiinfo.h"

namespace vemto_platform {

struct WsControlRequest {
  enum Kind { kStatistics, kRouteTable, kAddressTable, kSetRoute };
  Kind kind = kStatistics;
  IPRouteEntry route{};       // kSetRoute: the entry to write
  DWORD responseCapacity = 0;  // queries: the response buffer's size in bytes
};

// Checks one call: NO_ERROR with *out filled for the shapes WsControl answers, otherwise
// ERROR_INVALID_PARAMETER. The request's bytes are read only once its length is the record's and
// the pointer is not null; the response buffer is never read. responseLength is null when the
// caller gave none.
DWORD ParseWsControlRequest(DWORD protocol, DWORD action, const void* request, DWORD requestLength,
                            const void* response, const DWORD* responseLength, WsControlRequest* out);

// The IP counters of the kernel's SNMP statistics text (its "Ip:" name and value lines) into the
// statistics record; the counters the text lacks, and the three counts, are left as they are.
void ParseIpSnmpCounters(const std::string& text, IPSNMPInfo* out);

}  // namespace vemto_platform
