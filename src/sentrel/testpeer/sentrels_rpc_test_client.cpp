// A client of the service's RPC interfaces, run as a process of its own by the tests.
//
//   sentrels_rpc_test_client command...
//
// It binds over "ncalrpc" through the endpoint map at packet privacy, as the console tool does,
// and runs the commands over that one binding, one output line each ("<command> raised <code>"
// when the call raised); tests run it as another account through setpriv:
//   connect | close | closenull      "<command> <result>"
//   version                          "version <result> <text>"
//   setcred USER PASS                "setcred <result>"   (@N: a text of N characters)
//   setcred-unsized USER PASS        the same with a description that sends any length
//   config | extconfig               "<command> <result> <fields separated by |>", the password
//                                    opened again ("<unopenable>" when it does not open)
//   pause N | resume N               "<command> <result>"
//   wait                             "waiting", then blocks until its standard input ends
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "platform/rpc.h"
#include "platform/utf.h"
#include "sentrel/data_encryption.h"
#include "sentrel/sentrels_rpc_client.h"

namespace ndr = vemto_platform::ndr;
namespace c = SentrelsRpcClient;

namespace {

// setCredentials as a client that ignores the interface's size would send it.
constexpr ndr::Type kAnyText = ndr::WideString();
constexpr ndr::Param kUnsizedParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kAnyText), ndr::InRef(&kAnyText)};
constexpr ndr::Procedure kUnsizedProcedures[] = {
    ndr::ClientProcedure("ConnectToSentrelService", SentrelsRpc::kGetVersionParams),  // not called
    ndr::ClientProcedure("CloseSentrelService", SentrelsRpc::kGetVersionParams),      // not called
    ndr::ClientProcedure("getVersion", SentrelsRpc::kGetVersionParams),               // not called
    ndr::ClientProcedure("setCredentials", kUnsizedParams),
};
constexpr ndr::Interface kUnsizedInterface = {SentrelsRpc::kServiceInterfaceId, ndr::kNdrTransferSyntax,
                                              kUnsizedProcedures, 4, nullptr};

void Line(const std::string& s) {
  printf("%s\n", s.c_str());
  fflush(stdout);
}

std::string U8(const WCHAR* s) { return s ? vemto_platform::Utf16ToUtf8(s) : std::string("<null>"); }

std::u16string Text(const char* arg) {
  if (arg[0] == '@') return std::u16string(static_cast<size_t>(atol(arg + 1)), u'x');
  return vemto_platform::Utf8ToUtf16(arg);
}

std::string Opened(const WCHAR* protectedText) {
  if (!protectedText) return "<null>";
  try {
    CString clear;
    vemto::crypto::decryptPersistentString(CString(protectedText), clear);
    return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(clear));
  } catch (const UException&) {
    return "<unopenable>";
  }
}

template <class Call>
void Run(const std::string& name, Call call) {
  RpcTryExcept { call(); }
  RpcExcept(1) { Line(name + " raised " + std::to_string(RpcExceptionCode())); }
  RpcEndExcept
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, const_cast<WCHAR*>(u"ncalrpc"), nullptr, nullptr, nullptr, &text);
  if (s == RPC_S_OK) s = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (s == RPC_S_OK) {
    RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, 0, RPC_C_QOS_IDENTITY_DYNAMIC, RPC_C_IMP_LEVEL_IMPERSONATE};
    s = RpcBindingSetAuthInfoExW(binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0, &qos);
  }
  if (s != RPC_S_OK) {
    Line("binding failed " + std::to_string(s));
    return 2;
  }
  PCONTEXT_HANDLE_TYPE context = nullptr;
  for (; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "connect") {
      Run(cmd, [&] { Line(cmd + " " + std::to_string(c::ConnectToSentrelService(binding, &context))); });
    } else if (cmd == "close") {
      Run(cmd, [&] {
        const LONG r = c::CloseSentrelService(binding, &context);
        Line(cmd + " " + std::to_string(r) + (context ? " open" : " null"));
      });
    } else if (cmd == "closenull") {
      Run(cmd, [&] {
        PCONTEXT_HANDLE_TYPE none = nullptr;
        Line(cmd + " " + std::to_string(c::CloseSentrelService(binding, &none)));
      });
    } else if (cmd == "version") {
      Run(cmd, [&] {
        WCHAR* version = nullptr;
        const LONG r = c::getVersion(binding, &version);
        Line(cmd + " " + std::to_string(r) + " " + U8(version));
        midl_user_free(version);
      });
    } else if ((cmd == "setcred" || cmd == "setcred-unsized") && i + 2 < argc) {
      const std::u16string user = Text(argv[i + 1]), password = Text(argv[i + 2]);
      i += 2;
      Run(cmd, [&] {
        const LONG r = cmd == "setcred" ? c::setCredentials(binding, user.c_str(), password.c_str())
                                        : ndr::ClientCall(ndr::IfHandle(&kUnsizedInterface), 3, binding,
                                                          user.c_str(), password.c_str());
        Line(cmd + " " + std::to_string(r));
      });
    } else if (cmd == "config") {
      Run(cmd, [&] {
        ConfigRecord* r = nullptr;
        const LONG result = c::getConfig(binding, &r);
        std::string out = cmd + " " + std::to_string(result);
        if (r)
          out += " " + U8(r->userName) + "|" + Opened(r->password) + "|" + std::to_string(r->logonAttemptsInterval) +
                 "|" + std::to_string(r->serverCount) + "|" + (r->serverCount ? U8(r->servers[0]) : "-");
        Line(out);
        FreeSentrelsRecord(r);
      });
    } else if (cmd == "extconfig") {
      Run(cmd, [&] {
        ExtendedConfigRecord* r = nullptr;
        const LONG result = c::getExtendedConfig(binding, &r);
        std::string out = cmd + " " + std::to_string(result);
        if (r)
          out += " " + U8(r->userName) + "|" + Opened(r->password) + "|" + std::to_string(r->logonAttemptsInterval) +
                 "|" + std::to_string(r->serverCount) + "|" + std::to_string(r->ignoreSSLErrors) + "|" +
                 std::to_string(r->clientCertStoreLocation) + "|" + U8(r->clientCertStoreName) + "|" +
                 (r->serverCount ? U8(r->servers[0]) : "-");
        Line(out);
        FreeSentrelsRecord(r);
      });
    } else if ((cmd == "pause" || cmd == "resume") && i + 1 < argc) {
      const LONG flag = atol(argv[++i]);
      Run(cmd, [&] {
        const LONG r = cmd == "pause" ? c::pauseVPN(binding, flag) : c::resumeVPN(binding, flag);
        Line(cmd + " " + std::to_string(r));
      });
    } else if (cmd == "wait") {
      Line("waiting");
      char buffer[64];
      while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
      }
    } else {
      Line("unknown command " + cmd);
      return 2;
    }
  }
  RpcBindingFree(&binding);
  return 0;
}
