// USocketChannel: the bottom channel of every TCP stack. It drives a socket object of the
// network library (a USocketEx or UOverlappedIOSocket), connects it to the gateway or proxy
// host, trying the addresses the host's resolver hands out one after the other, moves bytes
// through it and keeps the channel statistics in step with the socket's own counters.
//
// The socket object is not owned: the chain (or a tie) that made it must keep it alive for the
// channel's lifetime; the channel closes it but never deletes it, and reuses it on the next
// Open. A socket channel has no transport.
//
// When every address of the host fails to connect, Open reports the last connect failure
// (1232, "The network location cannot be reached."), not an unknown name: an unreachable
// gateway is not a name the resolver does not know.
#pragma once

#include "channel/channel.h"
#include "net/socket.h"

class USocketChannel : public IUChannelImpl {
 public:
  static constexpr int kConnectTimeoutSeconds = 30;

  explicit USocketChannel(USocketBlocking* socket);
  ~USocketChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::SocketChannel; }
  int Open() override;
  int Close() override;
  // Probes the socket without waiting; a socket failure closes the channel.
  int isOpened() override;
  int Read(BYTE* buffer, int length) override;
  int Write(const BYTE* data, int offset, int length) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  UAutoRefPtr<UStatsChannel> getStats() override;
  LONGLONG getUnsentBytes() override;
  SOCKET getReadSocket() override;
  SOCKET getWriteSocket() override;
  HANDLE getReadEvent() override;
  HANDLE getWriteEvent() override;
  // A socket channel never has a transport: raises.
  void setTransport(IUChannel* transport) override;

  // A tie gives its accepted connection's socket object here.
  void setSocket(USocketBlocking* socket);
  USocketBlocking* getSocket() const { return m_pSocket; }
  const CString& getHost() const { return m_host; }

 private:
  int _close();
  // Takes the socket's counters into the statistics.
  void refreshStats();

  USocketBlocking* m_pSocket;
  CString m_host;
  SocketStats m_baseline;
};
