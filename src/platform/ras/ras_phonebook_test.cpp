// The phonebook: names, the size protocol, every field through the file and back, and the keys
// others keep in an entry's section.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// Every test's phonebook; `drive_` reads and writes this same file as "book.pbk", so a test can
// inspect or pre-seed its raw text.
const char16_t kBook[] = u"C:\\book.pbk";

// Fills every unit but the last with a cycle of 26 consecutive characters starting at `first`,
// then ends the array with zero, so the text is as long as the array allows; with N = 5 and u'a'
// it holds "abcd" and a terminator.
template <size_t N>
void Fill(WCHAR (&field)[N], char16_t first) {
  for (size_t i = 0; i + 1 < N; ++i) field[i] = static_cast<char16_t>(first + i % 26);
  field[N - 1] = 0;
}

// A record whose every field holds something else than zero, its texts as long as they may be.
std::unique_ptr<RASENTRYW> FullRecord() {
  auto e = std::make_unique<RASENTRYW>();
  // The whole record starts at zero, padding included, so the memcmp checks below compare only
  // what the fields hold.
  memset(e.get(), 0, sizeof *e);
  e->dwSize = sizeof(RASENTRYW);
  // Each number field gets its own value counting up from 0x01020304, all four bytes non-zero, so
  // a field read back into the wrong place changes the bytes.
  DWORD n = 0x01020304;
  for (DWORD* f : {&e->dwfOptions, &e->dwCountryID, &e->dwCountryCode, &e->dwAlternateOffset, &e->dwFrameSize,
                   &e->dwfNetProtocols, &e->dwFramingProtocol, &e->dwChannels, &e->dwReserved1, &e->dwReserved2,
                   &e->dwSubEntries, &e->dwDialMode, &e->dwDialExtraPercent, &e->dwDialExtraSampleSeconds,
                   &e->dwHangUpExtraPercent, &e->dwHangUpExtraSampleSeconds, &e->dwIdleDisconnectSeconds, &e->dwType,
                   &e->dwEncryptionType, &e->dwCustomAuthKey, &e->dwVpnStrategy, &e->dwfOptions2, &e->dwfOptions3,
                   &e->dwTcpWindowSize, &e->dwRedialCount, &e->dwRedialPause, &e->dwIPv4InterfaceMetric,
                   &e->dwIPv6InterfaceMetric, &e->dwIPv6PrefixLength, &e->dwNetworkOutageTime})
    *f = n++;
  e->dwfOptions = 0xFFFFFFFFu;  // the largest number
  Fill(e->szAreaCode, u'a');
  Fill(e->szLocalPhoneNumber, u'b');
  Fill(e->szScript, u'c');
  Fill(e->szAutodialDll, u'd');
  Fill(e->szAutodialFunc, u'e');
  Fill(e->szDeviceType, u'f');
  Fill(e->szDeviceName, u'g');
  Fill(e->szX25PadType, u'h');
  Fill(e->szX25Address, u'i');
  Fill(e->szX25Facilities, u'j');
  Fill(e->szX25UserData, u'k');
  Fill(e->szCustomDialDll, u'l');
  Fill(e->szDnsSuffix, u'm');
  Fill(e->szPrerequisitePbk, u'n');
  Fill(e->szPrerequisiteEntry, u'o');
  e->szDeviceName[3] = u'é';  // beyond ASCII
  e->szDeviceName[4] = u' ';  // blanks inside a text stay
  BYTE b = 1;
  // Each IPv4 address gets its own first and last byte counting on from 1, with 0 and 255 between
  // them, the two ends of a byte's range.
  for (RASIPADDR* a : {&e->ipaddr, &e->ipaddrDns, &e->ipaddrDnsAlt, &e->ipaddrWins, &e->ipaddrWinsAlt}) {
    a->a = b++;
    a->b = 0;
    a->c = 255;
    a->d = b++;
  }
  // In each IPv6 address every third byte from the first stays zero, so runs of zeros occur; the
  // others count on from where the IPv4 loop left `b`.
  for (RASIPV6ADDR* a : {&e->ipv6addrDns, &e->ipv6addrDnsAlt, &e->ipv6addr})
    for (int i = 0; i < 16; ++i) a->u.Byte[i] = static_cast<BYTE>(i % 3 ? b++ : 0);
  // Every part of the GUID is non-zero, and the last byte has its high bit set.
  e->guidId = {0x89ABCDEF, 0x0123, 0xFEDC, {1, 2, 3, 4, 5, 6, 7, 0xFF}};
  return e;
}

// Reads an entry with both the buffer size and dwSize set to the whole record;
// NamesExistenceAndTheSizeProtocol shows that a dwSize other than that gives ERROR_INVALID_SIZE.
DWORD Get(const char16_t* entry, RASENTRYW* e) {
  DWORD size = sizeof *e;
  e->dwSize = sizeof *e;
  return RasGetEntryPropertiesW(kBook, entry, e, &size, nullptr, nullptr);
}

class Phonebook : public ::testing::Test {
 protected:
  // Each test starts without the phonebook file; the first check of
  // NamesExistenceAndTheSizeProtocol relies on that.
  vemto_platform::TestRoot drive_{vemto_platform::TestRoot::WithDrive{}};
};

TEST_F(Phonebook, EveryFieldRoundTripsByteForByte) {
  auto set = FullRecord();
  ASSERT_EQ(0u, RasSetEntryPropertiesW(kBook, u"Vemto VPN", set.get(), sizeof *set, nullptr, 0));
  auto got = std::make_unique<RASENTRYW>();
  memset(got.get(), 0x5A, sizeof *got);  // whatever the buffer held before is gone
  ASSERT_EQ(0u, Get(u"Vemto VPN", got.get()));
  // memcmp over the whole record, so any field the file loses or alters fails the test.
  EXPECT_EQ(0, memcmp(set.get(), got.get(), sizeof *set));

  // An entry as the dialer leaves it, mostly zero, comes back the same too.
  auto plain = std::make_unique<RASENTRYW>();
  memset(plain.get(), 0, sizeof *plain);
  plain->dwSize = sizeof *plain;
  // Writing the same entry again replaces the full record, so every field left zero here must read
  // back as zero.
  plain->dwfOptions = RASEO_IpHeaderCompression | RASEO_ModemLights | RASEO_ShowDialingProgress;
  plain->dwfNetProtocols = RASNP_Ip | RASNP_Ipv6;
  plain->dwFramingProtocol = RASFP_Ppp;
  memcpy(plain->szDeviceType, RASDT_Generic, sizeof(RASDT_Generic));
  memcpy(plain->szDeviceName, u"Vemto Networks VPN Adapter", sizeof(u"Vemto Networks VPN Adapter"));
  plain->dwfOptions2 = RASEO2_DontNegotiateMultilink | RASEO2_SpecificIPv6Addr;
  plain->dwIPv6PrefixLength = 64;
  plain->ipv6addr.u.Byte[0] = 0xfd;
  plain->ipv6addr.u.Byte[15] = 1;
  ASSERT_EQ(0u, RasSetEntryPropertiesW(kBook, u"Vemto VPN", plain.get(), sizeof *plain, nullptr, 0));
  ASSERT_EQ(0u, Get(u"VEMTO vpn", got.get()));  // entry names match in any case
  EXPECT_EQ(0, memcmp(plain.get(), got.get(), sizeof *plain));
}

TEST_F(Phonebook, NamesExistenceAndTheSizeProtocol) {
  EXPECT_EQ(0u, RasValidateEntryNameW(kBook, u"Vemto VPN"));  // no file yet: a new entry
  auto e = FullRecord();
  ASSERT_EQ(0u, RasSetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), sizeof *e, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), RasValidateEntryNameW(kBook, u"Vemto VPN"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), RasValidateEntryNameW(kBook, u"vemto vpn"));
  EXPECT_EQ(0u, RasValidateEntryNameW(kBook, u"Other"));

  // Each refused name must fail both the check and the write; the loop covers empty, blank-only,
  // bracketed, dotted and control-character names.
  for (const char16_t* bad : {u"", u".hidden", u"a]b", u"[a", u"line\nbreak", u"   ", u"--", u"tab\tx"}) {
    // Each unit is narrowed to char, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), RasValidateEntryNameW(kBook, bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), RasSetEntryPropertiesW(kBook, bad, e.get(), sizeof *e, nullptr, 0));
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), RasValidateEntryNameW(kBook, nullptr));
  // 256 characters is the longest name accepted; 257 is refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), RasValidateEntryNameW(kBook, std::u16string(257, u'x').c_str()));
  EXPECT_EQ(0u, RasValidateEntryNameW(kBook, std::u16string(256, u'x').c_str()));

  // The size first, with no record or one too small; then the record.
  DWORD size = 0, deviceSize = 77;
  // With no record the call reports the size needed; `deviceSize` starts at 77 so that its reset
  // to 0 is visible.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL),
            RasGetEntryPropertiesW(kBook, u"Vemto VPN", nullptr, &size, nullptr, &deviceSize));
  EXPECT_EQ(5680u, size);
  EXPECT_EQ(0u, deviceSize);
  // One byte short of the record is still too small, and the size needed is reported again.
  size = 5679;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasGetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), &size, nullptr, nullptr));
  EXPECT_EQ(5680u, size);
  // A dwSize that is not the record's size is refused by both calls, even when the size argument
  // is right.
  e->dwSize = 1000;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasGetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), &size, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasSetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), 5680, nullptr, 0));
  e->dwSize = 5680;
  // The reverse case: dwSize is right but the size argument is short.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasSetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), 5000, nullptr, 0));
  // An unknown entry and a missing phonebook file both report the entry as not found.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), Get(u"Other", e.get()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY),
            RasGetEntryPropertiesW(u"C:\\none.pbk", u"Vemto VPN", e.get(), &size, nullptr, nullptr));
  // A null entry name gives a new entry's defaults.
  ASSERT_EQ(0u, Get(nullptr, e.get()));
  // A new entry's defaults are all zero except dwSize.
  RASENTRYW zero;
  memset(&zero, 0, sizeof zero);
  zero.dwSize = sizeof zero;
  EXPECT_EQ(0, memcmp(&zero, e.get(), sizeof zero));
}

TEST_F(Phonebook, KeysOthersKeepStayAndOtherEntriesAreUntouched) {
  // The file is written as another program might leave it: a foreign section, a key the record
  // does not use, and values that do not parse.
  drive_.Write("book.pbk",
               "[First]\r\n"
               "Kept=by someone else\r\n"
               "IpDnsFlags=5\r\n"
               "\r\n"
               "[Vemto VPN]\r\n"
               "IpDnsFlags=1\r\n"
               "dwfOptions=not a number\r\n"
               "ipaddrDns=300.1.1.1\r\n"
               "ipv6addr=not an address\r\n"
               "guidId={nonsense}\r\n");
  auto e = std::make_unique<RASENTRYW>();
  // Values that do not read give zero fields.
  ASSERT_EQ(0u, Get(u"Vemto VPN", e.get()));
  RASENTRYW zero;
  memset(&zero, 0, sizeof zero);
  zero.dwSize = sizeof zero;
  EXPECT_EQ(0, memcmp(&zero, e.get(), sizeof zero));

  e = FullRecord();
  ASSERT_EQ(0u, RasSetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), sizeof *e, nullptr, 0));
  // A key changed directly in the file, after the record was written, must show up on the next
  // read.
  ASSERT_TRUE(WritePrivateProfileStringW(u"Vemto VPN", u"IpInterfaceMetric", u"1", kBook));
  WCHAR value[32];
  EXPECT_EQ(1u, GetPrivateProfileStringW(u"Vemto VPN", u"IpDnsFlags", u"", value, 32, kBook));
  EXPECT_EQ(std::u16string(u"1"), value);
  // 15 is the length of the foreign value, which survives the write.
  EXPECT_EQ(15u, GetPrivateProfileStringW(u"First", u"Kept", u"", value, 32, kBook));
  const std::string text = drive_.Contents("book.pbk");
  // The foreign section and the unknown key at the head of the entry's section stay where they
  // were, in order.
  EXPECT_EQ(0u, text.find("[First]\r\nKept=by someone else\r\nIpDnsFlags=5\r\n\r\n[Vemto VPN]\r\nIpDnsFlags=1\r\n"));
  // The metric the file holds is the record's.
  auto got = std::make_unique<RASENTRYW>();
  ASSERT_EQ(0u, Get(u"Vemto VPN", got.get()));
  // The IpInterfaceMetric key feeds only the IPv4 metric; the IPv6 metric keeps the value the
  // record set.
  EXPECT_EQ(1u, got->dwIPv4InterfaceMetric);
  EXPECT_EQ(e->dwIPv6InterfaceMetric, got->dwIPv6InterfaceMetric);
}

TEST_F(Phonebook, TextsThatWouldBreakTheFileAreRefused) {
  auto e = FullRecord();
  ASSERT_EQ(0u, RasSetEntryPropertiesW(kBook, u"Vemto VPN", e.get(), sizeof *e, nullptr, 0));
  // Snapshot of the file, so that each refused write can be shown to leave every byte as it was.
  const std::string before = drive_.Contents("book.pbk");
  struct Case {
    const char* what;
    void (*spoil)(RASENTRYW*);
  } cases[] = {
      {"a line break in the suffix", [](RASENTRYW* r) { memcpy(r->szDnsSuffix, u"a\r\n[X]", sizeof(u"a\r\n[X]")); }},
      {"a device name without its end", [](RASENTRYW* r) { Fill(r->szDeviceName, u'z'), r->szDeviceName[128] = u'z'; }},
      {"a phone number with a line feed", [](RASENTRYW* r) { r->szLocalPhoneNumber[0] = u'\n'; }},
  };
  // Each case spoils one text of an otherwise valid record; the write must fail with
  // ERROR_INVALID_PARAMETER before anything reaches the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto spoilt = FullRecord();
    c.spoil(spoilt.get());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              RasSetEntryPropertiesW(kBook, u"Vemto VPN", spoilt.get(), sizeof *spoilt, nullptr, 0));
    EXPECT_EQ(before, drive_.Contents("book.pbk"));
  }
  // A phonebook whose folder is missing cannot be opened.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_OPEN_PHONEBOOK),
            RasSetEntryPropertiesW(u"C:\\none\\book.pbk", u"Vemto VPN", e.get(), sizeof *e, nullptr, 0));
}

TEST_F(Phonebook, TheUsersPhonebookIsMadeWhereItBelongs) {
  auto e = FullRecord();
  // A null phonebook path means the user's own phonebook, which does not exist yet, so the name is
  // free.
  ASSERT_EQ(0u, RasValidateEntryNameW(nullptr, u"Vemto VPN"));
  ASSERT_EQ(0u, RasSetEntryPropertiesW(nullptr, u"Vemto VPN", e.get(), sizeof *e, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), RasValidateEntryNameW(nullptr, u"Vemto VPN"));
  const std::u16string file = vemto_platform::RasPhonebookFile(nullptr);
  EXPECT_NE(std::u16string::npos, file.find(u"\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk"));
  DWORD size = 0;
  // The path RasPhonebookFile gives names the same file that the null path wrote, and the size
  // protocol works on it too.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasGetEntryPropertiesW(file.c_str(), u"Vemto VPN", nullptr, &size, nullptr, nullptr));
  auto got = std::make_unique<RASENTRYW>();
  // `size` still holds what the previous call reported, which is the whole record.
  got->dwSize = sizeof *got;
  ASSERT_EQ(0u, RasGetEntryPropertiesW(file.c_str(), u"Vemto VPN", got.get(), &size, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(e.get(), got.get(), sizeof *e));
}

}  // namespace
