// WsControl of the old socket library: the IP entity's statistics, route and address tables and
// route writes, over the layer's IP Helper (platform/tdiinfo.h).
#include "platform/net/wscontrol.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"

namespace vemto_platform {
namespace {

// The protocol number every request must carry; ParseWsControlRequest refuses any other.
const DWORD kTcpProtocol = 6;  // IPPROTO_TCP: the only protocol whose information this answers

bool IsIpEntity(const TDIObjectID& id) {
  // Only instance 0 of the network-layer entity, asked for provider information of the protocol
  // class, is answered.
  return id.toi_entity.tei_entity == CL_NL_ENTITY && id.toi_entity.tei_instance == 0 &&
         id.toi_class == INFO_CLASS_PROTOCOL && id.toi_type == INFO_TYPE_PROVIDER;
}

}  // namespace

DWORD ParseWsControlRequest(DWORD protocol, DWORD action, const void* request, DWORD requestLength,
                            const void* response, const DWORD* responseLength, WsControlRequest* out) {
  // The request is checked and classified here before anything is read from the system, so
  // WsControl acts only on a fully validated WsControlRequest.
  if (protocol != kTcpProtocol || !request || !out) return ERROR_INVALID_PARAMETER;
  if (action == WSCNTL_TCPIP_QUERY_INFO) {
    if (requestLength != TCP_QUERY_REQUEST_SIZE || !responseLength) return ERROR_INVALID_PARAMETER;
    TCP_REQUEST_QUERY_INFORMATION_EX query;
    // The request is copied into an aligned local before its fields are read, since the caller's
    // buffer may be unaligned.
    memcpy(&query, request, sizeof query);
    if (!IsIpEntity(query.ID)) return ERROR_INVALID_PARAMETER;
    const DWORD capacity = *responseLength;
    // A zero capacity with a null response buffer is accepted; a nonzero capacity needs a buffer.
    if (capacity && !response) return ERROR_INVALID_PARAMETER;
    switch (query.ID.toi_id) {
      case IP_MIB_STATS_ID:
        // Statistics need room for one whole IPSNMPInfo, while the tables below accept any whole
        // multiple of their record size, zero included.
        if (capacity < sizeof(IPSNMPInfo)) return ERROR_INVALID_PARAMETER;
        out->kind = WsControlRequest::kStatistics;
        break;
      case IP_MIB_RTTABLE_ENTRY_ID:
        if (capacity % sizeof(IPRouteEntry)) return ERROR_INVALID_PARAMETER;
        out->kind = WsControlRequest::kRouteTable;
        break;
      case IP_MIB_ADDRTABLE_ENTRY_ID:
        if (capacity % sizeof(IPAddrEntry)) return ERROR_INVALID_PARAMETER;
        out->kind = WsControlRequest::kAddressTable;
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
    out->responseCapacity = capacity;
    return NO_ERROR;
  }
  if (action == WSCNTL_TCPIP_SET_INFO) {
    // A set answers nothing: a response buffer given a size is a request of some other kind.
    if (requestLength != TCP_SET_ROUTE_REQUEST_SIZE || (responseLength && *responseLength))
      return ERROR_INVALID_PARAMETER;
    const BYTE* bytes = static_cast<const BYTE*>(request);
    TDIObjectID id;
    unsigned int bufferSize;
    memcpy(&id, bytes, sizeof id);
    // The buffer size and the route record are read at their offsets in
    // TCP_REQUEST_SET_INFORMATION_EX, again through memcpy, so the request need not be aligned.
    memcpy(&bufferSize, bytes + offsetof(TCP_REQUEST_SET_INFORMATION_EX, BufferSize), sizeof bufferSize);
    if (!IsIpEntity(id) || id.toi_id != IP_MIB_RTTABLE_ENTRY_ID || bufferSize != sizeof(IPRouteEntry))
      return ERROR_INVALID_PARAMETER;
    out->kind = WsControlRequest::kSetRoute;
    memcpy(&out->route, bytes + offsetof(TCP_REQUEST_SET_INFORMATION_EX, Buffer), sizeof out->route);
    out->responseCapacity = 0;
    return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}

void ParseIpSnmpCounters(const std::string& text, IPSNMPInfo* out) {
  std::istringstream lines(text);
  std::string line, names, values;
  while (std::getline(lines, line)) {
    // The file holds an "Ip: " line of names followed by an "Ip: " line of values; the first such
    // line is kept as names, the second as values, and reading stops there.
    if (line.compare(0, 4, "Ip: ") != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  struct Field {
    const char* name;
    ULONG IPSNMPInfo::*field;
  };
  static const Field kFields[] = {
      {"Forwarding", &IPSNMPInfo::ipsi_forwarding},       {"DefaultTTL", &IPSNMPInfo::ipsi_defaultttl},
      {"InReceives", &IPSNMPInfo::ipsi_inreceives},       {"InHdrErrors", &IPSNMPInfo::ipsi_inhdrerrors},
      {"InAddrErrors", &IPSNMPInfo::ipsi_inaddrerrors},   {"ForwDatagrams", &IPSNMPInfo::ipsi_forwdatagrams},
      {"InUnknownProtos", &IPSNMPInfo::ipsi_inunknownprotos}, {"InDiscards", &IPSNMPInfo::ipsi_indiscards},
      {"InDelivers", &IPSNMPInfo::ipsi_indelivers},       {"OutRequests", &IPSNMPInfo::ipsi_outrequests},
      {"OutDiscards", &IPSNMPInfo::ipsi_outdiscards},     {"OutNoRoutes", &IPSNMPInfo::ipsi_outnoroutes},
      {"ReasmTimeout", &IPSNMPInfo::ipsi_reasmtimeout},   {"ReasmReqds", &IPSNMPInfo::ipsi_reasmreqds},
      {"ReasmOKs", &IPSNMPInfo::ipsi_reasmoks},           {"ReasmFails", &IPSNMPInfo::ipsi_reasmfails},
      {"FragOKs", &IPSNMPInfo::ipsi_fragoks},             {"FragFails", &IPSNMPInfo::ipsi_fragfails},
      {"FragCreates", &IPSNMPInfo::ipsi_fragcreates},
  };
  // The "Ip: " prefix is cut from both lines; if either line is missing its stream is empty and no
  // field is set.
  std::istringstream n(names.size() > 4 ? names.substr(4) : std::string());
  std::istringstream v(values.size() > 4 ? values.substr(4) : std::string());
  std::string name, value;
  // Names and values are paired by position and pairing stops at the shorter line; names not in
  // kFields are skipped.
  while (n >> name && v >> value) {
    // Counters are unsigned decimal; the record keeps their low 32 bits, as a wrapping counter.
    if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long long x = 0;
    // For example "4294967306" becomes 10 once cast to the 32-bit field.
    for (char c : value) x = x * 10 + static_cast<unsigned long long>(c - '0');
    for (const Field& f : kFields)
      if (name == f.name) out->*f.field = static_cast<ULONG>(x);
  }
}

namespace {

// A table of IP Helper's size protocol (the route or the IPv4 address table) as its rows; the
// table may grow between the calls.
template <typename Table, typename Row>
DWORD ReadTable(DWORD (*read)(Table*, PULONG, BOOL), std::vector<Row>* rows) {
  rows->clear();
  std::vector<BYTE> buffer;
  ULONG size = 0;
  // The first call passes a null table to learn the size; each ERROR_INSUFFICIENT_BUFFER
  // reallocates to the reported size, and five such rounds without success give up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto* table = buffer.empty() ? nullptr : reinterpret_cast<Table*>(buffer.data());
    DWORD rc = read(table, &size, TRUE);
    // An empty table is reported as success with no rows.
    if (rc == ERROR_NO_DATA) return NO_ERROR;
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.assign(size, 0);
      continue;
    }
    if (rc != NO_ERROR) return rc;
    rows->assign(table->table, table->table + table->dwNumEntries);
    return NO_ERROR;
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

DWORD ReadRoutes(std::vector<MIB_IPFORWARDROW>* rows) { return ReadTable(&GetIpForwardTable, rows); }
DWORD ReadAddresses(std::vector<MIB_IPADDRROW>* rows) { return ReadTable(&GetIpAddrTable, rows); }

std::string ReadText(const char* path) {
  // A file that cannot be opened reads as an empty string, which leaves every counter at zero.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

DWORD Statistics(IPSNMPInfo* info) {
  // Zeroed first, so counters absent from the snmp text stay 0.
  memset(info, 0, sizeof *info);
  std::vector<MIB_IPFORWARDROW> routes;
  std::vector<MIB_IPADDRROW> addresses;
  std::vector<NetlinkLink> links;
  DWORD rc = ReadRoutes(&routes);
  if (rc == NO_ERROR) rc = ReadAddresses(&addresses);
  if (rc == NO_ERROR) rc = NetlinkLinks(&links);
  // All three reads must succeed before the counters are parsed; the first error found is
  // returned.
  if (rc != NO_ERROR) return rc;
  // The calling thread's namespace: a thread that entered another one reads that one's counters.
  ParseIpSnmpCounters(ReadText("/proc/thread-self/net/snmp"), info);
  // The counts come from the tables just read, not from the snmp text.
  info->ipsi_numif = static_cast<ULONG>(links.size());
  info->ipsi_numaddr = static_cast<ULONG>(addresses.size());
  info->ipsi_numroutes = static_cast<ULONG>(routes.size());
  return NO_ERROR;
}

// As many whole records as the buffer holds; ERROR_MORE_DATA when some did not fit.
template <typename Record, typename Row, typename Convert>
DWORD PutRecords(const std::vector<Row>& rows, Convert convert, void* response, DWORD capacity, DWORD* written) {
  const size_t fit = capacity / sizeof(Record);
  // Writes min(rows, fit) records; for example 5 rows into a capacity of 3 records writes 3 and
  // returns ERROR_MORE_DATA, and a zero capacity writes none.
  const size_t n = rows.size() < fit ? rows.size() : fit;
  BYTE* at = static_cast<BYTE*>(response);
  for (size_t i = 0; i < n; ++i) {
    Record record = convert(rows[i]);
    // Each record is copied with memcpy so the response buffer need not be aligned.
    memcpy(at + i * sizeof(Record), &record, sizeof record);
  }
  *written = static_cast<DWORD>(n * sizeof(Record));
  return n < rows.size() ? ERROR_MORE_DATA : NO_ERROR;
}

IPRouteEntry RouteRecord(const MIB_IPFORWARDROW& r) {
  IPRouteEntry e{};
  e.ire_dest = r.dwForwardDest;
  e.ire_index = r.dwForwardIfIndex;
  e.ire_metric1 = r.dwForwardMetric1;
  e.ire_metric2 = r.dwForwardMetric2;
  e.ire_metric3 = r.dwForwardMetric3;
  e.ire_metric4 = r.dwForwardMetric4;
  e.ire_nexthop = r.dwForwardNextHop;
  e.ire_type = r.dwForwardType;
  e.ire_proto = r.dwForwardProto;
  e.ire_age = r.dwForwardAge;
  e.ire_mask = r.dwForwardMask;
  e.ire_metric5 = r.dwForwardMetric5;
  return e;
}

IPAddrEntry AddressRecord(const MIB_IPADDRROW& r) {
  IPAddrEntry e{};
  e.iae_addr = r.dwAddr;
  e.iae_index = r.dwIndex;
  e.iae_mask = r.dwMask;
  e.iae_bcastaddr = r.dwBCastAddr;
  e.iae_reasmsize = r.dwReasmSize;
  // The IP Helper row's unused1 and wType fields are carried into the record's context and pad
  // fields.
  e.iae_context = r.unused1;
  e.iae_pad = r.wType;
  return e;
}

// Maps the record back onto an IP Helper route row for the create, set and delete calls.
MIB_IPFORWARDROW ForwardRow(const IPRouteEntry& e) {
  MIB_IPFORWARDROW r{};
  r.dwForwardDest = e.ire_dest;
  r.dwForwardMask = e.ire_mask;
  r.dwForwardNextHop = e.ire_nexthop;
  r.dwForwardIfIndex = e.ire_index;
  r.dwForwardType = e.ire_type;
  r.dwForwardProto = e.ire_proto;
  r.dwForwardAge = e.ire_age;
  r.dwForwardMetric1 = e.ire_metric1;
  r.dwForwardMetric2 = e.ire_metric2;
  r.dwForwardMetric3 = e.ire_metric3;
  r.dwForwardMetric4 = e.ire_metric4;
  r.dwForwardMetric5 = e.ire_metric5;
  return r;
}

}  // namespace
}  // namespace vemto_platform

DWORD WsControl(DWORD Protocol, DWORD Action, LPVOID RequestBuffer, LPDWORD RequestLength, LPVOID ResponseBuffer,
                LPDWORD ResponseLength) {
  using namespace vemto_platform;
  // The request length is needed before parsing, so a null pointer is refused here.
  if (!RequestLength) return ERROR_INVALID_PARAMETER;
  WsControlRequest request;
  DWORD rc = ParseWsControlRequest(Protocol, Action, RequestBuffer, *RequestLength, ResponseBuffer, ResponseLength,
                                   &request);
  if (rc != NO_ERROR) return rc;
  switch (request.kind) {
    case WsControlRequest::kStatistics: {
      IPSNMPInfo info;
      rc = Statistics(&info);
      if (rc != NO_ERROR) return rc;
      // The parser has already checked that the response buffer holds a whole IPSNMPInfo.
      memcpy(ResponseBuffer, &info, sizeof info);
      *ResponseLength = sizeof info;
      return NO_ERROR;
    }
    case WsControlRequest::kRouteTable: {
      std::vector<MIB_IPFORWARDROW> rows;
      rc = ReadRoutes(&rows);
      if (rc != NO_ERROR) return rc;
      return PutRecords<IPRouteEntry>(rows, RouteRecord, ResponseBuffer, request.responseCapacity, ResponseLength);
    }
    case WsControlRequest::kAddressTable: {
      std::vector<MIB_IPADDRROW> rows;
      rc = ReadAddresses(&rows);
      if (rc != NO_ERROR) return rc;
      return PutRecords<IPAddrEntry>(rows, AddressRecord, ResponseBuffer, request.responseCapacity, ResponseLength);
    }
    case WsControlRequest::kSetRoute: {
      MIB_IPFORWARDROW row = ForwardRow(request.route);
      // A route record whose type is MIB_IPROUTE_TYPE_INVALID deletes the route; any other type
      // creates it, and an already existing route is updated in place.
      if (request.route.ire_type == MIB_IPROUTE_TYPE_INVALID) return DeleteIpForwardEntry(&row);
      rc = CreateIpForwardEntry(&row);
      if (rc == ERROR_OBJECT_ALREADY_EXISTS) rc = SetIpForwardEntry(&row);
      return rc;
    }
  }
  // Reached only if the parser sets a kind outside the four cases above.
  return ERROR_INVALID_PARAMETER;
}
