// Events raised on many threads while the owner swaps the handler's callbacks and settings.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hostevents/event_handler_impl.h"
#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"

namespace {

// A lock callback's context: a real lock, so that a release that reached another context than
// its acquire would unlock a mutex this thread does not hold.
struct LockContext {
  std::mutex lock;
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
};

int LockCallback(int acquire, void* context, int) {
  auto* c = static_cast<LockContext*>(context);
  if (acquire) {
    c->lock.lock();
    ++c->acquired;
  } else {
    ++c->released;
    c->lock.unlock();
  }
  return 0;
}

struct UIContext {
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

int UICallback(int begin, void* context, int) {
  auto* c = static_cast<UIContext*>(context);
  if (begin)
    ++c->begun;
  else
    ++c->ended;
  return 0;
}

TEST(EventHandlerThreads, EventsWhileCallbacksChange) {
  // Certificate stores and trust anchors of the test's own.
  vemto_platform::TestRoot root;
  const vemto_platform::TestPki& pki = vemto_platform::TestPki::Get();
  const std::vector<uint8_t> der = vemto_platform::ToDer(pki.root.cert.get());
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(nullptr, certificate);

  UEventHandlerImpl handler;
  LockContext locks[3];
  UIContext uis[3];
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};

  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      const int k = i % 4;
      // Every fourth turn switches the callbacks off.
      uEventHandlerSetLockCallback(&handler, k < 3 ? LockCallback : nullptr, k < 3 ? &locks[k] : nullptr);
      uEventHandlerSetUICallback(&handler, k < 3 ? UICallback : nullptr, k < 3 ? &uis[k] : nullptr);
      uEventHandlerSetWindowHandle(&handler, k == 1 ? reinterpret_cast<HWND>(INVALID_HANDLE_VALUE) : nullptr);
      uEventHandlerSetSSLCertPolicy(&handler, static_cast<DWORD>(i % 3));
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> raisers;
  for (int t = 0; t < 6; ++t) {
    raisers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The certificate answers depend on the policy and mode the setter chose at that moment;
        // what counts here is that every lock and dialog bracket closes on its own callback.
        uEventHandlerVerifySSLCert(&handler, t % 2 ? u"gw.example" : u"other.example", certificate);
        PCCERT_CONTEXT chosen = nullptr;
        uEventHandlerSelectClientCert(&handler, u"gw.example", nullptr, 0, &chosen);
        if (chosen) CertFreeCertificateContext(chosen);
        CString address;
        int answer;
        if (uEventHandlerResolveHostName(&handler, u"127.0.0.1", 0, &address) != 0 || address != u"127.0.0.1")
          ++unexpected;
        if (uEventHandlerClearLocalURLCache(&handler) != 0) ++unexpected;
        answer = uEventHandlerConnectFailed(&handler, u"text", 1, 10060, u"description");
        if (answer != -1 && answer != 3) ++unexpected;
        int modal = -1;
        if (uEventHandlerModalUIStateGet(&handler, &modal) != 0 || (modal != 0 && modal != 1)) ++unexpected;
      }
    });
  }
  for (auto& r : raisers) r.join();
  stop = true;
  setter.join();
  CertFreeCertificateContext(certificate);

  EXPECT_EQ(0, unexpected.load());
  // Each release and each end went to the callback that acquired or began.
  int acquired = 0;
  for (auto& l : locks) {
    EXPECT_EQ(l.acquired.load(), l.released.load());
    acquired += l.acquired.load();
  }
  EXPECT_GT(acquired, 0);
  for (auto& u : uis) EXPECT_EQ(u.begun.load(), u.ended.load());
  int modal = -1;
  uEventHandlerModalUIStateGet(&handler, &modal);
  EXPECT_EQ(0, modal);
}

}  // namespace
