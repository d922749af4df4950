// Account look-ups and SID texts: LocalSystem, a user of the host, names and SIDs of no account,
// and the buffer-size protocol of the look-ups.
#include <gtest/gtest.h>

#include <string>

#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// The host name that the look-ups are expected to report as the domain of local user accounts.
std::u16string ComputerName() {
  WCHAR name[64];
  DWORD size = 64;
  EXPECT_TRUE(GetComputerNameW(name, &size));
  return std::u16string(name, size);
}

// On failure it returns "<error N>" so a mismatch shows the failing error code in the comparison
// output.
std::u16string StringSid(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return u"<error " + vemto_platform::Utf8ToUtf16(std::to_string(GetLastError()).c_str()) + u">";
  std::u16string s = text;
  LocalFree(text);
  return s;
}

// One spelling of an account, plus the SID text, domain, name and kind that both look-ups should
// report for it.
struct NameCase {
  std::u16string account;
  std::u16string sid;
  std::u16string domain;
  std::u16string name;
  SID_NAME_USE use;
};

}  // namespace

TEST(AccountLookup, NamesAndSidsMapBothWays) {
  const std::u16string host = ComputerName();
  const std::u16string nobody = vemto_platform::Utf8ToUtf16(vemto_platform::SidFromUid(65534).c_str());
  // Qualified, lower-case, bare, host-qualified and ".\" spellings should all resolve to the same
  // SID and the same canonical domain and name.
  const NameCase cases[] = {
      {u"NT AUTHORITY\\SYSTEM", u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
      {u"nt authority\\system", u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
      {u"SYSTEM", u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
      {u"nobody", nobody, host, u"nobody", SidTypeUser},
      {host + u"\\nobody", nobody, host, u"nobody", SidTypeUser},
      {u".\\nobody", nobody, host, u"nobody", SidTypeUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.account.c_str()));
    // 64 bytes is more than the largest SID, 8 + 4 × 8 = 40 bytes.
    BYTE sid[64] = {};
    DWORD sidSize = sizeof sid;
    WCHAR domain[64] = {};
    DWORD domainSize = 64;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.account.c_str(), sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(c.sid, StringSid(sid));
    EXPECT_EQ(c.domain, std::u16string(domain));
    // On success the domain count is the length without the terminator.
    EXPECT_EQ(c.domain.size(), domainSize);
    EXPECT_EQ(c.use, use);

    WCHAR name[64] = {};
    DWORD nameSize = 64;
    // Reset because the name look-up overwrote domainSize with the string length.
    domainSize = 64;
    use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(c.name, std::u16string(name));
    EXPECT_EQ(c.name.size(), nameSize);
    EXPECT_EQ(c.domain, std::u16string(domain));
    EXPECT_EQ(c.use, use);
  }
}

TEST(AccountLookup, SmallBuffersGetTheSizesNeeded) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use = SidTypeUnknown;
  // Null buffers with zero sizes ask only for the sizes needed.
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"NT AUTHORITY\\SYSTEM", nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(12u, sidSize);     // revision, count, authority and one sub-authority
  EXPECT_EQ(13u, domainSize);  // "NT AUTHORITY" and the terminator

  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-18", &sid));
  // A three-character buffer is short of "SYSTEM" plus its terminator (7), and the domain buffer
  // is null, so both sizes come back.
  DWORD nameSize = 3;
  WCHAR name[3];
  domainSize = 0;
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameSize, nullptr, &domainSize, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(7u, nameSize);
  EXPECT_EQ(13u, domainSize);
  LocalFree(sid);
}

TEST(AccountLookup, UnknownNamesAndSidsAreNotMapped) {
  BYTE sid[64];
  DWORD sidSize = sizeof sid, domainSize = 0;
  WCHAR domain[64];
  domainSize = 64;
  SID_NAME_USE use;
  // An unknown user, another host's qualifier, an NT AUTHORITY name other than SYSTEM, and the
  // empty string.
  for (const char16_t* account : {u"no-such-user-here", u"OTHERHOST\\nobody", u"NT AUTHORITY\\NETWORK SERVICE", u""}) {
    EXPECT_FALSE(LookupAccountNameW(nullptr, account, sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), GetLastError());
  }
  // A non-empty system name is refused before any look-up is made.
  EXPECT_FALSE(LookupAccountNameW(u"OTHERHOST", u"SYSTEM", sid, &sidSize, domain, &domainSize, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());

  PSID builtinAdmins = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &builtinAdmins));
  WCHAR name[64];
  DWORD nameSize = 64;
  EXPECT_FALSE(LookupAccountSidW(nullptr, builtinAdmins, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), GetLastError());
  LocalFree(builtinAdmins);
}

TEST(StringSid, ParsesAndPrintsOnlyWellFormedSids) {
  // Parsing then printing must give back the same text, including the largest 32-bit
  // sub-authority.
  for (const char16_t* text : {u"S-1-5-18", u"S-1-5-32-544", u"S-1-5-21-3623811015-3361044348-30300820-1000",
                               u"S-1-5-21-4294967295"}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << vemto_platform::Utf16ToUtf8(text);
    EXPECT_EQ(std::u16string(text), StringSid(sid));
    LocalFree(sid);
  }
  // Rejected cases include a sub-authority one past 32 bits, an authority one past 48 bits, nine
  // sub-authorities, a trailing space, and a non-ASCII digit.
  for (const char16_t* text : {u"", u"S-", u"S-1", u"S-1-5", u"S-2-5-18", u"S-1-5-18-", u"S-1--18", u"X-1-5-18",
                               u"S-1-5-4294967296", u"S-1-281474976710656-1", u"S-1-5-1-2-3-4-5-6-7-8-9",
                               u"S-1-5-18 ", u"S-1-5-1\u0661"}) {
    PSID sid = reinterpret_cast<PSID>(1);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << vemto_platform::Utf16ToUtf8(text);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), GetLastError());
  }
  // A SID header with revision 2, which fails the header check before any printing.
  BYTE bad[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 2
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(bad, &text));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), GetLastError());
}
