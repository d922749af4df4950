// UOverlappedIOSocket: the TCP socket the tunnel stack uses by default. It moves data with
// overlapped sends and receives on a small fixed pool of buffers, each with its own manual-reset
// event, so that a caller waits for arriving data and finished sends on event handles
// (getReadEvent, getWriteEvent) beside its other handles instead of polling.
//
// Four receives of 32768 bytes stay posted while the object is open, so data is taken from the
// network while the caller is busy; receive only copies and never blocks. At most two sends are
// in flight; send copies the caller's bytes and never waits: it fails (-1, nothing sent) while
// the older of the two is still going out (isWriteable answers 0 then).
//
// Like its bases it owns no thread and takes no lock: one thread uses an object at a time. The
// events are signalled by the platform's completions.
#pragma once

#include "base/auto_memory.h"
#include "base/sync.h"
#include "net/socket.h"

// One send or receive slot.
struct OverlappedIOBuffer {
  OverlappedIOBuffer();
  OverlappedIOBuffer(const OverlappedIOBuffer&) = delete;
  OverlappedIOBuffer& operator=(const OverlappedIOBuffer&) = delete;

  OVERLAPPED overlapped;  // its hEvent is `event`
  WSABUF wsabuf;          // len 0: free; else the length sent or the room offered
  AutoMemory memory;      // the bytes; its size is the capacity
  UEvent event;           // manual-reset
  OverlappedIOBuffer* next;
};

class UOverlappedIOSocket : public USocketEx {
 public:
  static constexpr DWORD kReceiveCapacity = 0x8000;

  UOverlappedIOSocket();
  // Closes first: no buffer goes while an operation may still use it.
  ~UOverlappedIOSocket() override;

  int shutdown(int how) override;
  // Bytes ready in the head receive buffer (> 0), 0 when none came within the time, -1 on a
  // failure or with no receive posted, -2 when the peer closed the connection.
  int isAvailable(DWORD timeoutMs) override;
  // 1 when the send head is free (its last send completed), else 0.
  int isWriteable() override;
  // Attaches the socket, which the object then owns whatever `adopted` says, and posts the
  // receives: 0, or -1 when open already or when a receive could not be posted.
  int setSocket(SOCKET socket, BOOL adopted) override;
  // 0: connects without a time limit; 1 to 3600: within that many seconds. Then posts the
  // receives. 0 when connected (or open already), -1 on failure.
  int connect(int timeoutSeconds) override;
  // `length` when the send was posted or done; -1 when the send head is busy or the post failed.
  int send(const void* data, DWORD length) override;
  // Copies what has arrived: the count, 0 when nothing is there, -1 on failure, -2 when the peer
  // closed the connection.
  int receive(void* buffer, DWORD size) override;
  // Drops unread data, cancels what is posted, closes, and returns once no operation can touch
  // the buffers any more. The argument is not used.
  int close(BOOL closeAdopted) override;
  HANDLE getReadEvent() override;
  HANDLE getWriteEvent() override;
  // Counts the sends that have completed first.
  SocketStats* getStats() override;
  ULONGLONG getUnsentBytes() override;

 protected:
  int _close();
  // Re-posts the receive of the receive head and moves it to the tail.
  void resubmitCurSendBuffer();
  // The events of the operations still running; answers their count (at most 6).
  DWORD collectBuffersToBeReleased(HANDLE* events);
  // Posts every receive buffer; raises "WSARecv() failed".
  void postReceives();
  // Looks at a busy send slot: true when its send has ended (counted and freed), false while it
  // runs.
  bool sendEnded(OverlappedIOBuffer* buffer);

  OverlappedIOBuffer m_sendBuffers[2];
  OverlappedIOBuffer m_recvBuffers[4];
  OverlappedIOBuffer* m_sendHead;
  OverlappedIOBuffer* m_recvHead;
  DWORD m_recvLeft;         // bytes of the head receive buffer not yet handed out
  DWORD m_recvTransferred;  // bytes the head receive buffer's last receive brought
};
