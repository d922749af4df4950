// A caller of the certificate service's CertCheck procedure, run as a process of its own by the
// tests (built twice: signed by the build, and unsigned).
//
//   cert_check_client [--level L] CERT_INFO ROOT_CERT_INFO NONCE
//
// Binds over "ncalrpc" through the endpoint map, at authentication level L (none: no
// authentication), calls once and prints one line: "status 0x<status> length <n> <text>", or
// "raised <code>" when the call fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "notarix/nx_rpc_server.h"
#include "platform/rpc.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  int i = 1;
  long level = -1;
  if (i + 1 < argc && strcmp(argv[i], "--level") == 0) {
    level = atol(argv[i + 1]);
    i += 2;
  }
  if (argc - i != 3) {
    printf("usage: cert_check_client [--level L] CERT_INFO ROOT_CERT_INFO NONCE\n");
    return 2;
  }
  const std::u16string certInfo = vemto_platform::Utf8ToUtf16(argv[i]);
  const std::u16string root = vemto_platform::Utf8ToUtf16(argv[i + 1]);
  const std::u16string nonce = vemto_platform::Utf8ToUtf16(argv[i + 2]);
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, const_cast<WCHAR*>(u"ncalrpc"), nullptr, nullptr, nullptr, &text);
  if (s == RPC_S_OK) s = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (s == RPC_S_OK && level >= 0) {
    RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, 0u, RPC_C_QOS_IDENTITY_DYNAMIC, RPC_C_IMP_LEVEL_IMPERSONATE};
    s = RpcBindingSetAuthInfoExW(binding, nullptr, static_cast<ULONG>(level), RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos);
  }
  if (s != RPC_S_OK) {
    printf("binding failed %ld\n", static_cast<long>(s));
    return 1;
  }
  RpcTryExcept {
    int16_t length = -1;
    WCHAR* result = nullptr;
    const LONG status = nx_rpc::CertCheck(binding, certInfo.c_str(), root.c_str(), nonce.c_str(), &length, &result);
    const std::string out = result && length > 0 ? vemto_platform::Utf16ToUtf8(result, static_cast<size_t>(length)) : "";
    printf("status 0x%08lx length %d %s\n", static_cast<unsigned long>(status), length, out.c_str());
    midl_user_free(result);
  }
  RpcExcept(1) { printf("raised %lu\n", static_cast<unsigned long>(RpcExceptionCode())); }
  RpcEndExcept
  RpcBindingFree(&binding);
  return 0;
}
