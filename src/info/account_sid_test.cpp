// Account names and SIDs through the tool's helpers: the look-ups, the buffer protocol of the
// string SID, accounts that do not resolve, and the local system account's name.
#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "info/account_sid.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// UTF-8 so that gtest can print the values when a comparison fails.
std::string Narrow(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

}  // namespace

TEST(AccountSid, AccountsResolveToTheirStringSids) {
  // The expected SID for nobody comes from the platform's own uid mapping rather than from a fixed
  // string.
  const std::string nobody = vemto_platform::SidFromUid(65534);
  const struct {
    const char16_t* domain;
    const char16_t* account;
    std::string sid;
    SID_NAME_USE use;
  } cases[] = {
      {u"", u"NT AUTHORITY\\SYSTEM", "S-1-5-18", SidTypeWellKnownGroup},
      {u"NT AUTHORITY", u"SYSTEM", "S-1-5-18", SidTypeWellKnownGroup},
      {u"", u"nobody", nobody, SidTypeUser},
      {u".", u"nobody", nobody, SidTypeUser},
  };
  for (const auto& c : cases) {
    SID_NAME_USE use = SidTypeUnknown;
    EXPECT_EQ(c.sid, Narrow(GetSidByAccountName(CString(c.domain), CString(c.account), &use)))
        << Narrow(CString(c.account));
    EXPECT_EQ(c.use, use);
  }
}

TEST(AccountSid, AnAccountThatDoesNotResolveGivesNothingAndIsLogged) {
  URecordingLog log(63);
  SID_NAME_USE use = SidTypeUnknown;
  // A non-null starting value shows that the function itself nulls *sid on failure.
  PSID sid = reinterpret_cast<PSID>(1);
  EXPECT_EQ(-1, GetSidByAccountName(u"no-such-account", &sid, &use));
  EXPECT_EQ(nullptr, sid);
  // The message carries an empty second argument and then the account name, followed by the
  // system's text for error 1332.
  EXPECT_TRUE(log.contains("LookupAccountName(,no-such-account) failed (1332 (0x534) No mapping between account names "
                           "and security IDs was done.)"))
      << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(log.contains("GetSidByAccountName, EXCEPTION caught: GetAccountSID() - EXCEPTION"));

  // An unresolved account returns 0 and leaves the buffer as it was, so only its content tells a
  // caller nothing was found.
  WCHAR buffer[32] = u"untouched";
  DWORD size = 32;
  EXPECT_EQ(0, GetStringSidByAccountName(u"no-such-account", buffer, &size, &use));
  EXPECT_EQ(u"untouched", std::u16string(buffer));
  // The CString form gives empty text both for an unresolved account and for an empty name.
  EXPECT_TRUE(GetSidByAccountName(CString(), CString(u"no-such-account"), &use).GetLength() == 0);
  EXPECT_TRUE(GetSidByAccountName(CString(), CString(), &use).GetLength() == 0);
}

// Size 5 and size 8 are too small and return 122 with size set to 9; 9 fits exactly; a null buffer
// returns 87 whatever the size.
TEST(AccountSid, StringSidBufferProtocol) {
  URecordingLog log(63);
  SID_NAME_USE use = SidTypeUnknown;
  WCHAR buffer[16] = {};
  DWORD size = 5;
  EXPECT_EQ(122, GetStringSidByAccountName(u"NT AUTHORITY\\SYSTEM", buffer, &size, &use));
  EXPECT_EQ(9u, size);  // "S-1-5-18" and its terminator
  // Nothing is written when the buffer is too small.
  EXPECT_EQ(0, buffer[0]);
  size = 8;
  EXPECT_EQ(122, GetStringSidByAccountName(u"NT AUTHORITY\\SYSTEM", buffer, &size, &use));
  size = 9;
  EXPECT_EQ(0, GetStringSidByAccountName(u"NT AUTHORITY\\SYSTEM", buffer, &size, &use));
  EXPECT_EQ(u"S-1-5-18", std::u16string(buffer));
  size = 16;
  EXPECT_EQ(87, GetStringSidByAccountName(u"NT AUTHORITY\\SYSTEM", nullptr, &size, &use));
}

TEST(AccountSid, SidsResolveToDomainAndName) {
  // Non-empty starting values show the outputs being overwritten on success and emptied on
  // failure.
  CString domain(u"old"), name(u"old");
  SID_NAME_USE use = SidTypeUnknown;
  ASSERT_EQ(0, GetAccountNameBySid(CString(u"S-1-5-18"), domain, name, &use));
  EXPECT_EQ("NT AUTHORITY", Narrow(domain));
  EXPECT_EQ("SYSTEM", Narrow(name));
  EXPECT_EQ(SidTypeWellKnownGroup, use);

  URecordingLog log(63);
  // One well-formed SID for which the look-up is expected to fail, and one string that does not
  // parse; both must reset all three outputs.
  for (const char16_t* sid : {u"S-1-5-32-544", u"not a sid"}) {
    domain = u"old";
    name = u"old";
    use = SidTypeUser;
    EXPECT_EQ(-1, GetAccountNameBySid(CString(sid), domain, name, &use));
    EXPECT_EQ(0, domain.GetLength());
    EXPECT_EQ(0, name.GetLength());
    EXPECT_EQ(SidTypeUnknown, use);
  }
  // Only the unparsable string reaches the conversion error, 1337.
  EXPECT_TRUE(log.contains("Failed to convert sid for not a sid (Error: 1337 (0x539) "))
      << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(log.contains("GetAccountNameBySid, EXCEPTION caught: GetTokenInfo - EXCEPTION"));
}

// Called twice: the second answer comes from the cache and must read the same.
TEST(AccountSid, LocalSystemAccountNameIsTheSystemsSpelling) {
  EXPECT_EQ("NT AUTHORITY\\SYSTEM", Narrow(GetLocalSystemAccountName()));
  EXPECT_EQ("NT AUTHORITY\\SYSTEM", Narrow(GetLocalSystemAccountName()));
}
