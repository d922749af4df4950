// UChannelChain: builds and owns one stack of channels for one connection to the gateway.
// BuildChannels creates the channels bottom-up from a flags word (each new channel takes the
// one below as its transport), asks the host for a proxy when asked to, and hands the
// property list to the top channel, from where each channel takes its settings. The caller
// opens, uses and closes the stack through top().
//
// The chain owns its channels and the socket object under the TCP socket channel; it
// destroys the channels top first (each may still use the one below while it goes), then the
// socket. It takes no lock: one thread builds, uses and destroys it; only its reference count
// may change from several threads.
//
// Channel kinds that live above this library (the session protocol's channel) are made
// through a factory their library registers; a kind whose factory is not registered, or
// whose channel is not part of this build, is refused with a UException naming it.
#pragma once

#include <vector>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "channel/channel.h"
#include "net/socket.h"

enum : DWORD {
  U_ENABLE_SOCKET_CHANNEL = 0x001,
  U_ENABLE_PROXY_CHANNEL = 0x002,
  U_ENABLE_SSL_CHANNEL = 0x004,
  U_ENABLE_HTTP_CHANNEL = 0x008,
  U_ENABLE_COMPRESSION_CHANNEL = 0x010,
  U_ENABLE_PASSIVE_FTP_CHANNEL = 0x020,
  U_USE_UDP_SOCKET = 0x040,
  U_ENABLE_DTLS_CHANNEL = 0x080,
  U_ENABLE_FRAME_PACKETIZER_CHANNEL = 0x100,
  U_ENABLE_TWYNE_CHANNEL = 0x200,
  U_USE_BLOCKING_SOCKET = 0x400,
};

// Makes a channel over the given transport; the chain owns what it returns. Null or an
// exception refuses.
typedef IUChannel* (*UChannelFactory)(IUChannel* transport);

class UChannelChain : public UObject, public IAutoRef<UChannelChain> {
 public:
  UChannelChain();
  ~UChannelChain() override;
  UChannelChain(const UChannelChain&) = delete;
  UChannelChain& operator=(const UChannelChain&) = delete;

  // Destroys any previous stack, then builds one; properties is copied, never changed.
  // Refusals raise UException; channels made before a refusal stay until the next build,
  // clearChannels or destruction.
  void BuildChannels(DWORD flags, const UPropertyList& properties);
  // The top channel, null when empty.
  IUChannel* top() const;
  void clearChannels();

  virtual int getLastError();
  virtual CString getLastErrorText();

  int getChannelCount() const { return static_cast<int>(m_channels.size()); }
  // Bottom first.
  IUChannel* getChannel(int index) const { return m_channels[static_cast<size_t>(index)]; }
  const CString& getProxyHost() const { return m_proxyHost; }
  int getProxyPort() const { return m_proxyPort; }

  // The session protocol's library registers its channel's maker here (null unregisters).
  static void setTwyneChannelFactory(UChannelFactory factory);

 private:
  void append(IUChannel* channel);
  IUChannel* current() const { return m_channels.empty() ? nullptr : m_channels.back(); }
  void addSocketChannel(DWORD flags);
  void lookUpProxy(DWORD flags, UPropertyList& working, const CString& host, USHORT port);
  void addHTTPChannel(const UPropertyList& working);

  std::vector<IUChannel*> m_channels;  // bottom first; owned
  USocketBlocking* m_socket;           // owned
  IUEventHandler* m_eventHandler;
  CString m_proxyHost;
  int m_proxyPort;
};

// "0x10d: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL ..." with unknown bits at the end.
CString chainFlagsToString(DWORD flags);
