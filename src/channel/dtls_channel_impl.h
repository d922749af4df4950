// UDTLSChannelImpl: the DTLS client over its own UDP socket. Open walks the tunnel host's
// addresses from the host's resolver until a handshake succeeds, binds the best local source
// address for the peer and watches it: when that address goes away (or becomes invalid) the
// watch clears the open flag, so the tunnel's next call fails and it reconnects.
//
// The open flag is atomic: the address watch clears it from the platform's notification thread
// while the tunnel's thread reads it. The watch's source address is written only while no
// notification can run (before the registration, and after its cancel returned, which waits
// for a running callback). The callback never closes or frees anything.
#pragma once

#include <atomic>

#include "base/sync.h"
#include "channel/dtls_channel.h"
#include "net/udp_socket.h"
#include "platform/iphlpapi.h"
#include "platform/module.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

class UDTLSChannelImpl : public IUDTLSChannel {
 public:
  static constexpr int kLinkMtu = 1280;
  static constexpr DWORD kDefaultTimeoutUs = 3000000, kMinTimeoutUs = 500000, kMaxTimeoutUs = 30000000;

  UDTLSChannelImpl();
  ~UDTLSChannelImpl() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::DTLSChannelImpl; }
  int Open() override;
  int Close() override;
  int isOpened() override { return m_open.load(); }
  int Read(BYTE* buffer, int length) override;
  int Write(const BYTE* data, int offset, int length) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int isWriteable() override;
  int getLastError() override { return m_errorCode; }
  CString getLastErrorText() override { return m_errorText; }
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  SOCKET getReadSocket() override;
  SOCKET getWriteSocket() override;
  int setMode(int mode) override {
    m_nMode = mode;
    return 0;
  }

  // The numeric text of the local source address toward the peer; empty when there is none.
  CString GetBestSourceAddress(const CString& peer);
  DWORD GetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source, const SOCKADDR_INET* destination,
                      ULONG sortOptions, PMIB_IPFORWARD_ROW2 route, SOCKADDR_INET* bestSource);
  static int client_cert_cb(SSL* ssl, X509** certificate, EVP_PKEY** key);
  int VerifySSLCert();
  int StartAddressChangeNotifications(const CString& source);
  void StopAddressChangeNotifications();
  static void UnicastIPAddressChangeCallback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);
  static CString SSLErrorToString(int code);

  // For tests: the crypto objects of the current connection, the socket and the watch.
  SSL* ssl() const { return m_pSSL; }
  UUDPSocket* udpSocket() const { return m_pUDPSocket; }
  bool watching() const { return m_hNotification != nullptr; }
  bool checkServerCert() const { return m_bCheckServerCert; }
  const CString& serverName() const { return m_strServerName; }

 private:
  void freeResources();
  int openOnce(DWORD attempt, int* resolved);
  void handleAddressChange(PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);

  CString m_strTunnelRealIP;
  CString m_strTunnelHost;
  USHORT m_nTunnelPort;
  CString m_strLocalHost;
  USHORT m_nLocalPort;
  bool m_bCheckServerCert;
  bool m_bDTLS12Supported;
  SSL_CTX* m_pCtx;
  SSL* m_pSSL;
  UUDPSocket* m_pUDPSocket;
  int m_nMode;
  CString m_strServerName;
  SOCKADDR_INET m_srcAddress;
  HANDLE m_hNotification;
  UMutex m_clNotifyAccess;
  std::atomic<int> m_open;

  typedef DWORD (*GetBestRoute2Fn)(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*, const SOCKADDR_INET*, ULONG,
                                   PMIB_IPFORWARD_ROW2, SOCKADDR_INET*);
  typedef void (*InitializeIpForwardEntryFn)(PMIB_IPFORWARD_ROW2);
  typedef DWORD (*NotifyUnicastIpAddressChangeFn)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN,
                                                  HANDLE*);
  typedef DWORD (*GetUnicastIpAddressEntryFn)(PMIB_UNICASTIPADDRESS_ROW);
  typedef DWORD (*CancelMibChangeNotify2Fn)(HANDLE);
  GetBestRoute2Fn m_pfnGetBestRoute2;
  InitializeIpForwardEntryFn m_pfnInitializeIpForwardEntry;
  NotifyUnicastIpAddressChangeFn m_pfnNotifyUnicastIpAddressChange;
  GetUnicastIpAddressEntryFn m_pfnGetUnicastIpAddressEntry;
  CancelMibChangeNotify2Fn m_pfnCancelMibChangeNotify2;
  HMODULE m_hIpHlpApi;
};
