// The layer's socket behind a SOCKET handle: the Linux descriptor, the blocking mode the program
// set, and the overlapped operations queued on it for the reactor thread (platform/net/reactor.h).
//
// The Windows-facing calls (winsock_socket.cpp, winsock_select.cpp, winsock_overlapped.cpp) check
// and convert the platform's types and call this; the Linux side (socket_object.cpp, reactor.cpp)
// never sees platform/winsock.h. Addresses cross as bytes in the platform's layout, numbers are
// the platform's, and every call answers 0 or a WSA error code.
//
// Lifetime. The socket table holds a socket from socket()/accept() to closesocket(); a call holds
// it for the length of the call. Close() marks it closed, completes every queued overlapped
// operation as cancelled and wakes the calls blocked on it, all before it returns: from then on
// nothing writes into a program's buffer or OVERLAPPED. The descriptor is closed when the last
// holder lets go, so its number is never reused under a call still using it.
//
// Overlapped operations. Each direction has one queue, completed in order. A post first tries
// the system call at once when nothing is queued before it (done at once: no thread hop). A
// receive that would block is queued and completed by the thread that asks for its result
// (Result tries the queue once) or waits on its event: that wait polls the socket as well and,
// once it is ready, carries the queue on itself, so the data reaches it with no other thread
// woken. A send that finds the send buffer full is queued and the descriptor armed in the
// reactor, which carries the queue on once there is room (a thread waiting on the send's event
// may do it first). Queue, system calls on the queued operations, completions and the events
// they signal all happen under the socket's lock, so completions keep their order and a Close or
// a cancel never races a copy into a buffer. No lock of the process is taken per operation: the
// events are set through the thread's own record of them (platform/handles.h).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle_table.h"
#include "platform/handles.h"
#include "platform/scoped_fd.h"
#include "platform/types.h"

namespace vemto_platform {

// The layout of WSABUF.
struct IoBuffer {
  ULONG len;
  CHAR* buf;
};

class SocketObject;

// Every socket of the process, by its SOCKET value.
HandleTable<SocketObject, UINT_PTR, std::shared_mutex>& SocketTable();
// The open socket behind a value, or null: the table's answer, kept by the calling thread for
// the sockets it used last (weakly: a closed socket is let go), so that the data calls take no
// lock of the process.
std::shared_ptr<SocketObject> FindSocket(UINT_PTR s);

// One socket of a select: what is asked, what was found.
struct SelectItem {
  SocketObject* socket;
  bool read, write, except;
  bool readReady, writeReady, exceptReady;
};

class SocketObject : public std::enable_shared_from_this<SocketObject> {
 public:
  // family: AF_INET (2) or AF_INET6 (23); type: stream (1) or datagram (2); protocol: 0, TCP or UDP.
  static int Create(int family, int type, int protocol, std::shared_ptr<SocketObject>* out);
  ~SocketObject();
  SocketObject(const SocketObject&) = delete;
  SocketObject& operator=(const SocketObject&) = delete;

  int Bind(const BYTE* address, int length);
  int Listen(int backlog);
  // *length in: the room at address (may be null); out: the address's length.
  int Accept(std::shared_ptr<SocketObject>* accepted, BYTE* address, int* length);
  int Connect(const BYTE* address, int length);
  int SetNonBlocking(bool on);
  int BytesReadable(ULONG* count);
  int GetOption(int level, int name, char* value, int* length);
  int SetOption(int level, int name, const char* value, int length);
  // SO_SNDTIMEO and SO_RCVTIMEO as the program set them: milliseconds, 0 for no limit.
  DWORD SendTimeoutMs() const { return sendTimeoutMs_.load(std::memory_order_relaxed); }
  DWORD ReceiveTimeoutMs() const { return receiveTimeoutMs_.load(std::memory_order_relaxed); }
  int LocalAddress(BYTE* address, int* length);
  // Blocking or not as the program set. flags: the platform's MSG_ bits. `to` null: the peer.
  // A blocking call waits at most SO_SNDTIMEO / SO_RCVTIMEO (WSAETIMEDOUT; a send that moved
  // some bytes first reports those).
  int Send(const IoBuffer* buffers, DWORD count, int flags, const BYTE* to, int toLength, DWORD* sent);
  // WSAEMSGSIZE, with *received set, when a datagram was cut to the buffers. `from` may be null.
  int Receive(const IoBuffer* buffers, DWORD count, int flags, BYTE* from, int* fromLength, DWORD* received);
  // SD_RECEIVE (0), SD_SEND (1), SD_BOTH (2).
  int Shutdown(int how);
  void Close();

  // 0 when done at once (the OVERLAPPED holds the result and its event is signalled, as for a
  // later completion), WSA_IO_PENDING when queued, otherwise the error: nothing was posted.
  int PostSend(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, DWORD* sent);
  int PostReceive(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, DWORD* received);
  // 0 with *bytes when the operation completed well; WSA_IO_INCOMPLETE while it is queued (when
  // `wait`, after waiting on its event); else its error (WSA_OPERATION_ABORTED: cancelled). A
  // queued receive is tried first: the asking thread completes it when data is there.
  int Result(OVERLAPPED* overlapped, bool wait, DWORD* bytes);
  // Completes as cancelled the queued operations: only `one` when it is given, else every one
  // (callingThreadOnly: those the calling thread posted). Answers how many it completed.
  int Cancel(const OVERLAPPED* one, bool callingThreadOnly);

  // Waits until one of the sockets is ready or the deadline passes (0 ready then). WSAEINTR
  // when the thread is stopped or one of the sockets is closed meanwhile.
  static int Select(SelectItem* items, size_t count, const Deadline& deadline, int* ready);

  // The descriptor reported `events` (epoll bits): from the reactor, which never blocks on the
  // socket's lock, or from a thread `waiting` on an operation's event, which may.
  void OnReady(uint32_t events, bool waiting = false);
  int fd() const { return fd_.get(); }
  bool closed() const { return closed_.load(); }

 private:
  // One queued overlapped operation. Up to four buffers are kept inline (no allocation).
  struct Op {
    OVERLAPPED* overlapped = nullptr;
    HANDLE event = nullptr;
    DWORD thread = 0;  // the poster, for CancelIo
    DWORD total = 0;   // bytes to send; room to receive into
    DWORD done = 0;    // bytes sent so far
    DWORD count = 0;
    IoBuffer inlineBuffers[4] = {};
    std::unique_ptr<IoBuffer[]> moreBuffers;
    const IoBuffer* buffers() const { return moreBuffers ? moreBuffers.get() : inlineBuffers; }
  };

  static int MakeOp(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, Op* op);
  SocketObject(ScopedFd fd, int family, int type);
  // Blocks until the descriptor reports one of `events` (poll bits); 0, or WSAEINTR when the
  // thread is stopped or the socket closed, WSAETIMEDOUT when the deadline passed.
  int WaitFor(short events, const Deadline& deadline);
  void EnterBlocked();
  void LeaveBlocked();
  // One system call each, never blocking; `offset` skips bytes already sent.
  int SendOnce(const IoBuffer* buffers, DWORD count, DWORD offset, int flags, const void* to, unsigned toLength,
               DWORD* sent);
  int ReceiveOnce(const IoBuffer* buffers, DWORD count, int flags, void* from, unsigned* fromLength,
                  DWORD* received, bool* truncated);
  void MakeAssistsLocked();
  // Hands the descriptor to the reactor, or arms it again, for room to send.
  int WatchSendsLocked();
  bool ReceiveQueuedLocked(const OVERLAPPED* overlapped) const;
  void DrainReceivesLocked();
  void DrainSendsLocked();
  void CompleteLocked(Op& op, int status, DWORD bytes);
  void UnlockAndCatchUp();
  // Holds mu_ for a scope.
  class Guard {
   public:
    explicit Guard(SocketObject* socket) : socket_(socket) { socket_->mu_.lock(); }
    ~Guard() { socket_->UnlockAndCatchUp(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SocketObject* socket_;
  };
  int SocketError();

  ScopedFd fd_;
  const int family_;
  const int type_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> nonBlocking_{false};
  // A non-blocking connect under way: select reports its failure in the exception set.
  std::atomic<bool> connecting_{false};
  // Calls blocked on the descriptor: Close wakes them (a shutdown makes every poll return).
  std::atomic<int> blocked_{0};

  // The lock of the queues and options. The reactor, finding it taken when readiness comes,
  // leaves the readiness in readyEvents_ and goes on; whoever holds the lock carries it on
  // before it lets go (UnlockAndCatchUp), so none is lost and the reactor never sleeps on it.
  std::mutex mu_;
  std::atomic<uint32_t> readyEvents_{0};
  int sendBufferSet_ = -1;  // the sizes the program set, read back as set
  int receiveBufferSet_ = -1;
  bool reuseAddress_ = false;
  bool conditionalAccept_ = false;  // SO_CONDITIONAL_ACCEPT, kept and read back
  std::atomic<DWORD> sendTimeoutMs_{0};
  std::atomic<DWORD> receiveTimeoutMs_{0};
  std::deque<Op> receives_;
  std::deque<Op> sends_;
  // A failure ends a direction: what is queued behind it, and what is posted later, fails alike.
  int receiveError_ = 0;
  int sendError_ = 0;
  // Whether a receive or send may move bytes now: cleared when one answered "would block" (or a
  // stream receive moved less than asked), set again by the kernel's next readiness report.
  bool mayReceive_ = true;
  bool maySend_ = true;
  bool askedInVain_ = false;  // the last ask for a receive's result tried and found nothing
  bool sendShutdown_ = false;        // SD_SEND asked for: no more sends
  bool shutdownAfterSends_ = false;  // ... and it waits for the queued ones to go out
  uint64_t watchId_ = 0;  // the reactor's key, 0 until a send was queued behind a full buffer
  // What a thread waiting on a queued operation's event may do itself (platform/handles.h):
  // carry the receive or send queue on.
  std::shared_ptr<WaitAssist> receiveAssist_;
  std::shared_ptr<WaitAssist> sendAssist_;
};

// The other end of the connection the calling thread accepted last (platform layout) copied to
// `out`: its length, or 0 when there is none or it does not fit.
int LastAcceptedPeerBytes(BYTE* out, int capacity);

}  // namespace vemto_platform
