// Helpers of the host-event tests of the client core: the core with its protected state in
// view, a hold on its worker so that queued messages stay to be read, and a control-channel
// peer on a loopback socket that answers every connection with a server hello and a
// configuration written from the wire tables.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/zeph_client_core.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"

namespace vemto {
namespace clientAPI {
namespace events_test {

inline std::string Text(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

class Core : public ZephClientCore {
 public:
  using ZephClientCore::ZephClientCore;

  // The client as the start event installs it, without a transport of its own.
  void install(const UAutoRefPtr<ULithweaveClient::CtrlChannelClient>& client) {
    UAutoRefPtr<ULithweaveClient::CtrlChannelClient> c = client;
    UAutoRefPtr<UChannelChain> none;
    exchangeCtrlChannel(c, none);
  }
  std::vector<std::string> queuedKinds() {
    std::lock_guard<std::recursive_mutex> guard(m_queueMutex);
    std::vector<std::string> kinds;
    for (const auto& m : m_queue) kinds.push_back(Text(msg_t::etype::valueToString(m->type)));
    return kinds;
  }
  bool stopRequested() const { return m_stop.load(); }
  void requestStop() { m_stop.store(true); }
  int serverCertCount() const { return m_serverCertCache.getCount(); }
  void addServerCert(LPCWSTR host) {
    const BYTE digest[16] = {1, 2, 3};
    m_serverCertCache.addItem(host, digest, sizeof digest);
  }
  void clearServerCerts() { m_serverCertCache.deleteAll(); }
  void setPrimaryAddressChanged(bool changed) { m_primaryAddressChanged.store(changed); }
  void setSession(LPCWSTR sessionId, LPCWSTR host) {
    updateParams([&](client_params_t& p) {
      p.sessionId = sessionId;
      p.sessionAux = sessionId;
      p.server.host = host;
    });
  }
  void preferredAddress(LPCWSTR host, CString* address) { m_dnsCache.GetPreferredIPForHostName(host, address); }
};

// A core with short idle waits whose destruction callable counts into *destroyed.
inline UAutoRefPtr<Core> MakeCore(const client_params_t& params, std::atomic<int>* destroyed) {
  ZephClientCoreBase::timings_t timings;
  timings.idleWaitMs = 20;
  timings.statePollMs = 2;
  return UAutoRefPtr<Core>(new Core(params, [destroyed] { destroyed->fetch_add(1); }, timings));
}

// Keeps the worker inside a task until Release: messages queued meanwhile stay in the queue.
// Release first asks the worker to stop, so that none of them runs afterwards either (their
// handlers reach the gateway, the tunnel manager or the service restart).
class WorkerHold {
 public:
  explicit WorkerHold(Core& core) : m_core(core) {
    std::promise<void> entered;
    std::future<void> inside = entered.get_future();
    std::shared_future<void> release = m_release.get_future().share();
    std::packaged_task<void()> task([&entered, release] {
      entered.set_value();
      release.wait();
    });
    m_done = task.get_future();
    core.execute(task);
    inside.wait();
  }
  ~WorkerHold() { Release(); }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

  void Release() {
    if (m_released) return;
    m_released = true;
    m_core.requestStop();
    m_release.set_value();
    m_done.wait();
  }

 private:
  Core& m_core;
  std::promise<void> m_release;
  std::future<void> m_done;
  bool m_released = false;
};

// Listens on 127.0.0.1; each connection gets the server hello and `frames`, then is read
// until the client ends it.
class ConfigurationPeer {
 public:
  explicit ConfigurationPeer(std::vector<lithweave_test::Bytes> frames) : m_frames(std::move(frames)) {
    m_listener = vemto_test::Listen(AF_INET, &m_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ConfigurationPeer() {
    m_stop = true;
    m_thread.join();
    closesocket(m_listener);
    for (std::thread& t : m_connections) t.join();
  }
  ConfigurationPeer(const ConfigurationPeer&) = delete;
  ConfigurationPeer& operator=(const ConfigurationPeer&) = delete;

  USHORT port() const { return m_port; }

  // The start event for this peer over a plain socket chain, then the wait for the
  // configuration it announces; the event's answer.
  int Start(Core& core) {
    const USHORT port = m_port;
    const int answer =
        core.HandleEvent(EVENT_TYPE_QELD_START, U_ENABLE_SOCKET_CHANNEL | U_USE_BLOCKING_SOCKET,
                         const_cast<LPWSTR>(u"127.0.0.1"), const_cast<USHORT*>(&port), u"session-of-the-test");
    for (int i = 0; i < 1000 && answer == 0 && !core.isCtrlChannelReady(); ++i) Sleep(10);
    return answer;
  }
  // Waits until `count` connections have been ended by the client.
  bool WaitEnded(int count, int ms = 15000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_ended >= count; });
  }

 private:
  void serve() {
    while (!m_stop) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(m_listener, &readable);
      timeval wait = {0, 50000};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      SOCKET s = accept(m_listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      m_connections.emplace_back([this, s] { answer(s); });
    }
  }
  void answer(SOCKET s) {
    lithweave_test::Bytes out = ctrl_test::serverHello();
    for (const auto& f : m_frames) out.insert(out.end(), f.begin(), f.end());
    send(s, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()), 0);
    char buffer[512];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    closesocket(s);
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_ended;
    m_changed.notify_all();
  }

  std::vector<lithweave_test::Bytes> m_frames;
  SOCKET m_listener = INVALID_SOCKET;
  USHORT m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::vector<std::thread> m_connections;  // only the serving thread adds; joined after it
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_ended = 0;
};

}  // namespace events_test
}  // namespace clientAPI
}  // namespace vemto
