// Tests only: an RPC interface that tests serve (with routines of their own) and that the test
// client program (testpeer/rpc_test_client.cpp) calls from other processes.
//
//   0 Open(handle_t, [out] context*)                    a new context handle
//   1 Close(handle_t, [in, out] context*)               closes it (nil back)
//   2 Echo(handle_t, [in, string] text, [out] text*)    a copy of the text
//   3 WriteMachineValue(handle_t, [in, string] name)    as the caller: HKLM value (the error)
//   4 Null(handle_t)                                    nothing
//   5 Caller(handle_t, [out] long pid, [out] long level) the caller as the server sees it
//   6 Ping([in] context)                                over the context's own connection
#pragma once

#include <atomic>

#include "platform/rpcndr.h"

namespace vemto_platform {
namespace rpc_test {

constexpr RPC_SYNTAX_IDENTIFIER kInterfaceId = {
    {0x5d8e2c41u, 0x7a3bu, 0x4f0eu, {0x9cu, 0x51u, 0x2bu, 0x6eu, 0x80u, 0x13u, 0xa7u, 0x44u}}, {1, 0}};

// The server's rundown: whatever the test installs.
inline std::atomic<void (*)(void*)> g_contextRundown{nullptr};
inline void ContextRundown(void* ctx) {
  if (auto f = g_contextRundown.load()) f(ctx);
}

inline constexpr ndr::Type kContext = ndr::ContextHandle(&ContextRundown);
inline constexpr ndr::Type kText = ndr::WideString();
inline constexpr ndr::Type kTextPtr = ndr::UniquePtr(&kText);

inline constexpr ndr::Param kOpenParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kContext)};
inline constexpr ndr::Param kCloseParams[] = {ndr::In(&ndr::kBindingType), ndr::InOut(&kContext)};
inline constexpr ndr::Param kEchoParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kText), ndr::Out(&kTextPtr)};
inline constexpr ndr::Param kWriteParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kText)};
inline constexpr ndr::Param kNullParams[] = {ndr::In(&ndr::kBindingType)};
inline constexpr ndr::Param kCallerParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&ndr::kInt32),
                                               ndr::Out(&ndr::kInt32)};
inline constexpr ndr::Param kPingParams[] = {ndr::In(&kContext)};

enum Proc : unsigned { kOpen, kClose, kEcho, kWrite, kNull, kCaller, kPing, kProcCount };

inline constexpr ndr::Procedure kClientProcedures[] = {
    ndr::ClientProcedure("Open", kOpenParams),   ndr::ClientProcedure("Close", kCloseParams),
    ndr::ClientProcedure("Echo", kEchoParams),   ndr::ClientProcedure("WriteMachineValue", kWriteParams),
    ndr::ClientProcedure("Null", kNullParams),   ndr::ClientProcedure("Caller", kCallerParams),
    ndr::ClientProcedure("Ping", kPingParams),
};
inline constexpr ndr::Interface kClientInterface = {kInterfaceId, ndr::kNdrTransferSyntax, kClientProcedures,
                                                    kProcCount, nullptr};

inline RPC_IF_HANDLE ClientIf() { return ndr::IfHandle(&kClientInterface); }
inline LONG Open(handle_t h, void** ctx) { return ndr::ClientCall(ClientIf(), kOpen, h, ctx); }
inline LONG Close(handle_t h, void** ctx) { return ndr::ClientCall(ClientIf(), kClose, h, ctx); }
inline LONG Echo(handle_t h, const WCHAR* text, WCHAR** copy) { return ndr::ClientCall(ClientIf(), kEcho, h, text, copy); }
inline LONG WriteMachineValue(handle_t h, const WCHAR* name) { return ndr::ClientCall(ClientIf(), kWrite, h, name); }
inline LONG Null(handle_t h) { return ndr::ClientCall(ClientIf(), kNull, h); }
inline LONG Caller(handle_t h, LONG* pid, LONG* level) { return ndr::ClientCall(ClientIf(), kCaller, h, pid, level); }
inline LONG Ping(void* ctx) { return ndr::ClientCall(ClientIf(), kPing, ctx); }

}  // namespace rpc_test
}  // namespace vemto_platform
