/*
 * Describes the filter service's two remote interfaces as constant tables of parameter types,
 * parameter lists and procedures, from which the platform runtime marshals each call and decodes
 * its reply. A procedure's position in its array is its procedure number on the wire, which is why
 * the service records AddStaticEntry as "flt 4"; inserting or reordering an entry renumbers every
 * later call. Procedures of the same shape share one parameter list. The main interface carries
 * the address of g_binding as its implicit binding for the open call, while the packet-filter
 * interface has none and its one procedure takes the context handle opened on the main interface.
 */
#include "location/filter_service_rpc.h"

namespace vemto {
namespace filter_rpc {

namespace ndr = vemto_platform::ndr;

// Defined outside the anonymous namespace so the header's extern declaration links to it; only
// kFilterServiceRpc points at it, and it starts null.
handle_t g_binding = nullptr;

namespace {

// Not strict: the handle opened on FilterServiceRPC is also passed to the packet-filter interface.
constexpr ndr::Type kCtx = ndr::ContextHandle(nullptr);
constexpr ndr::Type kWide = ndr::WideString();
constexpr ndr::Type kNarrow = ndr::NarrowString();
// The size 44 is the size the header's static_assert pins for FilterServiceMappingRule, so the
// struct's memory layout is exactly the wire block.
constexpr ndr::Type kRule = ndr::Flat(44, 4);
constexpr ndr::Type kLength = ndr::Int32Range(0, 256);
// SizedByParam(2) names the third entry of kCtxBlock, the kLength count, so the bytes sent are as
// many as that count says; the bound 256 matches the top of kLength's range.
constexpr ndr::Type kBytes = ndr::Array(&ndr::kInt8, ndr::SizedByParam(2), 256);

// Open is the only procedure whose context handle is an output.
constexpr ndr::Param kOpen[] = {ndr::Out(&kCtx)};
constexpr ndr::Param kCtxOnly[] = {ndr::In(&kCtx)};
constexpr ndr::Param kCtxRule[] = {ndr::In(&kCtx), ndr::InRef(&kRule)};
constexpr ndr::Param kCtxWide2[] = {ndr::In(&kCtx), ndr::InRef(&kWide), ndr::InRef(&kWide)};
constexpr ndr::Param kCtxNarrow2[] = {ndr::In(&kCtx), ndr::InRef(&kNarrow), ndr::InRef(&kNarrow)};
constexpr ndr::Param kCtxWideFlag[] = {ndr::In(&kCtx), ndr::InRef(&kWide), ndr::In(&ndr::kInt8)};
constexpr ndr::Param kCtxNarrowFlag[] = {ndr::In(&kCtx), ndr::InRef(&kNarrow), ndr::In(&ndr::kInt8)};
// Close takes the handle in and out, so its reply can clear the caller's handle.
constexpr ndr::Param kClose[] = {ndr::InOut(&kCtx)};
constexpr ndr::Param kCtxBlock[] = {ndr::In(&kCtx), ndr::In(&ndr::kEnum16), ndr::In(&kLength), ndr::InRef(&kBytes)};
constexpr ndr::Param kCtxNarrow[] = {ndr::In(&kCtx), ndr::InRef(&kNarrow)};
constexpr ndr::Param kCtxWide[] = {ndr::In(&kCtx), ndr::InRef(&kWide)};
constexpr ndr::Param kCtxValue[] = {ndr::In(&kCtx), ndr::In(&ndr::kInt32)};

constexpr ndr::Procedure kProcedures[] = {
    ndr::ClientProcedure("Open", kOpen),                       // 0
    ndr::ClientProcedure("AddMappingRule", kCtxRule),          // 1
    ndr::ClientProcedure("RemoveMappingRule", kCtxRule),       // 2
    ndr::ClientProcedure("AddStaticEntryA", kCtxNarrow2),      // 3
    ndr::ClientProcedure("AddStaticEntry", kCtxWide2),         // 4
    ndr::ClientProcedure("RemoveStaticEntry", kCtxWide2),      // 5
    ndr::ClientProcedure("RemoveStaticEntryA", kCtxNarrow2),   // 6
    ndr::ClientProcedure("SetAccessPattern", kCtxWide2),       // 7
    ndr::ClientProcedure("SetAccessPatternA", kCtxNarrow2),    // 8
    ndr::ClientProcedure("RemoveAccessPattern", kCtxOnly),     // 9
    ndr::ClientProcedure("InsertSuffix", kCtxWideFlag),        // 10
    ndr::ClientProcedure("InsertSuffixA", kCtxNarrowFlag),     // 11
    ndr::ClientProcedure("RemoveSuffix", kCtxOnly),            // 12
    ndr::ClientProcedure("Close", kClose),                     // 13
    ndr::ClientProcedure("SetBlock", kCtxBlock),               // 14
    ndr::ClientProcedure("SetExcludedDomainNames", kCtxWide),  // 15
    ndr::ClientProcedure("SetExcludedDomainNamesA", kCtxNarrow),  // 16
    ndr::ClientProcedure("RemoveExcludedDomainNames", kCtxOnly),  // 17
    ndr::ClientProcedure("InterceptDns", kCtxOnly),               // 18
    ndr::ClientProcedure("EnableDynamicMapping", kCtxRule),       // 19
    ndr::ClientProcedure("DisableDynamicMapping", kCtxOnly),      // 20
};

constexpr ndr::Procedure kPacketFilterProcedures[] = {
    ndr::ClientProcedure("DynamicUpdatePacketFilterSet", kCtxValue),  // 0
};

}  // namespace

const ndr::Interface kFilterServiceRpc = {
    {{0xb7635c2fu, 0xe8dfu, 0x44f3u, {0xafu, 0xebu, 0xd1u, 0xd7u, 0x13u, 0x9bu, 0x4cu, 0xb0u}}, {1, 0}},
    ndr::kNdrTransferSyntax,
    kProcedures,
    sizeof kProcedures / sizeof kProcedures[0],
    &g_binding};

// The count is written out, not computed, so it must be changed together with
// kPacketFilterProcedures.
const ndr::Interface kPacketFilterRpc = {
    {{0x2e38ace7u, 0x4206u, 0x4082u, {0xb6u, 0x32u, 0x6eu, 0x8eu, 0x49u, 0x38u, 0xe4u, 0xf6u}}, {1, 0}},
    ndr::kNdrTransferSyntax,
    kPacketFilterProcedures,
    1,
    nullptr};

}  // namespace filter_rpc
}  // namespace vemto
