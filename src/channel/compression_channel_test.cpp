/*
 * Tests the compression channel against a scripted lower channel: a repeated Open, the logged
 * properties, failure codes, the transport link restored by Close, and data passing unchanged.
 */
#include "channel/compression_channel.h"

#include <gtest/gtest.h>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"

namespace {

TEST(CompressionChannelTest, OpenOnceAndLogTheStackProperties) {
  URecordingLog log(112);
  UScriptedChannel below;
  below.reported.setProperty(u"TunnelHost", u"gw");
  below.reported.setProperty(u"TunnelTransportProto", u"TCP");
  UCompressionChannel channel(&below);
  EXPECT_EQ(0, channel.Open());
  // The second Open takes the already-open path and still reports 0.
  EXPECT_EQ(0, channel.Open());
  EXPECT_EQ(1, below.openCalls) << "the second Open leaves the stack alone";
  EXPECT_TRUE(log.contains("GetProps() result"));
  // Properties are logged as name=value pairs separated by newlines.
  EXPECT_TRUE(log.contains("TunnelHost=gw\nTunnelTransportProto=TCP"));
}

TEST(CompressionChannelTest, FailuresAndClose) {
  UScriptedChannel below;
  below.openResult = -3;
  UCompressionChannel channel(&below);
  EXPECT_EQ(-3, channel.Open());
  EXPECT_EQ(0, channel.isOpened());

  UScriptedChannel other;
  channel.setTransport(&other);
  EXPECT_EQ(0, channel.Close());
  EXPECT_EQ(1, other.closeCalls);
  // setTransport swapped the link to other; Close closed other and relinked below.
  EXPECT_EQ(&below, channel.getTransport()) << "Close puts the link back";

  UCompressionChannel bare(nullptr);
  // A null transport makes Open raise, which surfaces as -1; Close still returns 0.
  EXPECT_EQ(-1, bare.Open());
  EXPECT_EQ(0, bare.Close());
}

TEST(CompressionChannelTest, DataPassesUnchanged) {
  UScriptedChannel below;
  below.ExpectWrite("data");
  below.Read("back");
  UCompressionChannel channel(&below);
  ASSERT_EQ(0, channel.Open());
  EXPECT_EQ(4, channel.Write(reinterpret_cast<const BYTE*>("data"), 0, 4));
  BYTE buf[8];
  EXPECT_EQ(4, channel.Read(buf, 8));
  EXPECT_TRUE(below.Done());
}

}  // namespace
