// Opens, resolutions and settings refreshes from many command threads at once: the manager
// lock keeps the scopes, the resolver and the host mappers whole, and no loopback address is
// handed to two remote hosts. (No client connects here: the listeners' own threads stay idle.)
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

TEST(TunnelOpenThreadsTest, ConcurrentOpensAndResolutionsKeepTheMapsWhole) {
  vemto_platform::TestRoot root;
  tunnelmgr_test::PolicyHost host;
  host.tcp = {{u"127.0.0.0/255.0.0.0:1-65535", u"NegotiateLZOCompression"}};
  host.dns = {{u"*.corp.example:443", u"NegotiateNULLCompression"}};
  for (int i = 0; i < 8; ++i) {
    std::u16string name = u"h" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".corp.example";
    host.names[name] = {CString(u"10.0.0.") + CString(std::u16string(1, static_cast<char16_t>(u'1' + i)).c_str()), 0};
  }
  UAutoRefPtr<UTunnelManager> manager(new UTunnelManager);
  manager->setEventHandler(&host);
  tunnelmgr_test::AttachTestSession(*manager, 443, 1);

  const int kThreads = 8;
  const int kHostsEach = 4;
  std::vector<std::vector<UIPServer*>> opened(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int h = 0; h < kHostsEach; ++h) {
        CString line;
        line.Format(u"type=%d&host=127.1.%d.%d&port=80&local_port=%d&local_host=10.0.0.1", h % 2 ? 1 : 0, t, h,
                    23000 + 40 * t);
        UPropertyList p;
        p.ParsePairs(line, u'&', u'=');
        UIPServer* server = nullptr;
        if (manager->openTunnel(&p, &server) != 0 || !server) ++failures[t];
        opened[t].push_back(server);
        CString address;
        CString name;
        name.Format(u"h%d.corp.example", t);
        if (manager->resolveHost4(name, address) != 0) ++failures[t];
      }
      if (t == 0) {  // a refresh while the others open
        std::lock_guard<std::mutex> hold(host.lock);
        host.generation = 2;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;

  // Every remote host has its own listener on its own address and port.
  std::set<std::u16string> endpoints;
  for (auto& list : opened)
    for (UIPServer* server : list) {
      ASSERT_NE(nullptr, server);
      CString endpoint;
      endpoint.Format(u"%s:%u", static_cast<LPCWSTR>(server->m_strHost), static_cast<unsigned>(server->m_nPort));
      endpoints.insert(std::u16string(static_cast<LPCWSTR>(endpoint)));
    }
  EXPECT_EQ(static_cast<size_t>(kThreads * kHostsEach), endpoints.size());
  for (UTunnelManager::HostMapper* mapper : {&manager->m_hostMapper10, &manager->m_hostMapper11}) {
    EXPECT_EQ(mapper->getCount(), mapper->m_addressMap.getCount());
    EXPECT_EQ(mapper->getCount(), mapper->m_creationTimes.getCount());
  }
  EXPECT_EQ(kThreads * kHostsEach, manager->getListenerCount());
  // Every resolution is recorded (the scope extensions may have gone with the refresh).
  {
    UAutoSync lock(manager->m_lock.getCriticalSection(), INFINITE);
    EXPECT_EQ(kThreads, manager->getSettingsResolver().resolvedHosts4().getCount());
  }
  manager->closeTunnels(255);
  manager->setEventHandler(nullptr);
}

}  // namespace
