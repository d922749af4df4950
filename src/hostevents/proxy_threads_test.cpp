// Proxy lookups, settings changes, cache clears and credentials on many threads at once, under
// a lock callback that locks nothing: the handler's own guard keeps each answer whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostevents/event_handler_impl.h"
#include "platform/utf.h"

namespace {

// Four threads each ask the handler for the proxy of 300 URLs while one thread flips the fixed
// settings between two proxies, clearing the local URL cache every fifth flip, and another sets
// and requests credentials. NoLock returns 0 without locking anything, so only the handler's own
// guard keeps answers consistent. Every answer must name one of the two proxies with its own port,
// and every call must succeed; bad counts the failures of all threads together.
int NoLock(int, void*, int) { return 0; }

// Settings with the system's settings off and one proxy used, with its bypass list.
UProxyInfo Fixed(LPCWSTR host, int port, LPCWSTR bypass) {
  UProxyInfo s;
  s.useSystemSettings = 0;
  s.useProxy = 1;
  s.proxyHost = host;
  s.proxyPort = port;
  s.proxyBypass = bypass;
  return s;
}

TEST(ProxyThreads, AnswersStayWholeWhileSettingsAndCachesChange) {
  UEventHandlerImpl handler;
  handler.mEventHandlerSetLockCallback(NoLock, nullptr);
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  UProxyInfo a = Fixed(u"alpha.proxy", 3128, u"*.local");
  UProxyInfo b = Fixed(u"beta.proxy", 8080, u"<local>");
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&a));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::u16string url = u"https://gw" + std::u16string(1, static_cast<char16_t>(u'a' + (i + t) % 8)) + u".example/";
        UProxyInfo answer;
        if (handler.mEventHandlerFindProxyForUrl(url.c_str(), &answer) != 0) ++bad;
        const std::string said =
            vemto_platform::Utf16ToUtf8(answer.proxyHost) + ":" + std::to_string(answer.proxyPort);
        // A mixed answer such as "alpha.proxy:8080" would mean host and port came from different
        // settings.
        if (answer.useProxy != 1 || (said != "alpha.proxy:3128" && said != "beta.proxy:8080")) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // i = 0 sets b first; after that the settings alternate on every round.
      handler.mEventHandlerSetProxy(i % 2 ? &a : &b);
      if (i % 5 == 0) handler.uEventHandlerClearLocalURLCache();
    }
  });
  threads.emplace_back([&] {
    CString user, domain, password;
    BYTE digest[16] = {};
    ProxyCredentialsRequest request;
    request.keyText = u"gw.example";
    request.digest = digest;
    request.user = &user;
    request.domain = &domain;
    request.password = &password;
    for (int i = 0; !stop; ++i) {
      user = u"u";
      password = u"p";
      handler.mEventHandlerSetProxyCredentials(0, &request);
      // Zeroed before each request, so every round starts from the same input.
      std::memset(digest, 0, sizeof digest);
      if (handler.mEventHandlerRequestProxyCredentials(0, &request) != 0) ++bad;
    }
  });
  // The changers loop until stop, so stop is set only after the four lookup threads have ended.
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
