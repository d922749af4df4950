/*
 * Wraps the IP Helper library for route, address and interface tables, loading IPHLPAPI.DLL at run
 * time so that each procedure is called through a pointer that may be null. Init binds the
 * pointers, requires the five old-form ones and records whether the RemoteAccess service runs; the
 * wrappers then test the library handle or their own pointer before calling. The entry-level
 * methods convert a RouteEntry into a MIB_IPFORWARD_ROW2 and call the row-level wrappers. When
 * those report ERROR_CALL_NOT_IMPLEMENTED for IPv4, the entry-level methods fall back to the old
 * MIB_IPFORWARDROW calls. Old-form writes go to IP Helper unless RemoteAccess runs; when it runs,
 * or when IP Helper fails, they go to the VPN driver helper.
 */
#include "routing/ip_hlp_api_route_table.h"

#include <cstdlib>
#include <cstring>

#include "adapter/vpn_driver_helper.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/services.h"
#include "routing/bind_proc.h"

namespace {

// Indexes the kNames and kOldFailed arrays of OldFormWrite and EntryWrite, so the order create,
// set, delete must match theirs; a kind outside 0..2 would read past those arrays.
enum WriteKind { kCreate, kSet, kDelete };

// Logs and returns ERROR_CALL_NOT_IMPLEMENTED; EntryWrite, GetIpForwardTable2 and GetBestRoute2
// take that code as the sign to retry through the old IPv4 calls.
DWORD NotBound(LPCWSTR function) {
  U_LOG(U_LOG_ERROR, function, u"ERROR_CALL_NOT_IMPLEMENTED");
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Wraps a DWORD in UMessageFormat::Hex64 for the load and GetLastError codes logged by Init and
// OldFormWrite.
UMessageFormat::Hex64 Hex(DWORD value) { return UMessageFormat::Hex64{value}; }

// Logs a failed row-level call as "failed (error, description, route)".
void RowFailed(LPCWSTR function, DWORD error, const MIB_IPFORWARD_ROW2* row) {
  U_LOG(U_LOG_ERROR, function,
        formatMessage(u"%1, %2, %3, %4", u"failed (error, description, route)", error, SGetErrorMessage(error),
                      FormatForwardRow2(row)));
}

// Logs a failed entry-level step with the caller's label, the error code, its text and the
// formatted RouteEntry.
void EntryFailed(LPCWSTR function, LPCWSTR what, DWORD error, const RouteEntry* route) {
  U_LOG(U_LOG_ERROR, function,
        formatMessage(u"%1, %2, %3, %4", what, error, SGetErrorMessage(error), FormatRouteEntry(route)));
}

// A row-level procedure called with the row unchanged; a failure is logged with the row.
template <typename Procedure>
DWORD CallWithRow(LPCWSTR function, Procedure procedure, PMIB_IPFORWARD_ROW2 Row) {
  // An unbound pointer is reported through NotBound, and Row is then not touched at all.
  if (!procedure) return NotBound(function);
  const DWORD result = procedure(Row);
  if (result != NO_ERROR) RowFailed(function, result, Row);
  return result;
}

// AF_UNSPEC passes this check and goes to the row-level calls as given, but the old-form fallbacks
// below are only taken for AF_INET.
bool ValidFamily(ADDRESS_FAMILY family) { return family == AF_UNSPEC || family == AF_INET || family == AF_INET6; }

}  // namespace

// Releases the library; a prior Unload leaves m_hLibrary null, so it is not freed twice.
CIpHlpApiRouteTable::~CIpHlpApiRouteTable() {
  if (m_hLibrary) FreeLibrary(m_hLibrary);
}

// Frees the library and clears every procedure pointer, so the wrappers' null checks stop them
// calling into unloaded code; Init calls it on each failure path.
void CIpHlpApiRouteTable::Unload() {
  if (m_hLibrary) FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
  m_pfnGetIpForwardTable = nullptr;
  m_pfnCreateIpForwardEntry = nullptr;
  m_pfnDeleteIpForwardEntry = nullptr;
  m_pfnSetIpForwardEntry = nullptr;
  m_pfnGetIpAddrTable = nullptr;
  m_pfnGetAdaptersInfo = nullptr;
  m_pfnGetAdaptersAddresses = nullptr;
  m_pfnGetBestRoute = nullptr;
  m_pfnGetIpForwardTable2 = nullptr;
  m_pfnGetIpForwardEntry2 = nullptr;
  m_pfnGetBestRoute2 = nullptr;
  m_pfnCreateIpForwardEntry2 = nullptr;
  m_pfnDeleteIpForwardEntry2 = nullptr;
  m_pfnSetIpForwardEntry2 = nullptr;
  m_pfnInitializeIpForwardEntry = nullptr;
  m_pfnFreeMibTable = nullptr;
  m_pfnGetUnicastIpAddressTable = nullptr;
  m_pfnGetIpInterfaceTable = nullptr;
  m_pfnSetIpInterfaceEntry = nullptr;
  m_pfnGetIpInterfaceEntry = nullptr;
}

// Returns 1 once the library and the five old-form procedures are bound, and 0 otherwise, with
// everything unloaded.
int CIpHlpApiRouteTable::Init() {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::Init";
  m_hLibrary = LoadLibraryW(u"IPHLPAPI.DLL");
  if (!m_hLibrary) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to load library IPHLPAPI.DLL (error: %1)", Hex(GetLastError())));
    Unload();
    return 0;
  }
  // Each BindProc looks up one export by name into its pointer; the checks below then test each
  // pointer for null.
  BindProc(m_hLibrary, "GetIpForwardTable", &m_pfnGetIpForwardTable);
  BindProc(m_hLibrary, "CreateIpForwardEntry", &m_pfnCreateIpForwardEntry);
  BindProc(m_hLibrary, "DeleteIpForwardEntry", &m_pfnDeleteIpForwardEntry);
  BindProc(m_hLibrary, "SetIpForwardEntry", &m_pfnSetIpForwardEntry);
  BindProc(m_hLibrary, "GetIpAddrTable", &m_pfnGetIpAddrTable);
  BindProc(m_hLibrary, "GetBestRoute", &m_pfnGetBestRoute);
  BindProc(m_hLibrary, "GetIpForwardTable2", &m_pfnGetIpForwardTable2);
  BindProc(m_hLibrary, "GetIpForwardEntry2", &m_pfnGetIpForwardEntry2);
  BindProc(m_hLibrary, "GetBestRoute2", &m_pfnGetBestRoute2);
  BindProc(m_hLibrary, "CreateIpForwardEntry2", &m_pfnCreateIpForwardEntry2);
  BindProc(m_hLibrary, "DeleteIpForwardEntry2", &m_pfnDeleteIpForwardEntry2);
  BindProc(m_hLibrary, "SetIpForwardEntry2", &m_pfnSetIpForwardEntry2);
  BindProc(m_hLibrary, "InitializeIpForwardEntry", &m_pfnInitializeIpForwardEntry);
  BindProc(m_hLibrary, "FreeMibTable", &m_pfnFreeMibTable);
  BindProc(m_hLibrary, "GetUnicastIpAddressTable", &m_pfnGetUnicastIpAddressTable);
  BindProc(m_hLibrary, "GetIpInterfaceTable", &m_pfnGetIpInterfaceTable);
  BindProc(m_hLibrary, "SetIpInterfaceEntry", &m_pfnSetIpInterfaceEntry);
  BindProc(m_hLibrary, "GetIpInterfaceEntry", &m_pfnGetIpInterfaceEntry);
  // Only these five are required; the row-level and best-route procedures are optional, and most
  // of their wrappers answer ERROR_CALL_NOT_IMPLEMENTED when unbound.
  if (!m_pfnGetIpForwardTable || !m_pfnCreateIpForwardEntry || !m_pfnDeleteIpForwardEntry || !m_pfnSetIpForwardEntry ||
      !m_pfnGetIpAddrTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to obtain procedure address (IPHLPAPI.DLL)");
    Unload();
    return 0;
  }
  // The adapter procedures are bound after the required check and are not logged when absent;
  // their wrappers test the pointers themselves.
  BindProc(m_hLibrary, "GetAdaptersInfo", &m_pfnGetAdaptersInfo);
  BindProc(m_hLibrary, "GetAdaptersAddresses", &m_pfnGetAdaptersAddresses);

  // GetBestRoute was bound with the others but is not required, so its absence is only logged.
  if (!m_pfnGetBestRoute)
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to obtain procedure 'GetBestRoute' address (in IPHLPAPI.DLL)");
  // Lists the optional procedures so that one loop can log each one left unbound; Init still
  // succeeds without any of them.
  const struct {
    const void* bound;
    LPCWSTR name;
  } optional[] = {
      {reinterpret_cast<const void*>(m_pfnGetIpForwardTable2), u"GetIpForwardTable2"},
      {reinterpret_cast<const void*>(m_pfnGetIpForwardEntry2), u"GetIpForwardEntry2"},
      {reinterpret_cast<const void*>(m_pfnGetBestRoute2), u"GetBestRoute2"},
      {reinterpret_cast<const void*>(m_pfnCreateIpForwardEntry2), u"CreateIpForwardEntry2"},
      {reinterpret_cast<const void*>(m_pfnDeleteIpForwardEntry2), u"DeleteIpForwardEntry2"},
      {reinterpret_cast<const void*>(m_pfnSetIpForwardEntry2), u"SetIpForwardEntry2"},
      {reinterpret_cast<const void*>(m_pfnInitializeIpForwardEntry), u"InitializeIpForwardEntry"},
      {reinterpret_cast<const void*>(m_pfnFreeMibTable), u"FreeMibTable"},
      {reinterpret_cast<const void*>(m_pfnGetUnicastIpAddressTable), u"GetUnicastIpAddressTable"},
      {reinterpret_cast<const void*>(m_pfnGetIpInterfaceTable), u"GetIpInterfaceTable"},
      {reinterpret_cast<const void*>(m_pfnSetIpInterfaceEntry), u"SetIpInterfaceEntry"},
      {reinterpret_cast<const void*>(m_pfnGetIpInterfaceEntry), u"GetIpInterfaceEntry"},
  };
  for (const auto& procedure : optional)
    if (!procedure.bound)
      U_LOG(U_LOG_ERROR, kFunction,
            CString(u"Failed to obtain address of '") + procedure.name + u"' (in IPHLPAPI.DLL)");

  // Whether RemoteAccess is running or starting decides where OldFormWrite sends old-form writes.
  // If the service manager or the service cannot be opened or queried, the flag keeps its prior
  // value and Init still returns 1.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 1;
  if (SC_HANDLE service = OpenServiceW(manager, u"RemoteAccess", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) {
      U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"RemoteAccess service state", status.dwCurrentState));
      if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING)
        m_bRemoteAccessRunning = TRUE;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return 1;
}

// ---- Old-form writes: IP Helper unless "RemoteAccess" runs, then (or when it fails) the driver

DWORD CIpHlpApiRouteTable::OldFormWrite(PMIB_IPFORWARDROW pRoute, int kind) {
  // kind selects the function name used in the log and must be kCreate, kSet or kDelete.
  static const LPCWSTR kNames[] = {u"CIpHlpApiRouteTable::CreateIpForwardEntry",
                                   u"CIpHlpApiRouteTable::SetIpForwardEntry",
                                   u"CIpHlpApiRouteTable::DeleteIpForwardEntry"};
  const LPCWSTR function = kNames[kind];
  // A null handle means Init failed or Unload ran, and in both cases the old-form pointers are
  // null.
  if (!m_hLibrary) return ERROR_CALL_NOT_IMPLEMENTED;
  if (!pRoute) return ERROR_INVALID_PARAMETER;  // nothing to hand on, to IP Helper or the driver
  // With RemoteAccess not running, IP Helper is tried first: success returns at once and any
  // failure falls through to the driver. With it running, the driver is used directly.
  if (!m_bRemoteAccessRunning) {
    DWORD result;
    if (kind == kCreate)
      result = m_pfnCreateIpForwardEntry(pRoute);
    else if (kind == kSet)
      result = m_pfnSetIpForwardEntry(pRoute);
    else
      result = m_pfnDeleteIpForwardEntry(pRoute);
    // Only deletes log their result, success or not, and only creates log an IP Helper failure
    // before the driver is tried.
    if (kind == kDelete)
      U_LOG(U_LOG_INFO, function, formatMessage(u"%1, %2", u"m_pfnDeleteIpForwardEntry result", result));
    if (result == NO_ERROR) return NO_ERROR;
    if (kind == kCreate)
      U_LOG(U_LOG_ERROR, function, formatMessage(u"CreateIpForwardEntry failed (error: %1)", Hex(result)));
  }
  // The driver helper is the second path for every kind; if it cannot be obtained, the call fails
  // with ERROR_NETWORK_ACCESS_DENIED whatever the IP Helper error was.
  UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(1);
  if (!driver) {
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"Failed to initialize driver helper (error: %1)", Hex(GetLastError())));
    return ERROR_NETWORK_ACCESS_DENIED;
  }
  // A set goes to the add control too: the driver replaces a route it is given again.
  const BOOL ok = kind == kDelete ? driver->RemoveRoute(pRoute) : driver->AddRoute(pRoute);
  if (ok) return NO_ERROR;
  // The driver's failure code comes from GetLastError; a zero there is mapped to
  // ERROR_INVALID_DATA so that a failed driver call never returns NO_ERROR.
  const DWORD error = GetLastError();
  return error ? error : ERROR_INVALID_DATA;
}

// The three public old-form writes differ only in the kind they pass to OldFormWrite.
DWORD CIpHlpApiRouteTable::CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kCreate); }
DWORD CIpHlpApiRouteTable::SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kSet); }
DWORD CIpHlpApiRouteTable::DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kDelete); }

// ---- Old-form reads

DWORD CIpHlpApiRouteTable::GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) {
  // Calls straight through: with a null or short buffer the platform returns
  // ERROR_INSUFFICIENT_BUFFER and writes the needed size to *pdwSize, which the allocating
  // overload relies on.
  if (!m_hLibrary) return ERROR_CALL_NOT_IMPLEMENTED;
  return m_pfnGetIpForwardTable(pIpForwardTable, pdwSize, bOrder);
}

DWORD CIpHlpApiRouteTable::GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
  if (!m_hLibrary) return ERROR_CALL_NOT_IMPLEMENTED;
  return m_pfnGetIpAddrTable(pIpAddrTable, pdwSize, bOrder);
}

// The adapter procedures are not required by Init, so their pointers are tested as well as the
// handle.
DWORD CIpHlpApiRouteTable::GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
  if (!m_hLibrary || !m_pfnGetAdaptersInfo) return ERROR_CALL_NOT_IMPLEMENTED;
  return m_pfnGetAdaptersInfo(pAdapterInfo, pOutBufLen);
}

DWORD CIpHlpApiRouteTable::GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                                PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  if (!m_hLibrary || !m_pfnGetAdaptersAddresses) return ERROR_CALL_NOT_IMPLEMENTED;
  return m_pfnGetAdaptersAddresses(Family, Flags, Reserved, AdapterAddresses, SizePointer);
}

// Allocates the table itself; on NO_ERROR the caller owns *ppIpForwardTable and releases it with
// FreeIpForwardTable, and on failure it is set to null.
DWORD CIpHlpApiRouteTable::GetIpForwardTable(PMIB_IPFORWARDTABLE* ppIpForwardTable, BOOL bOrder) {
  if (!ppIpForwardTable) {
    U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::GetIpForwardTable", u"ppIpForwardTable is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  PMIB_IPFORWARDTABLE table = nullptr;
  ULONG size = 0;
  DWORD result = NO_ERROR;
  // Size probing: the first call passes a null buffer and size 0 and gets
  // ERROR_INSUFFICIENT_BUFFER with size set, say to 4000; the loop then allocates 4000 zeroed
  // bytes and calls again. Up to five calls cover a table that grows between calls, and after the
  // fifth the last result stands.
  for (int call = 1; call <= 5; ++call) {
    result = GetIpForwardTable(table, &size, bOrder);
    if (result != ERROR_INSUFFICIENT_BUFFER || call == 5) break;
    // Drops the previous, too-small buffer before allocating the new size; on the first pass table
    // is still null.
    FreeIpForwardTable(table);
    table = static_cast<PMIB_IPFORWARDTABLE>(calloc(1, size ? size : 1));
    // A failed allocation leaves result as ERROR_INSUFFICIENT_BUFFER, which is what the caller
    // then receives.
    if (!table) break;
  }
  if (result == NO_ERROR) {
    *ppIpForwardTable = table;
    return NO_ERROR;
  }
  FreeIpForwardTable(table);
  *ppIpForwardTable = nullptr;
  return result;
}

// Convenience form that returns the table, to be freed with FreeIpAddrTable, or nullptr on any
// error.
PMIB_IPADDRTABLE CIpHlpApiRouteTable::GetIpAddrTable(BOOL bOrder) {
  PMIB_IPADDRTABLE table = nullptr;
  if (GetIpAddrTable(&table, bOrder) == NO_ERROR) return table;
  FreeIpAddrTable(table);
  return nullptr;
}

// Uses the same probing loop as the forward-table overload, up to five calls. Unlike that
// overload, a failed allocation reports ERROR_NOT_ENOUGH_MEMORY, and *ppIpAddrTable is left
// untouched on failure.
DWORD CIpHlpApiRouteTable::GetIpAddrTable(PMIB_IPADDRTABLE* ppIpAddrTable, BOOL bOrder) {
  if (!ppIpAddrTable) {
    U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::GetIpAddrTable", u"ppIpAddrTable is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  PMIB_IPADDRTABLE table = nullptr;
  ULONG size = 0;
  DWORD result = NO_ERROR;
  for (int call = 1; call <= 5; ++call) {
    result = GetIpAddrTable(table, &size, bOrder);
    if (result != ERROR_INSUFFICIENT_BUFFER || call == 5) break;
    if (table) FreeIpAddrTable(table);
    // Tested and zeroed as the forward table's buffer is: a null buffer with a non-zero size
    // would only have the platform answer 122 again.
    table = static_cast<PMIB_IPADDRTABLE>(calloc(1, size ? size : 1));
    if (!table) {
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
  }
  if (result == NO_ERROR) {
    *ppIpAddrTable = table;
    return NO_ERROR;
  }
  if (table) FreeIpAddrTable(table);
  return result;
}

// Tests the pointer rather than the library handle, since GetBestRoute is optional in Init.
DWORD CIpHlpApiRouteTable::GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute) {
  if (!m_pfnGetBestRoute) return ERROR_CALL_NOT_IMPLEMENTED;
  return m_pfnGetBestRoute(dwDestAddr, dwSourceAddr, pBestRoute);
}

// Pairs with the calloc in GetIpForwardTable; free accepts a null pointer.
void CIpHlpApiRouteTable::FreeIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable) { free(pIpForwardTable); }

// A null table is logged but still passed to free, which ignores it.
void CIpHlpApiRouteTable::FreeIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable) {
  if (!pIpAddrTable) U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::FreeIpAddrTable", u"pIpAddrTable is NULL");
  free(pIpAddrTable);
}

// ---- Row-level operations

DWORD CIpHlpApiRouteTable::GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table) {
  // On success *Table points to a platform-allocated table that must be released with
  // FreeMibTable, not free.
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetIpForwardTable2";
  if (!m_pfnGetIpForwardTable2) return NotBound(kFunction);
  const DWORD result = m_pfnGetIpForwardTable2(Family, Table);
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3, %4", u"failed (af family, error, description)", Family, result,
                        SGetErrorMessage(result)));
  return result;
}

DWORD CIpHlpApiRouteTable::GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  return CallWithRow(u"CIpHlpApiRouteTable::GetIpForwardEntry2", m_pfnGetIpForwardEntry2, Row);
}

DWORD CIpHlpApiRouteTable::GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex,
                                         const SOCKADDR_INET* SourceAddress, const SOCKADDR_INET* DestinationAddress,
                                         ULONG AddressSortOptions, PMIB_IPFORWARD_ROW2 BestRoute,
                                         SOCKADDR_INET* BestSourceAddress) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetBestRoute2";
  if (!m_pfnGetBestRoute2) return NotBound(kFunction);
  const DWORD result = m_pfnGetBestRoute2(InterfaceLuid, InterfaceIndex, SourceAddress, DestinationAddress,
                                          AddressSortOptions, BestRoute, BestSourceAddress);
  // Failures are logged with error and text only, since no single row describes the request.
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"failed (error, description)", result, SGetErrorMessage(result)));
  return result;
}

DWORD CIpHlpApiRouteTable::CreateIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  return CallWithRow(u"CIpHlpApiRouteTable::CreateIpForwardEntry2", m_pfnCreateIpForwardEntry2, Row);
}

DWORD CIpHlpApiRouteTable::DeleteIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  return CallWithRow(u"CIpHlpApiRouteTable::DeleteIpForwardEntry2", m_pfnDeleteIpForwardEntry2, Row);
}

DWORD CIpHlpApiRouteTable::SetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  return CallWithRow(u"CIpHlpApiRouteTable::SetIpForwardEntry2", m_pfnSetIpForwardEntry2, Row);
}

DWORD CIpHlpApiRouteTable::InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row) {
  if (!m_pfnInitializeIpForwardEntry) return NotBound(u"CIpHlpApiRouteTable::InitializeIpForwardEntry");
  // The platform procedure returns nothing, so success is reported whenever it is bound.
  m_pfnInitializeIpForwardEntry(Row);
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetUnicastIpAddressTable";
  if (!m_pfnGetUnicastIpAddressTable) return NotBound(kFunction);
  const DWORD result = m_pfnGetUnicastIpAddressTable(Family, Table);
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3, %4", u"failed (error, description, family)", result, SGetErrorMessage(result),
                        Family));
  return result;
}

DWORD CIpHlpApiRouteTable::FreeMibTable(PVOID Memory) {
  if (!m_pfnFreeMibTable) return NotBound(u"CIpHlpApiRouteTable::FreeMibTable");
  // Releases the platform tables from the row-level table calls; like InitializeIpForwardEntry, it
  // reports NO_ERROR whenever bound.
  m_pfnFreeMibTable(Memory);
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table) {
  // *Table is cleared first, so it is null on every failure path. When the procedure is unbound
  // the method returns NO_ERROR with a null table, so callers must test the table as well as the
  // result.
  if (Table) *Table = nullptr;
  if (!m_pfnGetIpInterfaceTable) return NO_ERROR;
  const DWORD result = m_pfnGetIpInterfaceTable(Family, Table);
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::GetIpInterfaceTable",
          formatMessage(u"GetIpInterfaceTable failed (error %1)", result));
  return result;
}

DWORD CIpHlpApiRouteTable::SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::SetIpInterfaceEntry";
  if (!m_pfnSetIpInterfaceEntry) return NotBound(kFunction);
  const DWORD result = m_pfnSetIpInterfaceEntry(Row);
  if (result != NO_ERROR) U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"SetIpInterfaceEntry failed (error %1)", result));
  return result;
}

DWORD CIpHlpApiRouteTable::GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetIpInterfaceEntry";
  if (!m_pfnGetIpInterfaceEntry) return NotBound(kFunction);
  const DWORD result = m_pfnGetIpInterfaceEntry(Row);
  if (result != NO_ERROR) U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"GetIpInterfaceEntry failed (error %1)", result));
  return result;
}

// ---- Entry-level operations

DWORD CIpHlpApiRouteTable::EntryWrite(RouteEntry* pRoute, int kind) {
  static const LPCWSTR kNames[] = {u"CIpHlpApiRouteTable::CreateIpForwardEntry2",
                                   u"CIpHlpApiRouteTable::SetIpForwardEntry2",
                                   u"CIpHlpApiRouteTable::DeleteIpForwardEntry2"};
  static const LPCWSTR kOldFailed[] = {u"CreateIpForwardEntry failed (error, description, route)",
                                       u"SetIpForwardEntry failed (error, description, route)",
                                       u"DeleteIpForwardEntry failed (error, description, route)"};
  const LPCWSTR function = kNames[kind];
  if (!pRoute) {
    U_LOG(U_LOG_ERROR, function, u"pRoute is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  MIB_IPFORWARD_ROW2 row;
  // ConvertForwardTableEntry is overloaded on its target; here it fills the row-level
  // MIB_IPFORWARD_ROW2 from the RouteEntry.
  DWORD result = ConvertForwardTableEntry(&row, pRoute);
  if (result != NO_ERROR) {
    EntryFailed(function, u"failed to convert entry (error, description, route)", result, pRoute);
    return result;
  }
  // These are the row-level overloads, which log their own failures with the row, so a failure is
  // logged again below with the RouteEntry.
  if (kind == kCreate)
    result = CreateIpForwardEntry2(&row);
  else if (kind == kSet)
    result = SetIpForwardEntry2(&row);
  else
    result = DeleteIpForwardEntry2(&row);
  if (result == NO_ERROR) return NO_ERROR;

  // The old form carries only IPv4, so the fallback is limited to ERROR_CALL_NOT_IMPLEMENTED, as
  // NotBound returns for a missing row-level procedure, on an AF_INET destination; an IPv6 route
  // returns the error as it is.
  if (result == ERROR_CALL_NOT_IMPLEMENTED && pRoute->Destination.ss_family == AF_INET) {
    MIB_IPFORWARDROW old;
    // Converted again, this time to MIB_IPFORWARDROW, and sent through the old-form writes, so
    // OldFormWrite's choice between IP Helper and the driver applies.
    result = ConvertForwardTableEntry(&old, pRoute);
    if (result != NO_ERROR) {
      EntryFailed(function, u"failed to convert entry (error, description, route)", result, pRoute);
      return result;
    }
    if (kind == kCreate)
      result = CreateIpForwardEntry(&old);
    else if (kind == kSet)
      result = SetIpForwardEntry(&old);
    else
      result = DeleteIpForwardEntry(&old);
    if (result != NO_ERROR) EntryFailed(function, kOldFailed[kind], result, pRoute);
    return result;
  }
  // Create and delete failures carry a label; a set failure is logged with error, text and route
  // only.
  if (kind == kCreate)
    EntryFailed(function, u"CreateIpForwardEntry2 failed (error, description, route)", result, pRoute);
  else if (kind == kDelete)
    EntryFailed(function, u"DeleteIpForwardEntry2 failed (error, description, route)", result, pRoute);
  else
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"%1, %2, %3", result, SGetErrorMessage(result), FormatRouteEntry(pRoute)));
  return result;
}

DWORD CIpHlpApiRouteTable::CreateIpForwardEntry2(RouteEntry* pRoute) { return EntryWrite(pRoute, kCreate); }
DWORD CIpHlpApiRouteTable::SetIpForwardEntry2(RouteEntry* pRoute) { return EntryWrite(pRoute, kSet); }
DWORD CIpHlpApiRouteTable::DeleteIpForwardEntry2(RouteEntry* pRoute) { return EntryWrite(pRoute, kDelete); }

// Fills *ppRouteTable for the caller, who releases it with FreeIpForwardTable2; family and pointer
// are checked before any platform call.
DWORD CIpHlpApiRouteTable::GetIpForwardTable2(ADDRESS_FAMILY Family, ROUTE_TABLE** ppRouteTable) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetIpForwardTable2";
  if (!ValidFamily(Family)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"ERROR_BAD_ARGUMENTS (Family)", Family));
    return ERROR_BAD_ARGUMENTS;
  }
  if (!ppRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"ppRouteTable is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  PMIB_IPFORWARD_TABLE2 rows = nullptr;
  DWORD result = GetIpForwardTable2(Family, &rows);
  if (result == NO_ERROR) {
    // A success with no table is treated as a read fault rather than as an empty table.
    if (!rows) {
      U_LOG(U_LOG_ERROR, kFunction, u"GetIpForwardTable2 NULL pointer recived");
      return ERROR_READ_FAULT;
    }
    result = ConvertForwardTable(ppRouteTable, rows);
    if (result != NO_ERROR)
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2, %3", u"ConvertForwardTable failed (error, description)", result,
                          SGetErrorMessage(result)));
    // The platform table is freed once converted, whether or not the conversion succeeded.
    FreeMibTable(rows);
    return result;
  }
  // Any other error, or an IPv6 or AF_UNSPEC request, ends here; only an IPv4 request whose
  // row-level procedure is unbound falls back.
  if (result != ERROR_CALL_NOT_IMPLEMENTED || Family != AF_INET) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"GetIpForwardTable2 (error, description)", result, SGetErrorMessage(result)));
    return result;
  }
  PMIB_IPFORWARDTABLE old = nullptr;
  // TRUE asks for a sorted table; this table comes from calloc and is freed with
  // FreeIpForwardTable after conversion.
  result = GetIpForwardTable(&old, TRUE);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"GetIpForwardTable failed (error)", result));
    return result;
  }
  if (!old) {
    U_LOG(U_LOG_ERROR, kFunction, u"GetIpForwardTable return is NULL");
    return ERROR_READ_FAULT;
  }
  result = ConvertForwardTable(ppRouteTable, old);
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"ConvertForwardTable failed (error, description)", result,
                        SGetErrorMessage(result)));
  FreeIpForwardTable(old);
  return result;
}

void CIpHlpApiRouteTable::FreeIpForwardTable2(ROUTE_TABLE* pRouteTable) {
  if (!pRouteTable) U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::FreeIpForwardTable2", u"pRouteTable is NULL");
  free(pRouteTable);
}

// Follows the shape of GetIpForwardTable2 for unicast addresses: the row-level table is tried
// first, then, for AF_INET only, the old IPv4 address table.
DWORD CIpHlpApiRouteTable::GetIpAddrTable2(ADDRESS_FAMILY Family, AddressEntryTable** ppIpAddrTable) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetIpAddrTable2";
  if (!ValidFamily(Family)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"ERROR_BAD_ARGUMENTS (Family)", Family));
    return ERROR_BAD_ARGUMENTS;
  }
  if (!ppIpAddrTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"ppIpAddrTable is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  const auto convertFailed = [&](DWORD error) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"failed to convert table (error,description", error, SGetErrorMessage(error)));
  };
  PMIB_UNICASTIPADDRESS_TABLE rows = nullptr;
  DWORD result = GetUnicastIpAddressTable(Family, &rows);
  if (result == NO_ERROR) {
    if (!rows) {
      U_LOG(U_LOG_ERROR, kFunction, u"GetUnicastIpAddressTable NULL pointer recived");
      return ERROR_READ_FAULT;
    }
    // ConvertForwardTable is overloaded; here it fills *ppIpAddrTable from the unicast address
    // rows, and the platform table is freed before any conversion error is logged.
    result = ConvertForwardTable(ppIpAddrTable, rows);
    FreeMibTable(rows);
    if (result != NO_ERROR) convertFailed(result);
    return result;
  }
  if (result == ERROR_CALL_NOT_IMPLEMENTED && Family == AF_INET) {
    PMIB_IPADDRTABLE old = nullptr;
    result = GetIpAddrTable(&old, TRUE);
    if (result != NO_ERROR) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2, %3", u"GetIpAddrTable failed (error,description)", result, SGetErrorMessage(result)));
      return result;
    }
    result = ConvertForwardTable(ppIpAddrTable, old);
    if (result != NO_ERROR) convertFailed(result);
    // The old table is released with FreeIpAddrTable, matching its calloc allocation in
    // GetIpAddrTable.
    FreeIpAddrTable(old);
    return result;
  }
  U_LOG(U_LOG_ERROR, kFunction,
        formatMessage(u"%1, %2, %3", u"GetUnicastIpAddressTable (error,description)", result, SGetErrorMessage(result)));
  return result;
}

void CIpHlpApiRouteTable::FreeIpAddrTable2(AddressEntryTable* pIpAddrTable) {
  if (!pIpAddrTable) U_LOG(U_LOG_ERROR, u"CIpHlpApiRouteTable::FreeIpAddrTable2", u"pIpAddrTable is NULL");
  free(pIpAddrTable);
}

DWORD CIpHlpApiRouteTable::GetBestRoute2(RouteEntry* pRoute) {
  static const LPCWSTR kFunction = u"CIpHlpApiRouteTable::GetIpForwardRow2()";
  if (!pRoute) {
    U_LOG(U_LOG_ERROR, kFunction, u"pRoute is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  // Only Destination and InterfaceIndex are read from pRoute; on success the whole entry is
  // overwritten with the chosen route.
  SOCKADDR_INET destination;
  // Copies the first sizeof(SOCKADDR_INET) bytes of Destination, family field included, so
  // si_family below reads the destination's family.
  memcpy(&destination, &pRoute->Destination, sizeof destination);
  // The source passed in is zeroed, and the best source address written back into bestSource is
  // not used afterwards.
  SOCKADDR_INET source{};
  SOCKADDR_INET bestSource{};
  MIB_IPFORWARD_ROW2 row{};
  DWORD result = GetBestRoute2(nullptr, pRoute->InterfaceIndex, &source, &destination, 0, &row, &bestSource);
  if (result == NO_ERROR) {
    result = ConvertForwardTableEntry(pRoute, &row);
    if (result != NO_ERROR)
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2, %3, %4", u"failed to convert entry (error, description, route)", result,
                          SGetErrorMessage(result), FormatForwardRow2(&row)));
    return result;
  }
  // Logged as the first error even when the IPv4 fallback below then succeeds.
  U_LOG(U_LOG_ERROR, kFunction,
        formatMessage(u"%1, %2, %3", u"GetBestRoute2 first error", result, SGetErrorMessage(result)));
  if (result != ERROR_CALL_NOT_IMPLEMENTED || destination.si_family != AF_INET) return result;
  MIB_IPFORWARDROW old{};
  // The old call takes the IPv4 address as a DWORD with source 0; ConvertForwardTableEntry then
  // writes the MIB_IPFORWARDROW result into pRoute.
  result = GetBestRoute(destination.Ipv4.sin_addr.s_addr, 0, &old);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"GetBestRoute final error", result, SGetErrorMessage(result)));
    return result;
  }
  result = ConvertForwardTableEntry(pRoute, &old);
  if (result != NO_ERROR)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3, %4", u"failed to convert entry (error, description, route)", result,
                        SGetErrorMessage(result), FormatForwardRow(&old)));
  return result;
}
