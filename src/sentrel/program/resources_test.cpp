// The service program's own string table: its three names, and none of the texts the dialer
// and its windows look up by number, whose absence the dialer is built for (no state-change
// events from RAS, null error texts, no shutdown block reason).
#include <gtest/gtest.h>

#include <string>

#include "platform/resources.h"

namespace {

std::u16string Loaded(UINT id) {
  WCHAR text[256] = {};
  const int length = LoadStringW(nullptr, id, text, 256);
  return std::u16string(text, length > 0 ? length : 0);
}

TEST(ServiceStringTable, HoldsOnlyTheServicesNames) {
  EXPECT_EQ(Loaded(101), u"Vemto Sentrel Service");
  EXPECT_EQ(Loaded(102), u"Provides VPN connectivity on system start");
  EXPECT_EQ(Loaded(20000), u"VemtoSentrelService");
  // The dialer's status texts: the connect (30266), reconnecting (30242), routing table changed
  // (30263), the end of a connection (8194), each RAS state's text (its value plus one), and
  // the shutdown block reason (30276).
  for (UINT id : {30242u, 30263u, 30266u, 30276u, 8194u, 8193u, 1u, 19u, 30265u, 30279u})
    EXPECT_EQ(Loaded(id), u"") << id;
  EXPECT_EQ(vemto_platform::kProgramResources.stringCount, 3u);
}

}  // namespace
