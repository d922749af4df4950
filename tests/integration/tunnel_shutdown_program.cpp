// A test program: the client core with its tie pools and a loopback listener whose ties tunnel to
// the gateway given on the command line, stopped by SIGTERM in the order the service stops: the
// listener closes (its ties closed, pooled ones back in the pools), then the client core goes and
// empties the pools. It prints "listening <port>" once it listens and "stopped <n>" at the end,
// n being the pools left (0); under AddressSanitizer a tie thread that outlived what it uses, or a
// tie left behind, fails the exit status.
//
//   tunnel_shutdown_program <gateway port> <echo port>
#include <cstdio>
#include <cstdlib>

#include "base/crypted_string.h"
#include "channel/http_channel.h"
#include "client/client_params.h"
#include "platform/console.h"
#include "platform/windows.h"
#include "sentrel/client_core_factory.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"

namespace {

class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    return type == EVENT_TYPE_VERIFY_SSL_CERT ? 0 : U_EVENT_NOT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

UEvent* g_stop = nullptr;

BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_SHUTDOWN_EVENT && type != CTRL_C_EVENT) return FALSE;
  g_stop->set();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tunnel_shutdown_program <gateway port> <echo port>\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  UCryptedString::Init();
  UHTTPChannel::resetPreconfigStateForTest(1);
  UEvent stop(true, false);
  g_stop = &stop;
  SetConsoleCtrlHandler(&OnControl, TRUE);
  Host host;
  USetDefaultEventHandler(&host);
  int pools = -1;
  {
    // The core becomes the process's event handler; the testbed's certificate is not one it
    // trusts, so it is told to take any, as a service configured to ignore TLS errors is.
    vemto::clientAPI::client_params_t params;
    params.ignoreSSLErrors = true;
    UAutoRefPtr<vemto::clientAPI::ZephClientCoreBase> core = AcquireClientCore(params);
    UIPServer* server = new UIPServer();
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    UPropertyList& p = server->m_properties;
    p.setProperty(u"TunnelHost", u"127.0.0.1");
    p.setProperty(u"TunnelPort", atoi(argv[1]));
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"RemoteHost", u"127.0.0.1");
    p.setProperty(u"RemotePort", atoi(argv[2]));
    p.setProperty(u"TunnelTypeInt", 1);
    p.setProperty(u"ChannelConnectionFlags", 0x40F);
    server->m_nTunnelType = 1;
    server->m_nPort = 30000;
    server->setEventHandler(&host);
    if (server->Open() != 0) return 4;
    printf("listening %u\n", static_cast<unsigned int>(server->m_nPort));
    fflush(stdout);
    stop.wait(INFINITE);
    server->Close();
    delete server;
    core = nullptr;
    ReleaseClientCore();
    UAutoRefPtr<UTiePoolManager> left = UTiePoolManager::getInstance();
    pools = left ? left->getStats()->pools.getCount() : 0;
  }
  USetDefaultEventHandler(nullptr);
  printf("stopped %d\n", pools);
  fflush(stdout);
  WSACleanup();
  return 0;
}
