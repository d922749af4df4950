// UUDPSocketChannel: the bottom channel of a datagram stack. It owns its UUDPSocket, sends each
// Write as one datagram to the address the host's resolver gives for the gateway (or proxy)
// host, and hands a received datagram out through Read, in as many pieces as the reader needs,
// without touching the socket again until it is used up.
//
// Close only clears the open flag: the socket, its resolved peer and pending bytes stay until
// the channel is destroyed. The channel's received-bytes total never moves (its reads count in
// the statistics record only). One thread at a time.
#pragma once

#include <vector>

#include "channel/channel.h"
#include "net/udp_socket.h"

class UUDPSocketChannel : public IUChannelImpl {
 public:
  static constexpr DWORD kReceiveCapacity = 10000;

  UUDPSocketChannel();
  ~UUDPSocketChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::UDPSocketChannel; }
  int Open() override;
  // Clears the open flag; always -1.
  int Close() override;
  int Read(BYTE* buffer, int length) override;
  int Write(const BYTE* data, int offset, int length) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  SOCKET getReadSocket() override;
  SOCKET getWriteSocket() override;

  UUDPSocket& socket() { return m_socket; }

 private:
  // One datagram into the receive buffer: its size, or the socket's negative answer.
  int receiveOne();

  UUDPSocket m_socket;
  CString m_host;
  USHORT m_port;
  std::vector<BYTE> m_buffer;
  DWORD m_capacity;
  DWORD m_pending;
};
