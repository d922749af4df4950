// A client of the tests' RPC interface, run as a process of its own by the tests.
//
//   rpc_test_client [--uid N] [--level L] [--principal P] [--endpoint E] command...
//
// It drops to uid/gid N first (when given), binds over "ncalrpc" (through the endpoint map
// unless an endpoint is given), sets the authentication level L (none: no authentication) and
// runs the commands in order over that one binding, one output line each:
//   open | close | null | ping       "<command> ok <result>" or "<command> raised <code>"
//   echo TEXT                        "echo ok <result> <copy>"
//   write NAME                       "write ok <result>"
//   caller                           "caller ok <result> <pid> <level>"
//   wait                             "waiting", then blocks until its standard input ends
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rpc.h"
#include "platform/testing/rpc_test_interface.h"
#include "platform/utf.h"

namespace t = vemto_platform::rpc_test;

namespace {

void Line(const std::string& s) {
  printf("%s\n", s.c_str());
  fflush(stdout);
}

template <class Call>
void Run(const char* name, Call call) {
  RpcTryExcept {
    const LONG r = call();
    Line(std::string(name) + " ok " + std::to_string(r));
  }
  RpcExcept(1) { Line(std::string(name) + " raised " + std::to_string(RpcExceptionCode())); }
  RpcEndExcept
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  long level = -1;
  std::u16string principal, endpoint;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--uid") {
      const uid_t uid = static_cast<uid_t>(atol(argv[i + 1]));
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        Line("setuid failed");
        return 2;
      }
      prctl(PR_SET_DUMPABLE, 1);  // lets the leak checker of sanitized builds look at this process
    } else if (opt == "--level") {
      level = atol(argv[i + 1]);
    } else if (opt == "--principal") {
      principal = vemto_platform::Utf8ToUtf16(argv[i + 1]);
    } else if (opt == "--endpoint") {
      endpoint = vemto_platform::Utf8ToUtf16(argv[i + 1]);
    } else {
      Line("unknown option " + opt);
      return 2;
    }
  }
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, const_cast<WCHAR*>(u"ncalrpc"), nullptr,
                                          endpoint.empty() ? nullptr : &endpoint[0], nullptr, &text);
  if (s == RPC_S_OK) s = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (s == RPC_S_OK && level >= 0) {
    RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, principal.empty() ? 0u : RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
                            RPC_C_QOS_IDENTITY_DYNAMIC, RPC_C_IMP_LEVEL_IMPERSONATE};
    s = RpcBindingSetAuthInfoExW(binding, principal.empty() ? nullptr : &principal[0], static_cast<ULONG>(level),
                                 RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos);
  }
  if (s != RPC_S_OK) {
    Line("binding failed " + std::to_string(s));
    return 2;
  }
  void* ctx = nullptr;
  for (; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "open") {
      Run("open", [&] { return t::Open(binding, &ctx); });
    } else if (cmd == "close") {
      Run("close", [&] { return t::Close(binding, &ctx); });
    } else if (cmd == "null") {
      Run("null", [&] { return t::Null(binding); });
    } else if (cmd == "ping") {
      Run("ping", [&] { return t::Ping(ctx); });
    } else if (cmd == "echo" && i + 1 < argc) {
      const std::u16string in = vemto_platform::Utf8ToUtf16(argv[++i]);
      WCHAR* copy = nullptr;
      RpcTryExcept {
        const LONG r = t::Echo(binding, in.c_str(), &copy);
        Line("echo ok " + std::to_string(r) + " " + (copy ? vemto_platform::Utf16ToUtf8(copy) : "(null)"));
      }
      RpcExcept(1) { Line("echo raised " + std::to_string(RpcExceptionCode())); }
      RpcEndExcept
      midl_user_free(copy);
    } else if (cmd == "write" && i + 1 < argc) {
      const std::u16string name = vemto_platform::Utf8ToUtf16(argv[++i]);
      Run("write", [&] { return t::WriteMachineValue(binding, name.c_str()); });
    } else if (cmd == "caller") {
      LONG pid = 0, lvl = 0;
      RpcTryExcept {
        const LONG r = t::Caller(binding, &pid, &lvl);
        Line("caller ok " + std::to_string(r) + " " + std::to_string(pid) + " " + std::to_string(lvl));
      }
      RpcExcept(1) { Line("caller raised " + std::to_string(RpcExceptionCode())); }
      RpcEndExcept
    } else if (cmd == "wait") {
      Line("waiting");
      char buf[64];
      while (read(0, buf, sizeof buf) > 0) {
      }
    } else {
      Line("unknown command " + cmd);
      return 2;
    }
  }
  RpcBindingFree(&binding);
  return 0;
}
