// The two ties: USSLTunnelTie over one chain built from the channel flags (normally socket, TLS
// and the tunnel-open request), and USSLDTLSTunnelTie, which, when the gateway offers a DTLS
// port, carries the data over a second chain (DTLS, tunnel-open request, frame packetizer) and
// keeps the TLS chain beside it as that chain's companion. CreateTie makes one by tunnel type.
//
// A tie owns its local socket channel, its chain(s), the socket object of the local connection
// and its tunnel. The channels and sockets live in one block (UTieParts) that the tie lends the
// tunnel's worker by shared ownership: the destructor closes the tunnel first, and a worker that
// does not end within the tunnel's bound keeps that block alive until it has.
#pragma once

#include <memory>

#include "channel/channel_chain.h"
#include "channel/socket_channel.h"
#include "net/socket.h"
#include "tunnel/tie.h"
#include "tunnel/tunnel.h"

// What the tunnel's worker uses of a tie. Destroyed in reverse order: the chains top first, the
// local channel (which closes its socket), then the socket objects.
struct UTieParts {
  UTieParts() : localChannel(nullptr) {}

  std::unique_ptr<USocketBlocking> socket;  // the SSL tie's local socket object
  USocketBlocking blockingSocket;           // the DTLS tie's: always blocking
  USocketChannel localChannel;              // the server side
  UChannelChain tunnelChain;                // the TLS chain
  UChannelChain dtlsChain;                  // the DTLS tie's data chain, when built
};

class USSLTunnelTie : public IUTie {
 public:
  // The process-wide default event handler; no window; type -1; a new unique name.
  USSLTunnelTie();
  ~USSLTunnelTie() override;
  USSLTunnelTie(const USSLTunnelTie&) = delete;
  USSLTunnelTie& operator=(const USSLTunnelTie&) = delete;

  // -1 while active or when the tunnel's access lock is not had in time, or when the socket
  // object did not take the handle (it refuses while open); raises "m_sk is NULL" before
  // setProperties. A local channel still open keeps its
  // socket and gives 0.
  int setSocket(SOCKET socket) override;
  int setProperties(const UPropertyList& properties) override;
  int setOwnerText(const CString& text) override;
  void setName(const CString& name) override;
  CString getName() override;
  IUChannel* getChannel(int side) override;
  int getChannelError(int side) override;
  CString getChannelErrorText(int side) override;
  int getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead,
                 ULONGLONG* bottomWritten) override;
  UAutoRefPtr<UStatsTie> getStats() override;
  void getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) override;
  void resetStats() override;
  int open() override;
  int restart() override;
  int close() override;
  bool isRunning() override;
  bool isActive() override;
  void* getExtension() override;
  int setEventHandler(IUEventHandler* handler) override;
  int OnIdleTimeout() override;
  int OnReconnecting(int flag) override;
  int OnConnectAborted() override;

  // For the listener and tests.
  UTunnel& getTunnel() { return m_tunnel; }
  USocketChannel& getLocalChannel() { return m_parts->localChannel; }
  HWND getNotificationWindow() const { return m_window; }
  int getTunnelType() const { return m_tunnelType; }
  UChannelChain& getTunnelChain() { return m_parts->tunnelChain; }
  UChannelChain* getActiveChain() const { return m_activeChain; }

 protected:
  // The socket object that takes accepted handles; raises "m_sk is NULL" when there is none.
  virtual USocketBlocking* localSocket();
  // Reads the tunnel's reconnect switch, time-out and delay from the list.
  void applyReconnectSettings(const UPropertyList& properties);
  // Makes the active chain's top the tunnel side.
  void setActiveChain(UChannelChain* chain);
  // True when the tunnel's access lock was had and the tunnel is not active: the local socket
  // and the chains may change.
  bool mayChange();
  // The destructors' close, logged under the destructor's name; never raises.
  void closeForDestruction(LPCWSTR name);
  // Builds a chain; a refused build leaves it empty and gives false (logged).
  bool buildChain(UChannelChain& chain, DWORD flags, const UPropertyList& properties);

  std::shared_ptr<UTieParts> m_parts;  // first: outlives the tunnel
  UChannelChain* m_activeChain;        // whose top is the tunnel side
  IUChannel* m_serverSide;             // always the local channel
  IUChannel* m_tunnelSide;             // null while the active chain is empty
  UTunnel m_tunnel;                    // the data pump
  IUEventHandler* m_eventHandler;
  HWND m_window;  // null when "NtfyWndHandle" named no window
  int m_tunnelType;
  CString m_name;
  UStatsTieSummary m_summary;  // as of the last getStatsDelta
  // Top read, bottom read, top written, bottom written, as last reported by OnIdleTimeout.
  ULONGLONG m_lastTopRead;
  ULONGLONG m_lastBottomRead;
  ULONGLONG m_lastTopWritten;
  ULONGLONG m_lastBottomWritten;
};

class USSLDTLSTunnelTie : public USSLTunnelTie {
 public:
  // The server heartbeat the tunnel expects over DTLS.
  static constexpr DWORD kDTLSHeartbeatTimeoutMs = 65000;

  USSLDTLSTunnelTie();
  ~USSLDTLSTunnelTie() override;

  int setProperties(const UPropertyList& properties) override;

  UChannelChain& getDTLSChain() { return m_parts->dtlsChain; }

  // The chain flags: the TLS chain's from ChannelConnectionFlags, and the DTLS chain's from
  // those (DTLS, or a plain UDP socket without TLS; no proxy or compression; the tunnel-open
  // request and the frame packetizer).
  static DWORD tlsChainFlags(DWORD connectionFlags);
  static DWORD dtlsChainFlags(DWORD tlsFlags);
  // The DTLS chain's list: a copy with "VsPort" the TLS tunnel port, "TunnelPort" the DTLS
  // port, "TunnelRealIPDTLS" kept, and "NegotiateGZIPCompression" "Disabled".
  static UPropertyList dtlsProperties(const UPropertyList& properties, int dtlsPort);

 protected:
  USocketBlocking* localSocket() override;
};

// Type 2 (the virtual adapter's connection): a USSLDTLSTunnelTie; any other: a USSLTunnelTie.
// Null when memory runs out; the caller owns the result.
IUTie* CreateTie(int tunnelType);
