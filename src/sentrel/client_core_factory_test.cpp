#include "sentrel/client_core_factory.h"

#include <gtest/gtest.h>

#include "base/recording_log.h"
#include "base/exception.h"
#include "channel/event_handler.h"
#include "hostevents/event_handler_impl.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "tunnel/tie_pool.h"
#include "tunnel/tie_test_util.h"

namespace {

using vemto::clientAPI::ZephClientCore;
using vemto::clientAPI::ZephClientCoreBase;

// The tie pools live as long as the client core: made with it, and emptied when it goes, after
// its own threads and with every tunnel thread ended.
TEST(ClientCoreFactory, TheCoreMakesTheTiePoolsAndEmptiesThemWhenItGoes) {
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  URecordingLog log(U_LOG_INFO);
  tie_test::EchoServer gateway;
  SOCKET client, server;
  vemto_test::ConnectedPair(AF_INET, &client, &server);
  {
    const vemto::clientAPI::client_params_t params;
    UAutoRefPtr<ZephClientCoreBase> core = AcquireClientCore(params);
    UAutoRefPtr<UTiePoolManager> pools = UTiePoolManager::getInstance();
    ASSERT_TRUE(pools);
    EXPECT_EQ(UGetDefaultEventHandler(), pools->getEventHandler());
    EXPECT_EQ(core, AcquireClientCore(params));
    EXPECT_EQ(pools, UTiePoolManager::getInstance()) << "one manager per client core";

    // A pooled tie serving a local connection when the core goes.
    IUTie* tie = pools->getTie(0, tie_test::EchoTieList(gateway.port), u"");
    ASSERT_NE(nullptr, tie);
    ASSERT_EQ(0, tie->setSocket(server));
    ASSERT_EQ(0, tie->open());
    ASSERT_EQ(0, tie->restart());
    ASSERT_TRUE(tie_test::EchoesThrough(client, "through the pooled tie"));
  }
  ReleaseClientCore();
  EXPECT_TRUE(log.contains("Release Tunnels pool"));
  EXPECT_TRUE(UTiePoolManager::getInstance().isNull());
  // The tie's worker held its channels; the local connection ends only once it let them go.
  EXPECT_TRUE(tie_test::SeesEnd(client));
  closesocket(client);
}

// The holder makes the core the process-wide handler, with silent client-certificate selection
// and, for ignoreSSLErrors, the accepting certificate policy; when the core goes the handler
// before it takes over again.
TEST(ClientCoreFactory, TheCoreIsTheProcesssHandlerWhileItLives) {
  struct Case {
    bool ignoreSSLErrors;
    DWORD policy;
  };
  for (const Case& c : {Case{false, UEventHandlerImpl::kPolicyAskNewHosts}, Case{true, UEventHandlerImpl::kPolicyAcceptBuilt}}) {
    SCOPED_TRACE(c.ignoreSSLErrors);
    vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
    URecordingLog log(U_LOG_INFO);
    UEventHandlerImpl startup;
    USetDefaultEventHandler(&startup);
    {
      vemto::clientAPI::client_params_t params;
      params.ignoreSSLErrors = c.ignoreSSLErrors;
      UAutoRefPtr<ZephClientCore> core = AcquireClientCore(params);
      EXPECT_EQ(static_cast<IUEventHandler*>(core.get()), UGetDefaultEventHandler());
      EXPECT_EQ(static_cast<IUEventHandler*>(core.get()), UTiePoolManager::getInstance()->getEventHandler());
      EXPECT_TRUE(core->getSilentClientCertSelection());
      EXPECT_EQ(c.policy, core->getSSLCertPolicy());
    }
    ReleaseClientCore();
    EXPECT_EQ(&startup, UGetDefaultEventHandler());
    USetDefaultEventHandler(nullptr);
  }
}

// A core needs its destruction callable: without it the process-wide pointer would outlive it.
TEST(ClientCoreFactory, ACoreWithoutDestructionCallableIsRefused) {
  vemto_platform::TestRoot root;
  URecordingLog log(U_LOG_INFO);
  try {
    UAutoRefPtr<ZephClientCore> core(new ZephClientCore(vemto::clientAPI::client_params_t(), nullptr));
    ADD_FAILURE() << "made";
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
  }
}

}  // namespace
