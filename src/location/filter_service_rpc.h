// The client's descriptions of the filter service's two remote interfaces, from which the
// platform's RPC runtime marshals the calls and decodes the replies. Only the filter-service
// client and its fuzz target use them.
#pragma once

#include "platform/rpcndr.h"

namespace vemto {
namespace filter_rpc {

// FilterServiceRPC b7635c2f-e8df-44f3-afeb-d1d7139b4cb0 1.0, procedures 0 to 20.
extern const vemto_platform::ndr::Interface kFilterServiceRpc;
// FilterServicePacketFilterRPC 2e38ace7-4206-4082-b632-6e8e4938e4f6 1.0, procedure 0.
extern const vemto_platform::ndr::Interface kPacketFilterRpc;
// The implicit binding handle of FilterServiceRPC's open call (procedure 0), shared by every
// client instance; set only while a Connect holds the lock that serialises them.
extern handle_t g_binding;

}  // namespace filter_rpc
}  // namespace vemto
