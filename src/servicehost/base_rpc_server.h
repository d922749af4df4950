// BaseRPCServer: the base of every local RPC server of the programs. A derived class hands it
// its interfaces and the string resource of their endpoint-map annotation; the base makes them
// reachable over "ncalrpc" at an endpoint the runtime picks, enters them in the endpoint map,
// listens on a thread of its own and stops on request. It also decides whether a caller may use
// the server: authenticated at packet privacy, from a program file whose signature is intact and
// whose signer is trusted.
//
// Order of use: SetInterfaces, then StartListeningAsync; Stop from any thread but the listening
// one; CheckClient from inside a call, on the runtime's call thread.
#pragma once

#include <boost/thread/thread.hpp>

#include <atomic>
#include <vector>

#include "base/sync.h"
#include "platform/windows.h"

class BaseRPCServer {
 public:
  BaseRPCServer();
  BaseRPCServer(const BaseRPCServer&) = delete;
  BaseRPCServer& operator=(const BaseRPCServer&) = delete;

  // True when the caller of the current call may use the server; never raises.
  virtual bool CheckClient(RPC_BINDING_HANDLE hBinding);
  // Registers, enters in the map and listens; blocks until listening ends. True when listening
  // began and ended without error.
  virtual bool StartListening(RPC_IF_HANDLE* interfaces, size_t count, UINT annotationId);
  // True when listening stopped or was not running. Waits (at most the stop wait) for the calls
  // in progress and the listening thread to end, so that nothing the calls use goes before
  // them; a call made after the stop began is refused by the runtime.
  virtual bool Stop();
  // Replaces the interfaces (in the given order) and the annotation's resource identifier.
  virtual void SetInterfaces(RPC_IF_HANDLE* interfaces, size_t count, UINT annotationId);
  // Starts the listening thread (after an earlier one has ended, waiting at most 10 s); true
  // when listening began within 10 s.
  virtual bool StartListeningAsync();
  // Empties the interface list; stops listening and waits (at most 10 s) for the listening
  // thread, which uses this object.
  virtual ~BaseRPCServer();
  // The listening thread's body: StartListening with the stored interfaces.
  virtual bool ThreadRun();

  bool IsClientSecure(RPC_BINDING_HANDLE hBinding);
  bool IsClientTrusted();

  // The server's limits: how long Stop waits for calls in progress, and the runtime's bind
  // time-out and connections per account. Read from the service's Parameters key: values
  // "RpcStopWaitMs", "RpcBindTimeoutMs" and "RpcConnectionsPerAccount".
  struct Limits {
    DWORD stopWaitMs = 30000;
    DWORD bindTimeoutMs = 5000;
    DWORD connectionsPerAccount = 16;
  };
  static Limits ReadLimits(LPCWSTR serviceName);
  // Applies them; the runtime's part from the next connection on.
  void SetLimits(const Limits& limits);

 protected:
  // True from the moment the runtime listens until listening ends or Stop runs.
  std::atomic<bool> started{false};

 private:
  UEvent m_startedEvent;  // manual reset: signalled when listening began, and when it ended or failed
  boost::thread m_thread;
  std::vector<RPC_IF_HANDLE> m_interfaces;
  UINT m_annotationId = 0;
  std::atomic<DWORD> m_stopWaitMs{Limits().stopWaitMs};
};
