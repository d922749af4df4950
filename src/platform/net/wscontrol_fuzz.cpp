// WsControl's request check on arbitrary bytes (never the kernel): the first byte picks the
// action, the next four the response length, the rest is the request at its exact length. Only
// the exact shapes are accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/net/wscontrol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const DWORD action = data[0] & 3;
  DWORD responseLength;
  memcpy(&responseLength, data + 1, 4);
  const size_t length = size - 5;
  std::unique_ptr<uint8_t[]> request(new uint8_t[length ? length : 1]);
  if (length) memcpy(request.get(), data + 5, length);
  uint8_t response[1];  // never read, never written by the check
  vemto_platform::WsControlRequest r;
  DWORD rc = vemto_platform::ParseWsControlRequest(6, action, length ? request.get() : nullptr,
                                                   static_cast<DWORD>(length), response,
                                                   data[0] & 4 ? nullptr : &responseLength, &r);
  if (rc != 0) return 0;
  TDIObjectID id;
  memcpy(&id, request.get(), sizeof id);
  if (id.toi_entity.tei_entity != CL_NL_ENTITY || id.toi_entity.tei_instance != 0 ||
      id.toi_class != INFO_CLASS_PROTOCOL || id.toi_type != INFO_TYPE_PROVIDER)
    abort();
  switch (r.kind) {
    case vemto_platform::WsControlRequest::kSetRoute:
      if (action != 1 || length != 72 || id.toi_id != IP_MIB_RTTABLE_ENTRY_ID) abort();
      if (memcmp(&r.route, request.get() + 24, sizeof r.route) != 0) abort();
      break;
    case vemto_platform::WsControlRequest::kStatistics:
      if (action != 0 || length != 36 || id.toi_id != IP_MIB_STATS_ID || responseLength < 92) abort();
      break;
    case vemto_platform::WsControlRequest::kRouteTable:
      if (action != 0 || length != 36 || id.toi_id != IP_MIB_RTTABLE_ENTRY_ID || responseLength % 48) abort();
      break;
    case vemto_platform::WsControlRequest::kAddressTable:
      if (action != 0 || length != 36 || id.toi_id != IP_MIB_ADDRTABLE_ENTRY_ID || responseLength % 24) abort();
      break;
  }
  IPSNMPInfo info;
  memset(&info, 0, sizeof info);
  vemto_platform::ParseIpSnmpCounters(std::string(reinterpret_cast<const char*>(data), size), &info);
  return 0;
}
