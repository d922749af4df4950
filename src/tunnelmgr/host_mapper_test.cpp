#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/clock.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"

namespace {

// The address the mapper draws first after srand(seed), as the runtime's rand() gives it.
unsigned FirstDraw(unsigned seed) {
  srand(seed);
  return static_cast<unsigned>(rand() * 65535 / 32767) & 0xFFFF;
}

CString Loopback(unsigned r, unsigned last) {
  CString text;
  text.Format(u"127.%u.%u.%u", r % 256, r / 256, last);
  return text;
}

CString Seconds(long long value) {
  CString text;
  text.Format(u"%I64d", value);
  return text;
}

CString Host(int i) {
  CString text;
  text.Format(u"host%d.example", i);
  return text;
}

// The three lists hold the same hosts, and every address belongs to one host.
void ExpectConsistent(const UTunnelManager::HostMapper& m) {
  ASSERT_EQ(m.getCount(), m.m_creationTimes.getCount());
  ASSERT_EQ(m.getCount(), m.m_addressMap.getCount());
  for (int i = 0; i < m.getCount(); ++i) {
    const UHashTableItem* item = m.getItem(i);
    EXPECT_EQ(item->m_key, m.m_addressMap.getProperty(item->m_value));
    EXPECT_TRUE(m.m_creationTimes.findItem(item->m_key) != nullptr);
  }
}

TEST(HostMapperTest, DefaultFirstThenDrawnAddressesAndKnownHostsKeepTheirs) {
  UTunnelManager::HostMapper mapper(10, nullptr);
  EXPECT_EQ(CString(u"127.0.0.5"), mapper.mapHost(u"a.example", u"127.0.0.5"));
  const unsigned r = FirstDraw(77);
  srand(77);
  // The default is taken: the number after the drawn one gives the next candidate.
  EXPECT_EQ(Loopback((r + 1) % 65536, 10), mapper.mapHost(u"b.example", u"127.0.0.5"));
  EXPECT_EQ(CString(u"127.0.0.5"), mapper.mapHost(u"A.EXAMPLE", u"127.0.0.9"));
  srand(77);
  UTunnelManager::HostMapper eleven(11, nullptr);
  EXPECT_EQ(Loopback(r, 11), eleven.mapHost(u"c.example", u"10.0.0.1"));
  // Both IPv6: the default as it is, drawn nothing.
  EXPECT_EQ(CString(u"::1"), eleven.mapHost(u"fd00::5", u"::1"));
  ExpectConsistent(mapper);
  ExpectConsistent(eleven);
}

TEST(HostMapperTest, TakenAddressesMoveOnLowByteFirstAndWrap) {
  for (unsigned seed : {3u, 1234u, 99u}) {
    SCOPED_TRACE(seed);
    const unsigned r = FirstDraw(seed);
    UTunnelManager::HostMapper mapper(10, nullptr);
    // Occupy every address from the drawn one to the end of its third octet's run.
    const unsigned last = r | 0xFF;
    for (unsigned v = r; v <= last; ++v) mapper.m_addressMap.addItem(Loopback(v, 10), u"taken");
    srand(seed);
    EXPECT_EQ(Loopback((last + 1) % 65536, 10), mapper.mapHost(u"new.example", u"0.0.0.0"));
  }
  // After 127.255.255.10 comes 127.0.0.10: a seed that draws close to the end.
  unsigned seed = 1;
  while (FirstDraw(seed) < 65400) ++seed;
  const unsigned r = FirstDraw(seed);
  UTunnelManager::HostMapper mapper(10, nullptr);
  for (unsigned v = r; v < 65536; ++v) mapper.m_addressMap.addItem(Loopback(v, 10), u"taken");
  srand(seed);
  EXPECT_EQ(CString(u"127.0.0.10"), mapper.mapHost(u"wrap.example", u""));
}

// Seconds past 2^31 are kept whole: the mapping is stored in all three lists.
TEST(HostMapperTest, CreationTimesBeyond2038AreStoredWhole) {
  vemto_platform::ManualClock clock;
  const long long now = static_cast<long long>(time(nullptr));
  clock.AdvanceMs(static_cast<ULONGLONG>(0x80000000LL - now + 1000) * 1000);
  const long long later = static_cast<long long>(time(nullptr));
  ASSERT_GT(later, 0x7FFFFFFFLL);
  UTunnelManager::HostMapper mapper(11, nullptr);
  const CString address = mapper.mapHost(u"future.example", u"127.0.0.5");
  EXPECT_EQ(CString(u"future.example"), mapper.m_addressMap.getProperty(address));
  EXPECT_EQ(Seconds(later), mapper.m_creationTimes.getProperty(u"future.example"));
  // Another host never gets the same address.
  EXPECT_NE(address, mapper.mapHost(u"other.example", u"127.0.0.5"));
  ExpectConsistent(mapper);
  // Ages are 64-bit differences too: a mapping from before 2038 is expired, the new one not.
  mapper.addItem(u"old.example", u"127.9.9.11");
  mapper.m_addressMap.addItem(u"127.9.9.11", u"old.example");
  mapper.m_creationTimes.addItem(u"old.example", Seconds(now));
  mapper.shrink(1200);
  EXPECT_EQ(nullptr, mapper.findItem(u"old.example"));
  EXPECT_EQ(2, mapper.getCount());
  ExpectConsistent(mapper);
}

TEST(HostMapperTest, ShrinkDropsExpiredAndTheOldest) {
  URecordingLog log(48);
  UTunnelManager::HostMapper mapper(10, nullptr);
  mapper.shrink(1200);
  EXPECT_TRUE(log.contains("onexit count, 0"));

  const long long now = static_cast<long long>(time(nullptr));
  const long long made[] = {now - 10, now - 5000, now - 20, now - 3000, now - 1};
  for (int i = 0; i < 5; ++i) {
    mapper.addItem(Host(i), Loopback(static_cast<unsigned>(i), 10));
    mapper.m_addressMap.addItem(Loopback(static_cast<unsigned>(i), 10), Host(i));
    mapper.m_creationTimes.addItem(Host(i), Seconds(made[i]));
  }
  mapper.shrink(1200);
  // Hosts 1 and 3 expired; the oldest of the scan (host 1) is gone already, so 0, 2 and 4 stay.
  EXPECT_EQ(3, mapper.getCount());
  EXPECT_EQ(nullptr, mapper.findItem(Host(1)));
  EXPECT_EQ(nullptr, mapper.findItem(Host(3)));
  ExpectConsistent(mapper);
  EXPECT_TRUE(log.contains("onexit count, 3"));
  // Three fresh mappings: exactly the oldest goes.
  mapper.shrink(1200);
  EXPECT_EQ(2, mapper.getCount());
  EXPECT_EQ(nullptr, mapper.findItem(Host(2)));
  ExpectConsistent(mapper);
}

TEST(HostMapperTest, ShrinkRunsOnlyAbove10000Hosts) {
  // The host map decides; only ten mappings, all expired, carry times and addresses here, which
  // keeps the fixture's appends few.
  UTunnelManager::HostMapper mapper(10, nullptr);
  const long long now = static_cast<long long>(time(nullptr));
  for (int i = 0; i < 10000; ++i) {
    const CString address = Loopback(static_cast<unsigned>(i), 10);
    mapper.addItem(Host(i), address);
    if (i < 10) {
      mapper.m_addressMap.addItem(address, Host(i));
      mapper.m_creationTimes.addItem(Host(i), Seconds(now - 5000));
    }
  }
  mapper.mapHost(u"first.example", u"127.0.0.5");
  EXPECT_EQ(10001, mapper.getCount());
  EXPECT_EQ(11, mapper.m_creationTimes.getCount());
  mapper.mapHost(u"second.example", u"127.0.0.5");
  // The ten expired mappings went before the new host was mapped.
  EXPECT_EQ(10001 - 10 + 1, mapper.getCount());
  EXPECT_EQ(2, mapper.m_creationTimes.getCount());
  EXPECT_EQ(2, mapper.m_addressMap.getCount());
  EXPECT_EQ(nullptr, mapper.findItem(Host(0)));
  EXPECT_NE(nullptr, mapper.findItem(Host(10)));
  EXPECT_NE(nullptr, mapper.findItem(u"second.example"));
}

}  // namespace
