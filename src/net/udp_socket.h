// UUDPSocket: the datagram socket of the tunnel stack. It keeps a local address to bind to and a
// peer to send to, resolves both lazily, creates its socket for the family of the first address
// it needs, and sends and receives whole datagrams on a blocking socket.
//
// Results are counts or negative codes, with the platform's error code and text of the last
// failure in the UObject part; resolution, socket creation and bind failures raise UException
// to the caller (see each operation). One thread uses an object at a time.
#pragma once

#include "base/cstring.h"
#include "base/object.h"
#include "platform/windows.h"

class UUDPSocket : public UObject {
 public:
  UUDPSocket();
  // Closes the socket.
  ~UUDPSocket() override;
  UUDPSocket(const UUDPSocket&) = delete;
  UUDPSocket& operator=(const UUDPSocket&) = delete;

  // 0: the bytes the platform says can be read (FIONREAD), -1 when it cannot say. Above 0: 1
  // when a datagram is waiting, 0 when the time ran out, -1 on failure.
  virtual int isAvailable(DWORD timeoutMs);
  virtual int isWriteable();
  virtual void setPeerPort(USHORT port);
  virtual USHORT getPeerPort();
  // A null host is the empty one.
  virtual void setPeerHost(LPCWSTR host);
  virtual CString getPeerHost();
  // The local setters mark a bind as pending: the next send or receive binds first.
  virtual void setLocalPort(USHORT port);
  virtual USHORT getLocalPort();
  virtual void setLocalHost(LPCWSTR host);
  virtual CString getLocalHost();
  // Fixes the socket's default peer: 0 or SOCKET_ERROR. Raises when the peer cannot be resolved
  // or the socket not made.
  virtual int connect();
  // One datagram to the resolved address: its length (0 for length 0), -1 when sending failed.
  // Raises when a pending bind or the socket fails.
  virtual int send(const ADDRINFOA* peerEntry, const void* data, DWORD length);
  // The same to the peer, resolved first when it is not yet; raises when it cannot be.
  virtual int send(const void* data, DWORD length);
  virtual int receive(void* buffer, DWORD size);
  // One datagram: its length; the buffer's size when it was longer (the rest is gone); 0 when
  // nothing is waiting (non-blocking); -2 for an empty datagram; -1 on failure. The error code
  // goes to *error (0 when none); the source to fromAddress.
  virtual int receive(void* buffer, DWORD size, int* error, sockaddr* fromAddress, int* fromLength);
  // One datagram from the peer: on an unconnected socket with a resolved peer, a datagram from
  // another family or (when the peer port is not 0) another port is dropped and answers 0. A
  // failure is answered as such (-1 with *error), never taken for a foreign datagram.
  virtual int receiveEx(void* buffer, DWORD size, int* error);
  // One datagram of at most maxLength bytes as text (empty when nothing was received).
  virtual CString receiveString(DWORD maxLength);
  virtual int write(const char* text);
  // Closes the socket and forgets the resolved peer; hosts, ports and a pending bind stay.
  virtual int close();

  // Resolves the peer once (kept until close); raises "port is unknown", "address is unknown" or
  // "Unable to resolve".
  void PeerInit();
  // Resolves host and port into *list, with *entry its first IPv4 or IPv6 element (null when
  // there is none); family 0 takes any. Raises "Unable to resolve".
  static void PeerInit(PADDRINFOA* list, PADDRINFOA* entry, const CString& host, USHORT port, int family);
  // Creates the socket for the entry's family when there is none; raises "invalid peer" or
  // "socket failed".
  void SocketInit(const ADDRINFOA* entry);
  // Binds to the local host and port when a bind is pending; raises when resolution or the bind
  // fails (the bind stays pending).
  void bind();
  // The socket, made from the resolved peer when there is none yet.
  SOCKET getHandle();

  CString m_localHost;
  USHORT m_localPort;
  CString m_peerHost;
  USHORT m_peerPort;
  SOCKET m_socket;
  BYTE m_bindPending;
  BYTE m_connected;
  PADDRINFOA m_peer;      // an element of m_peerList, or null
  PADDRINFOA m_peerList;  // owned

 private:
  // The answers of receive once the platform call is made.
  int receiveAnswer(int n, DWORD size, int* error);
};
