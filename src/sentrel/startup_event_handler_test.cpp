#include "sentrel/startup_event_handler.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupEventHandler, NamesTheProcessWideHandlerForItsLifetime) {
  ASSERT_EQ(nullptr, UGetDefaultEventHandler());
  {
    UStartupEventHandler startup;
    ASSERT_EQ(&startup.handler(), UGetDefaultEventHandler());
    // It answers as the handler implementation does.
    int closed = 7;
    EXPECT_EQ(0, uEventHandlerIsSessionClosed(UGetDefaultEventHandler(), &closed));
    EXPECT_EQ(0, closed);
    EXPECT_EQ(3, uEventHandlerNotifyTunnelClosed(UGetDefaultEventHandler(), nullptr));
    // A host name asked for through the process-wide pointer reaches the handler's own cache.
    CString address;
    EXPECT_EQ(0, uEventHandlerResolveHostName(UGetDefaultEventHandler(), u"192.0.2.1", 0, &address));
    EXPECT_EQ(u"192.0.2.1", address);
  }
  EXPECT_EQ(nullptr, UGetDefaultEventHandler());

  // A handler put in its place by a later owner stays.
  UEventHandlerImpl later;
  {
    UStartupEventHandler startup;
    USetDefaultEventHandler(&later);
  }
  EXPECT_EQ(&later, UGetDefaultEventHandler());
  USetDefaultEventHandler(nullptr);
}

}  // namespace
