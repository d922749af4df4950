// Test helpers for ties: a loopback echo server standing in for the gateway end of a chain of a
// plain socket channel, and the property list of such a tie.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/hash_table.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"
#include "platform/winsock.h"

namespace tie_test {

// Accepts any number of connections on 127.0.0.1 and echoes what each sends, on its own thread.
class EchoServer {
 public:
  EchoServer() : m_listener(vemto_test::Listen(AF_INET, &port)), m_thread([this] { run(); }) {}
  ~EchoServer() {
    m_stop = true;
    m_thread.join();
    for (SOCKET s : m_connections) closesocket(s);
    closesocket(m_listener);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Connections accepted so far.
  int accepted() const { return m_accepted; }

  USHORT port = 0;

 private:
  void run() {
    char buffer[4096];
    while (!m_stop) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(m_listener, &readable);
      for (SOCKET s : m_connections) FD_SET(s, &readable);
      timeval step = {0, 20000};
      if (select(0, &readable, nullptr, nullptr, &step) <= 0) continue;
      if (FD_ISSET(m_listener, &readable)) {
        SOCKET s = accept(m_listener, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
          m_connections.push_back(s);
          m_accepted++;
        }
      }
      for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (!FD_ISSET(*it, &readable)) {
          ++it;
          continue;
        }
        const int n = recv(*it, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closesocket(*it);
          it = m_connections.erase(it);
          continue;
        }
        send(*it, buffer, n, 0);
        ++it;
      }
    }
  }

  SOCKET m_listener;
  std::vector<SOCKET> m_connections;  // the server thread's
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

// A tie's list for a chain of one blocking socket channel to the echo server.
inline UPropertyList EchoTieList(USHORT port) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", static_cast<int>(port));
  list.setProperty(u"ChannelConnectionFlags", u"1025");  // socket channel, blocking socket
  return list;
}

// Sends text on s and reads as many bytes back, waiting at most 10 s for each piece; true when
// they come back unchanged.
inline bool EchoesThrough(SOCKET s, const std::string& text) {
  if (send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size())) return false;
  std::string back;
  char buffer[4096];
  while (back.size() < text.size()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait = {10, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    back.append(buffer, static_cast<size_t>(n));
  }
  return back == text;
}

// True when the peer of s has closed (a read gives 0 or fails) within 10 s.
inline bool SeesEnd(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval wait = {10, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
  char byte;
  return recv(s, &byte, 1, 0) <= 0;
}

}  // namespace tie_test
