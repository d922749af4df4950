// DnsQuery_W: the answer decoder on hand-made messages, and the exchange against dnsmasq
// (answers, refusals, cut answers asked again over TCP, silence, a stopped thread).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net/dns_message.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

using vemto_platform::DecodeDnsAnswer;
using vemto_platform::DnsAnswer;
using vemto_platform::SetDnsQueryServers;

// The query built by Query() carries this name and id, so hand-made messages with kId match it and
// those with kId + 1 do not.
const char kName[] = "_ldap._tcp.dc._msdcs.corp.example.test";
const WORD kId = 0x4242;

// A DNS message written from the wire format, apart from the layer's own encoder.
class Message {
 public:
  // The second flags byte carries the rcode in its low four bits and RA in its high bit; resize
  // pads the four section counts with zeros, so Message(kId, 0x81, 3) starts 42 42 81 03 followed
  // by eight zero bytes.
  Message(WORD id, BYTE flags, BYTE rcode) {
    Put16(id);
    bytes.push_back(flags);
    bytes.push_back(rcode);
    bytes.resize(12);
  }
  // Appends the name, the type and class IN, then raises the question count at offset 4.
  Message& Question(const std::string& name, WORD type) {
    Name(name);
    Put16(type);
    Put16(1);
    Count(4);
    return *this;
  }
  // One record; section: 6 answer, 8 authority, 10 additional (the offset of its count).
  Message& Record(int section, const std::string& name, WORD type, const std::vector<BYTE>& data, WORD cls = 1) {
    // Names are written uncompressed; the TTL goes out as the 16-bit halves 0 and 300, giving 300
    // seconds, and RDLENGTH is taken from the data's size.
    Name(name);
    Put16(type);
    Put16(cls);
    Put16(0);
    Put16(300);
    Put16(static_cast<WORD>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    Count(section);
    return *this;
  }
  // Built on the private constructor, so the bytes hold only the SRV data: priority, weight, port,
  // then the uncompressed target name.
  static std::vector<BYTE> Srv(WORD priority, WORD weight, WORD port, const std::string& target) {
    Message m;
    m.Put16(priority);
    m.Put16(weight);
    m.Put16(port);
    m.Name(target);
    return m.bytes;
  }
  // "target.test" gives 6 t a r g e t 4 t e s t 0.
  static std::vector<BYTE> EncodedName(const std::string& name) {
    Message m;
    m.Name(name);
    return m.bytes;
  }

  std::vector<BYTE> bytes;

 private:
  Message() = default;
  void Put16(WORD v) {
    bytes.push_back(static_cast<BYTE>(v >> 8));
    bytes.push_back(static_cast<BYTE>(v));
  }
  // Each dot-separated label is written as its length and its bytes, then a zero byte; "a." gives
  // 1 a 0 and an empty name gives just 0. Label length is not checked.
  void Name(const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      bytes.push_back(static_cast<BYTE>(dot - start));
      bytes.insert(bytes.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    bytes.push_back(0);
  }
  void Count(int at) {
    // The count is a big-endian 16-bit field at the given offset, raised by one per question or
    // record.
    WORD n = static_cast<WORD>(bytes[at] << 8 | bytes[at + 1]);
    ++n;
    bytes[at] = static_cast<BYTE>(n >> 8);
    bytes[at + 1] = static_cast<BYTE>(n);
  }
};

// 0x80 is QR and 0x01 is RD in the first flags byte; "cut short" adds 0x02, the TC bit.
const BYTE kResponse = 0x81;  // QR and RD
// In the second flags byte, alongside an rcode of zero in its low bits.
const BYTE kRecursionAvailable = 0x80;

std::string Text(const WCHAR* w) { return vemto_platform::Utf16ToUtf8(w); }

// "TYPE owner data" for each record, the section in brackets when it is not the answer.
std::string Describe(PDNS_RECORD list) {
  std::string out;
  for (PDNS_RECORD r = list; r; r = r->pNext) {
    if (!out.empty()) out += "; ";
    switch (r->wType) {
      case DNS_TYPE_SRV:
        out += "SRV " + Text(r->Data.SRV.pNameTarget) + ":" + std::to_string(r->Data.SRV.wPort) + "/" +
               std::to_string(r->Data.SRV.wPriority) + "/" + std::to_string(r->Data.SRV.wWeight);
        break;
      case DNS_TYPE_CNAME: out += "CNAME " + Text(r->Data.CNAME.pNameHost); break;
      case DNS_TYPE_A: {
        const BYTE* a = reinterpret_cast<const BYTE*>(&r->Data.A.IpAddress);
        out += "A " + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
        break;
      }
      default: out += "type " + std::to_string(r->wType);
    }
    if (r->Flags.S.Section != DnsSectionAnswer) out += " (section " + std::to_string(r->Flags.S.Section) + ")";
  }
  return out;
}

std::vector<BYTE> Query() {
  std::vector<BYTE> q;
  // EXPECT rather than ASSERT, so a failed build is reported and the tests go on with whatever q
  // holds.
  EXPECT_TRUE(vemto_platform::BuildDnsQuery(kName, DNS_TYPE_SRV, kId, &q));
  return q;
}

}  // namespace

TEST(DnsAnswerDecoder, Cases) {
  const std::vector<BYTE> dc1 = Message::Srv(0, 100, 389, "dc1.corp.example.test");
  // Each case gives a message and the expected ours, truncated, status and Describe text; the last
  // three are checked only when the message is ours.
  struct Case {
    const char* what;
    std::vector<BYTE> message;
    bool ours;
    bool truncated;
    DNS_STATUS status;
    std::string records;
  } cases[] = {
      {"one service record, with its address in the additional section",
       Message(kId, kResponse, kRecursionAvailable)
           .Question(kName, DNS_TYPE_SRV)
           .Record(6, kName, DNS_TYPE_SRV, dc1)
           .Record(10, "dc1.corp.example.test", DNS_TYPE_A, {10, 0, 0, 1})
           .bytes,
       true, false, ERROR_SUCCESS, "SRV dc1.corp.example.test:389/0/100; A 10.0.0.1 (section 3)"},
      {"the question's name in other letters",
       Message(kId, kResponse, 0).Question("_LDAP._tcp.DC._msdcs.Corp.Example.TEST", DNS_TYPE_SRV).Record(6, kName, DNS_TYPE_SRV, dc1).bytes,
       true, false, ERROR_SUCCESS, "SRV dc1.corp.example.test:389/0/100"},
      {"an alias only",
       Message(kId, kResponse, 0)
           .Question(kName, DNS_TYPE_SRV)
           .Record(6, kName, DNS_TYPE_CNAME, Message::EncodedName("target.test"))
           .bytes,
       true, false, ERROR_SUCCESS, "CNAME target.test"},
      {"a record of another class and one of an undecoded type are left out",
       Message(kId, kResponse, 0)
           .Question(kName, DNS_TYPE_SRV)
           .Record(6, kName, DNS_TYPE_SRV, dc1, 3)
           .Record(6, kName, DNS_TYPE_TXT, {3, 'a', 'b', 'c'})
           .Record(6, kName, DNS_TYPE_SRV, Message::Srv(1, 2, 3, "dc2.corp.example.test"))
           .bytes,
       true, false, ERROR_SUCCESS, "SRV dc2.corp.example.test:3/1/2"},
      {"no such name", Message(kId, kResponse, 3).Question(kName, DNS_TYPE_SRV).bytes, true, false,
       DNS_ERROR_RCODE_NAME_ERROR, ""},
      {"the name without such a record", Message(kId, kResponse, 0).Question(kName, DNS_TYPE_SRV).bytes, true, false,
       DNS_INFO_NO_RECORDS, ""},
      {"only a record of the additional section",
       Message(kId, kResponse, 0).Question(kName, DNS_TYPE_SRV).Record(10, "x.test", DNS_TYPE_A, {1, 2, 3, 4}).bytes,
       true, false, DNS_INFO_NO_RECORDS, ""},
      {"refused", Message(kId, kResponse, 5).Question(kName, DNS_TYPE_SRV).bytes, true, false, DNS_ERROR_RCODE_REFUSED, ""},
      {"server failure", Message(kId, kResponse, 2).Question(kName, DNS_TYPE_SRV).bytes, true, false,
       DNS_ERROR_RCODE_SERVER_FAILURE, ""},
      {"cut short", Message(kId, kResponse | 0x02, 0).Question(kName, DNS_TYPE_SRV).bytes, true, true,
       DNS_INFO_NO_RECORDS, ""},
      {"another id", Message(kId + 1, kResponse, 0).Question(kName, DNS_TYPE_SRV).Record(6, kName, DNS_TYPE_SRV, dc1).bytes,
       false, false, 0, ""},
      {"a query, not an answer", Message(kId, 0x01, 0).Question(kName, DNS_TYPE_SRV).bytes, false, false, 0, ""},
      {"another question", Message(kId, kResponse, 0).Question("_ldap._tcp.evil.test", DNS_TYPE_SRV).bytes, false,
       false, 0, ""},
      {"another type asked", Message(kId, kResponse, 0).Question(kName, DNS_TYPE_A).bytes, false, false, 0, ""},
      {"a service record too short",
       Message(kId, kResponse, 0).Question(kName, DNS_TYPE_SRV).Record(6, kName, DNS_TYPE_SRV, {0, 1, 0}).bytes, true,
       false, DNS_ERROR_BAD_PACKET, ""},
      {"an address of three bytes",
       Message(kId, kResponse, 0).Question(kName, DNS_TYPE_SRV).Record(6, kName, DNS_TYPE_A, {1, 2, 3}).bytes, true,
       false, DNS_ERROR_BAD_PACKET, ""},
      {"a target name that points at itself",
       Message(kId, kResponse, 0).Question(kName, DNS_TYPE_SRV).Record(6, kName, DNS_TYPE_SRV, {0, 0, 0, 0, 0, 1, 0xC0, 0}).bytes,
       true, false, DNS_ERROR_BAD_PACKET, ""},
  };
  const std::vector<BYTE> query = Query();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a target name that points at itself") {
      // The pointer names the target's own offset: the last six bytes of the message.
      size_t at = c.message.size() - 2;
      // at is the offset of the 0xC0 0 placeholder; writing 0xC0 with its high bits and then its
      // low byte makes a compression pointer to itself, for example at = 0x5A gives C0 5A.
      c.message[at] = static_cast<BYTE>(0xC0 | (at >> 8));
      c.message[at + 1] = static_cast<BYTE>(at);
    }
    DnsAnswer a = DecodeDnsAnswer(c.message.data(), c.message.size(), query);
    EXPECT_EQ(c.ours, a.ours);
    if (!c.ours) {
      // A message that is not ours must not hand over records.
      EXPECT_EQ(nullptr, a.records);
      continue;
    }
    EXPECT_EQ(c.truncated, a.truncated);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(c.records, Describe(a.records));
    if (a.records) {
      // Every record in these cases has kName as its owner, including the one whose question is
      // written in other letters.
      EXPECT_EQ(kName, Text(a.records->pName));
    }
    DnsFree(a.records, DnsFreeRecordList);
  }
  // Every prefix of a good answer is refused or taken apart without reading past it.
  const std::vector<BYTE>& full = cases[0].message;
  for (size_t n = 0; n < full.size(); ++n) {
    DnsAnswer a = DecodeDnsAnswer(full.data(), n, query);
    // A cut that removes part of the header or question is not ours; a later cut must be reported
    // as a bad packet.
    EXPECT_TRUE(!a.ours || a.status == DNS_ERROR_BAD_PACKET) << n;
    EXPECT_EQ(nullptr, a.records) << n;
    DnsFree(a.records, DnsFreeRecordList);
  }
}

TEST(DnsQuery, RefusesBadArguments) {
  // Preset to a non-null value so the next calls show that DnsQuery_W clears it.
  PDNS_RECORD records = reinterpret_cast<PDNS_RECORD>(1);
  PVOID reserved = nullptr;
  int extra = 0;
  // No results pointer: nothing can be cleared, and the call is refused first.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQuery_W(u"a.test", DNS_TYPE_SRV, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQuery_W(nullptr, DNS_TYPE_SRV, 0, nullptr, &records, nullptr));
  EXPECT_EQ(nullptr, records);
  // A non-null pExtra and a non-null pReserved are refused alike.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQuery_W(u"a.test", DNS_TYPE_SRV, 0, &extra, &records, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQuery_W(u"a.test", DNS_TYPE_SRV, 0, nullptr, &records, &reserved));
  // 0x2 lies outside kAcceptedOptions.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQuery_W(u"a.test", DNS_TYPE_SRV, 0x2 /* TCP only */, nullptr, &records, nullptr));
  // The empty name and a 64-byte label cannot be DNS names; both are refused before any server is
  // looked for.
  EXPECT_EQ(DNS_ERROR_INVALID_NAME, DnsQuery_W(u"", DNS_TYPE_SRV, 0, nullptr, &records, nullptr));
  std::u16string longLabel(64, u'a');
  EXPECT_EQ(DNS_ERROR_INVALID_NAME, DnsQuery_W((longLabel + u".test").c_str(), DNS_TYPE_SRV, 0, nullptr, &records, nullptr));

  vemto_platform::TestRoot root;  // no resolver configuration, no servers set
  // With the setting empty, Servers() falls back to the resolver configuration, which has no
  // nameservers here.
  ASSERT_TRUE(SetDnsQueryServers({}));
  EXPECT_EQ(DNS_ERROR_NO_DNS_SERVERS, DnsQuery_W(u"a.test", DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr));
}

TEST(DnsQuery, ServerTexts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.0.2.1", true},     {"192.0.2.1:5353", true}, {"[2001:db8::1]:5353", true}, {"2001:db8::1", true},
      {"fe80::1%1", true},     {"192.0.2.1:0", false},   {"192.0.2.1:65536", false},   {"[2001:db8::1", false},
      {"ns.example", false},   {"192.0.2.1:x", false},   {"[::1]x", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, SetDnsQueryServers({c.text})) << c.text;
  // Clears the setting again so later tests fall back to the configuration.
  EXPECT_TRUE(SetDnsQueryServers({}));
}

class DnsQueryDnsmasq : public ::testing::Test {
 protected:
  // Clears the setting so one test's dnsmasq address is not asked after that dnsmasq has gone.
  void TearDown() override { SetDnsQueryServers({}); }

  // Queries kName-like names for SRV records.
  static DNS_STATUS Ask(const std::u16string& name, std::string* records) {
    PDNS_RECORD list = nullptr;
    // records may be null when only the status matters; the list is always freed here.
    DNS_STATUS status = DnsQuery_W(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &list, nullptr);
    if (records) *records = Describe(list);
    DnsFree(list, DnsFreeRecordList);
    return status;
  }
};

TEST_F(DnsQueryDnsmasq, AnswersAndRefusals) {
  // --local keeps example.test answered only from this data, so an unknown name in it gets
  // NXDOMAIN instead of being forwarded.
  vemto_platform::TestDnsmasq dns({"--local=/example.test/", "--srv-host=_ldap._tcp.dc._msdcs.corp.example.test,dc1.corp.example.test,389,0,100",
                                   "--host-record=target.example.test,10.0.0.1",
                                   "--cname=_ldap._tcp.dc._msdcs.alias.example.test,target.example.test"});
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  ASSERT_TRUE(SetDnsQueryServers({dns.server()}));
  std::string records;
  EXPECT_EQ(ERROR_SUCCESS, Ask(u"_ldap._tcp.dc._msdcs.corp.example.test", &records));
  EXPECT_EQ("SRV dc1.corp.example.test:389/0/100", records);
  EXPECT_EQ(ERROR_SUCCESS, Ask(u"_ldap._tcp.dc._msdcs.alias.example.test", &records));
  // The alias gives its CNAME first and no SRV, because the target has only an address.
  EXPECT_EQ("CNAME target.example.test", records.substr(0, records.find(';')));
  EXPECT_EQ(std::string::npos, records.find("SRV"));
  // The name exists but has no SRV record.
  EXPECT_EQ(DNS_INFO_NO_RECORDS, Ask(u"target.example.test", nullptr));
  EXPECT_EQ(DNS_ERROR_RCODE_NAME_ERROR, Ask(u"_ldap._tcp.dc._msdcs.other.example.test", nullptr));

  // A server that cannot be reached is passed over for the next one.
  std::string gone;
  {
    vemto_platform::TestDnsmasq ended({});
    if (!ended.skipReason().empty()) GTEST_SKIP() << ended.skipReason();
    // Once ended goes out of scope nobody serves at its address, so the first server fails and the
    // query moves on to dns in the same round.
    gone = ended.server();
  }
  ASSERT_TRUE(SetDnsQueryServers({gone, dns.server()}));
  EXPECT_EQ(ERROR_SUCCESS, Ask(u"_ldap._tcp.dc._msdcs.corp.example.test", &records));
}

TEST_F(DnsQueryDnsmasq, AnAnswerCutShortIsAskedAgainOverTcp) {
  std::vector<std::string> options;
  // 40 targets with distinct priorities, each its own SRV record in the answer.
  for (int i = 0; i < 40; ++i)
    options.push_back("--srv-host=_ldap._tcp.dc._msdcs.big.test,dc" + std::to_string(i) + ".big.test,389," +
                      std::to_string(i) + ",100");
  vemto_platform::TestDnsmasq dns(options);
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  ASSERT_TRUE(SetDnsQueryServers({dns.server()}));
  PDNS_RECORD list = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            DnsQuery_W(u"_ldap._tcp.dc._msdcs.big.test", DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &list, nullptr));
  int services = 0;
  for (PDNS_RECORD r = list; r; r = r->pNext) services += r->wType == DNS_TYPE_SRV;
  DnsFree(list, DnsFreeRecordList);
  EXPECT_EQ(40, services);  // far more than a 512-byte datagram holds
}

TEST_F(DnsQueryDnsmasq, SilenceTimesOutOnTheLayersClock) {
  vemto_platform::TestDnsmasq dns({"--srv-host=_ldap._tcp.dc._msdcs.corp.example.test,dc1.corp.example.test,389"});
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  ASSERT_TRUE(SetDnsQueryServers({dns.server()}));
  dns.Pause();  // bound, but answers nothing
  // The query's deadlines move only as this clock is advanced, so the test needs no real seconds
  // of waiting.
  vemto_platform::ManualClock clock;
  std::future<DNS_STATUS> result = std::async(std::launch::async, [] {
    return Ask(u"_ldap._tcp.dc._msdcs.corp.example.test", nullptr);
  });
  // Each round waits for its time-out; the query ends only once the clock has passed them all.
  // Each step passes any round's time-out.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    if (clock.WaitForTimedWaiters(1, 50)) clock.AdvanceMs(2000);
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  // No server ever answered, so the failure stays at its default, ERROR_TIMEOUT.
  EXPECT_EQ(ERROR_TIMEOUT, result.get());
  // Resumed so the dnsmasq can be shut down normally.
  dns.Resume();
}

namespace {

// Carries the result out of the thread through a promise, since the thread procedure returns only
// a DWORD.
struct StopProbe {
  std::promise<DNS_STATUS> done;
};

// The query runs on a thread made with the layer's CreateThread, so RaiseThreadStop has a thread
// whose stop signal it can raise.
DWORD WINAPI AskOnLayerThread(LPVOID p) {
  PDNS_RECORD list = nullptr;
  static_cast<StopProbe*>(p)->done.set_value(DnsQuery_W(u"_ldap._tcp.dc._msdcs.corp.example.test", DNS_TYPE_SRV,
                                                        DNS_QUERY_BYPASS_CACHE, nullptr, &list, nullptr));
  DnsFree(list, DnsFreeRecordList);
  return 0;
}

}  // namespace

TEST_F(DnsQueryDnsmasq, AThreadAskedToStopGivesUpItsQuery) {
  vemto_platform::TestDnsmasq dns({});
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  ASSERT_TRUE(SetDnsQueryServers({dns.server()}));
  dns.Pause();
  // The paused server never answers and the clock never reaches a deadline, so kStopped is the
  // only way out of WaitFor.
  vemto_platform::ManualClock clock;  // never moved: only the stop can end the query
  StopProbe probe;
  std::future<DNS_STATUS> result = probe.done.get_future();
  HANDLE thread = CreateThread(nullptr, 0, AskOnLayerThread, &probe, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // Waits until the query is in a timed wait, so the stop arrives while it is polling, not before
  // the query starts.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  // kStopped from AskUdp ends the whole query at once, with no other server or round tried.
  EXPECT_EQ(ERROR_OPERATION_ABORTED, result.get());
  // Closed only after the promise is ready; the thread ends on its own right after freeing its
  // list.
  CloseHandle(thread);
  dns.Resume();
}
