// The unicast-address rows of IP Helper made from the kernel's address records, shared by the
// address lookup, the address notifications and the fuzz target of their decoder. Layer-internal.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"

namespace vemto_platform {

// The row of one kernel address; ifType is the link's IF_TYPE_* (0 when unknown). DadState
// follows the kernel's flags: a failed detection is IpDadStateDuplicate, a tentative address
// IpDadStateTentative, a deprecated one (preferred lifetime over) IpDadStateDeprecated, any other
// IpDadStatePreferred.
void UnicastRowFromAddress(const NetlinkAddress& address, DWORD ifType, MIB_UNICASTIPADDRESS_ROW* row);

struct UnicastAddressChange {
  bool gone = false;  // RTM_DELADDR; else the address was added or changed
  MIB_UNICASTIPADDRESS_ROW row;
};
// The address changes of one notification datagram as rows (link changes are skipped); false
// when the bytes do not decode (the changes read before that stay).
bool DecodeUnicastAddressChanges(const BYTE* data, size_t size, std::vector<UnicastAddressChange>* out);

}  // namespace vemto_platform
