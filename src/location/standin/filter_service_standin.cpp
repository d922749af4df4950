// Tests only: a stand-in for the DNS relay proxy (filter-redirection) service, which Linux does
// not have. It serves the service's two remote interfaces on the endpoint "VemtoFltRedirSrv"
// from descriptions of its own (written from the procedure table, apart from the client's), so
// that a fault in the client's marshalling shows as a wrong record here.
//
//   filter_service_standin RECORD SCRIPT CALLBACKS
//
// RECORD: "ready" once it serves, then one line per call: the interface ("flt" or "pf"), the
//   procedure number and the arguments (wide strings as UTF-8, the mapping rule as 88 hex
//   digits), then "callback <name> <status>" per listener call made.
// SCRIPT: read at each call; a line "<flt|pf> <procedure> <status>" makes that procedure answer
//   the status (0 otherwise).
// CALLBACKS: looked for every 50 ms; each line "<name> <addresses...>" becomes one call of the
//   dialer's listener (SetExcludedIpv4AddressesW on "SNVemtoDialerRpcEndPoint"), as the real
//   service reports what a name resolved to; the file is removed once read.
//
// It counts as the service "VemtoFltSrv" for the tests' systemctl stand-in: it writes its process
// id to VEMTO_ROOT/run/standin/VemtoFltSrv.service.pid.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/rpcndr.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace ndr = vemto_platform::ndr;

namespace {

std::string g_record, g_script, g_callbacks;
std::mutex g_lock;
int g_nextContext = 0;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::ofstream(g_record, std::ios::app) << line << "\n";
}

LONG Scripted(const char* iface, int proc) {
  std::ifstream in(g_script);
  std::string i;
  int p;
  long status;
  while (in >> i >> p >> status)
    if (i == iface && p == proc) return static_cast<LONG>(status);
  return 0;
}

std::string Text(const WCHAR* w) { return w ? vemto_platform::Utf16ToUtf8(w) : std::string("(null)"); }

std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The service's side of a context handle: any non-null value names it.
void Rundown(void* ctx) {
  char line[64];
  snprintf(line, sizeof line, "rundown %p", ctx);
  Record(line);
}

LONG Open(void** ctx) {
  std::lock_guard<std::mutex> guard(g_lock);
  *ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(++g_nextContext) << 4);
  return 0;
}
LONG OpenRecorded(void** ctx) {
  const LONG status = Scripted("flt", 0);
  Record("flt 0");
  if (status != 0) return status;
  return Open(ctx);
}
LONG Close(void** ctx) {
  Record("flt 13");
  const LONG status = Scripted("flt", 13);
  if (status == 0) *ctx = nullptr;
  return status;
}
template <int N>
LONG CtxOnly(void*) {
  Record("flt " + std::to_string(N));
  return Scripted("flt", N);
}
template <int N>
LONG RuleCall(void*, void* rule) {
  Record("flt " + std::to_string(N) + " rule=" + Hex(rule, 44));
  return Scripted("flt", N);
}
template <int N>
LONG Wide2(void*, WCHAR* a, WCHAR* b) {
  Record("flt " + std::to_string(N) + " [" + Text(a) + "] [" + Text(b) + "]");
  return Scripted("flt", N);
}
template <int N>
LONG Narrow2(void*, char* a, char* b) {
  Record("flt " + std::to_string(N) + " [" + std::string(a) + "] [" + std::string(b) + "]");
  return Scripted("flt", N);
}
LONG WideFlag(void*, WCHAR* a, signed char flag) {
  Record("flt 10 [" + Text(a) + "] flag=" + std::to_string(flag));
  return Scripted("flt", 10);
}
LONG NarrowFlag(void*, char* a, signed char flag) {
  Record("flt 11 [" + std::string(a) + "] flag=" + std::to_string(flag));
  return Scripted("flt", 11);
}
LONG Block(void*, int kind, LONG length, unsigned char* bytes) {
  Record("flt 14 kind=" + std::to_string(kind) + " bytes=" + Hex(bytes, static_cast<size_t>(length)));
  return Scripted("flt", 14);
}
template <int N>
LONG Wide1(void*, WCHAR* a) {
  Record("flt " + std::to_string(N) + " [" + Text(a) + "]");
  return Scripted("flt", N);
}
LONG Narrow1(void*, char* a) {
  Record("flt 16 [" + std::string(a) + "]");
  return Scripted("flt", 16);
}
LONG PacketFilter(void*, LONG value) {
  Record("pf 0 value=" + std::to_string(value));
  return Scripted("pf", 0);
}

constexpr ndr::Type kContext = ndr::ContextHandle(&Rundown);
constexpr ndr::Type kWideText = ndr::WideString();
constexpr ndr::Type kNarrowText = ndr::NarrowString();
constexpr ndr::Type kMappingRule = ndr::Flat(44, 4);
constexpr ndr::Type kBlockLength = ndr::Int32Range(0, 256);
constexpr ndr::Type kBlockBytes = ndr::Array(&ndr::kInt8, ndr::SizedByParam(2), 256);

constexpr ndr::Param pOpen[] = {ndr::Out(&kContext)};
constexpr ndr::Param pClose[] = {ndr::InOut(&kContext)};
constexpr ndr::Param pCtx[] = {ndr::In(&kContext)};
constexpr ndr::Param pRule[] = {ndr::In(&kContext), ndr::InRef(&kMappingRule)};
constexpr ndr::Param pWide2[] = {ndr::In(&kContext), ndr::InRef(&kWideText), ndr::InRef(&kWideText)};
constexpr ndr::Param pNarrow2[] = {ndr::In(&kContext), ndr::InRef(&kNarrowText), ndr::InRef(&kNarrowText)};
constexpr ndr::Param pWideFlag[] = {ndr::In(&kContext), ndr::InRef(&kWideText), ndr::In(&ndr::kInt8)};
constexpr ndr::Param pNarrowFlag[] = {ndr::In(&kContext), ndr::InRef(&kNarrowText), ndr::In(&ndr::kInt8)};
constexpr ndr::Param pBlock[] = {ndr::In(&kContext), ndr::In(&ndr::kEnum16), ndr::In(&kBlockLength),
                                 ndr::InRef(&kBlockBytes)};
constexpr ndr::Param pWide1[] = {ndr::In(&kContext), ndr::InRef(&kWideText)};
constexpr ndr::Param pNarrow1[] = {ndr::In(&kContext), ndr::InRef(&kNarrowText)};
constexpr ndr::Param pValue[] = {ndr::In(&kContext), ndr::In(&ndr::kInt32)};

constexpr ndr::Procedure kFilterProcs[] = {
    ndr::ServerProcedure<&OpenRecorded>("0", pOpen),     ndr::ServerProcedure<&RuleCall<1>>("1", pRule),
    ndr::ServerProcedure<&RuleCall<2>>("2", pRule),      ndr::ServerProcedure<&Narrow2<3>>("3", pNarrow2),
    ndr::ServerProcedure<&Wide2<4>>("4", pWide2),        ndr::ServerProcedure<&Wide2<5>>("5", pWide2),
    ndr::ServerProcedure<&Narrow2<6>>("6", pNarrow2),    ndr::ServerProcedure<&Wide2<7>>("7", pWide2),
    ndr::ServerProcedure<&Narrow2<8>>("8", pNarrow2),    ndr::ServerProcedure<&CtxOnly<9>>("9", pCtx),
    ndr::ServerProcedure<&WideFlag>("10", pWideFlag),    ndr::ServerProcedure<&NarrowFlag>("11", pNarrowFlag),
    ndr::ServerProcedure<&CtxOnly<12>>("12", pCtx),      ndr::ServerProcedure<&Close>("13", pClose),
    ndr::ServerProcedure<&Block>("14", pBlock),          ndr::ServerProcedure<&Wide1<15>>("15", pWide1),
    ndr::ServerProcedure<&Narrow1>("16", pNarrow1),      ndr::ServerProcedure<&CtxOnly<17>>("17", pCtx),
    ndr::ServerProcedure<&CtxOnly<18>>("18", pCtx),      ndr::ServerProcedure<&RuleCall<19>>("19", pRule),
    ndr::ServerProcedure<&CtxOnly<20>>("20", pCtx),
};
constexpr ndr::Procedure kPacketFilterProcs[] = {ndr::ServerProcedure<&PacketFilter>("0", pValue)};

constexpr ndr::Interface kFilterIf = {
    {{0xb7635c2fu, 0xe8dfu, 0x44f3u, {0xafu, 0xebu, 0xd1u, 0xd7u, 0x13u, 0x9bu, 0x4cu, 0xb0u}}, {1, 0}},
    ndr::kNdrTransferSyntax, kFilterProcs, 21, nullptr};
constexpr ndr::Interface kPacketFilterIf = {
    {{0x2e38ace7u, 0x4206u, 0x4082u, {0xb6u, 0x32u, 0x6eu, 0x8eu, 0x49u, 0x38u, 0xe4u, 0xf6u}}, {1, 0}},
    ndr::kNdrTransferSyntax, kPacketFilterProcs, 1, nullptr};

// The dialer's listener, as the real service calls it.
constexpr ndr::Param pListener[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kWideText), ndr::InRef(&kWideText)};
constexpr ndr::Procedure kListenerProcs[] = {ndr::ClientProcedure("SetExcludedIpv4AddressesW", pListener)};
constexpr ndr::Interface kListenerIf = {
    {{0xaac14b63u, 0xe316u, 0x49b4u, {0x82u, 0x0du, 0x99u, 0xc9u, 0xfeu, 0x6du, 0xeau, 0x3eu}}, {1, 0}},
    ndr::kNdrTransferSyntax, kListenerProcs, 1, nullptr};

void CallListener(const std::string& name, const std::string& addresses) {
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"SNVemtoDialerRpcEndPoint";
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  LONG status = RpcStringBindingComposeW(nullptr, protseq, nullptr, endpoint, nullptr, &text);
  if (status == RPC_S_OK) status = RpcBindingFromStringBindingW(text, &binding);
  if (status == RPC_S_OK) {
    std::u16string n = vemto_platform::Utf8ToUtf16(name.c_str()), a = vemto_platform::Utf8ToUtf16(addresses.c_str());
    RpcTryExcept { status = ndr::ClientCall(ndr::IfHandle(&kListenerIf), 0, binding, n.c_str(), a.c_str()); }
    RpcExcept(1) { status = RpcExceptionCode(); }
    RpcEndExcept
  }
  if (binding) RpcBindingFree(&binding);
  if (text) RpcStringFreeW(&text);
  Record("callback " + name + " " + std::to_string(status));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s RECORD SCRIPT CALLBACKS\n", argv[0]);
    return 2;
  }
  g_record = argv[1];
  g_script = argv[2];
  g_callbacks = argv[3];
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"VemtoFltRedirSrv";
  RPC_STATUS s = RpcServerUseProtseqEpW(protseq, RPC_C_PROTSEQ_MAX_REQS_DEFAULT, endpoint, nullptr);
  if (s == RPC_S_OK)
    s = RpcServerRegisterIfEx(ndr::IfHandle(&kFilterIf), nullptr, nullptr, RPC_IF_AUTOLISTEN,
                              RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr);
  if (s == RPC_S_OK)
    s = RpcServerRegisterIfEx(ndr::IfHandle(&kPacketFilterIf), nullptr, nullptr, RPC_IF_AUTOLISTEN,
                              RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr);
  if (s != RPC_S_OK) {
    fprintf(stderr, "cannot serve: %ld\n", static_cast<long>(s));
    return 1;
  }
  vemto_platform::EnsureDir(vemto_platform::RootPath("run/standin"), 0755);
  std::ofstream(vemto_platform::RootPath("run/standin/VemtoFltSrv.service.pid")) << GetCurrentProcessId() << "\n";
  Record("ready");
  for (;;) {
    std::ifstream in(g_callbacks);
    if (in) {
      std::string line;
      std::vector<std::string> lines;
      while (std::getline(in, line)) lines.push_back(line);
      in.close();
      remove(g_callbacks.c_str());
      for (const std::string& l : lines) {
        const size_t blank = l.find(' ');
        if (blank == std::string::npos) continue;
        CallListener(l.substr(0, blank), l.substr(blank + 1));
      }
    }
    Sleep(50);
  }
}
