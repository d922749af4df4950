/*
 * Tests the persistent string protection of vemto::crypto: round trips of any characters, failures
 * on other entropy or on unprotected text, the default entropy and the registry setting that
 * replaces it, and protected text being tied to the account that made it. DecryptFailure turns the
 * UException that decryption throws into UTF-8 text, so the tests can compare failure messages as
 * plain strings; an empty string means the text opened.
 */
#include "sentrel/data_encryption.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

// Reads the CString as UTF-16 text and converts it to UTF-8, so exception messages compare against
// narrow string literals.
std::string Utf8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

// The decryption failure's message, or "" when it opened.
std::string DecryptFailure(const CString& text, CString& out, const DATA_BLOB* entropy = nullptr) {
  try {
    vemto::crypto::decryptPersistentString(text, out, entropy);
    return std::string();
  } catch (const UException& e) {
    return Utf8(e.getMessage());
  }
}

class DataEncryptionTest : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_{0755};
  URecordingLog log_;
};

}  // namespace

TEST_F(DataEncryptionTest, RoundTripKeepsEveryCharacter) {
  const CString clear(u"p\u00e4ss w\u20acrd \U0001F600 \"'&<>");
  const CString stored = vemto::crypto::encryptStringPersistent(clear);
  EXPECT_NE(clear, stored);
  // The stored form must be printable Base64, so it can be kept as text; every character is
  // checked, not just the first.
  for (int i = 0; i < stored.GetLength(); ++i) {  // printable Base64 only
    const WCHAR c = stored[i];
    EXPECT_TRUE((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
                c == u'/' || c == u'=');
  }
  // Seeded with text so the check below shows that a successful decryption overwrites the output
  // rather than appending to it.
  CString out(u"old");
  EXPECT_EQ(clear, vemto::crypto::decryptPersistentString(stored, out));
  EXPECT_EQ(clear, out);
  // An empty clear text also survives the round trip and comes back empty.
  EXPECT_EQ(CString(), vemto::crypto::decryptPersistentString(vemto::crypto::encryptStringPersistent(CString()), out));
}

TEST_F(DataEncryptionTest, OtherEntropyOrGarbageFailsAndLeavesTheOutputEmpty) {
  const CString stored = vemto::crypto::encryptStringPersistent(CString(u"secret"));
  // Twelve bytes that match the built-in default of the next test except for the last byte, so a
  // text protected with the default must not open with them.
  BYTE other[] = {'K', 'p', '7', '#', 'w', 'Q', 'm', '2', '&', 'z', 'R', 'X'};
  const DATA_BLOB otherEntropy = {sizeof(other), other};
  CString out(u"previous");
  const std::string expected = "EXCEPTION - Error decrypting data (CryptUnprotectData() failed), The data is invalid.";
  // find returning 0 means the message starts with the expected text; any further detail after it
  // is allowed.
  EXPECT_EQ(0u, DecryptFailure(stored, out, &otherEntropy).find(expected));
  // A failed decryption empties the output: "previous" must not survive.
  EXPECT_TRUE((out.GetLength() == 0));
  out = u"previous";
  EXPECT_EQ(0u, DecryptFailure(CString(u"just some text"), out).find(expected));
  EXPECT_TRUE((out.GetLength() == 0));

  // A caller's entropy works both ways.
  const CString withOther = vemto::crypto::encryptStringPersistent(CString(u"x"), &otherEntropy);
  EXPECT_EQ(CString(u"x"), vemto::crypto::decryptPersistentString(withOther, out, &otherEntropy));
  // Without entropy the default is used, which differs from otherEntropy, so the text protected
  // with otherEntropy fails to open.
  EXPECT_NE("", DecryptFailure(withOther, out));
}

TEST_F(DataEncryptionTest, DefaultEntropyIsASettingWithTheBuiltInValue) {
  // The built-in default is exactly these 12 bytes: a text protected with them opens by default.
  BYTE builtIn[] = {'K', 'p', '7', '#', 'w', 'Q', 'm', '2', '&', 'z', 'R', 't'};
  const DATA_BLOB builtInBlob = {sizeof(builtIn), builtIn};
  // Protected explicitly with the built-in bytes, so it stands for a text stored before any
  // setting existed.
  const CString old = vemto::crypto::encryptStringPersistent(CString(u"stored"), &builtInBlob);
  CString out;
  EXPECT_EQ(CString(u"stored"), vemto::crypto::decryptPersistentString(old, out));

  // An administrator's setting replaces it for new and old texts alike.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                           u"SYSTEM\\CurrentControlSet\\services\\VemtoSentrelService\\Parameters", 0,
                                           nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
  const std::u16string setting = u"another entropy";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, CREDENTIALS_ENTROPY_VALUE, 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(setting.c_str()),
                                          static_cast<DWORD>((setting.size() + 1) * 2)));
  RegCloseKey(key);
  // Once the value is written, the default entropy comes from the setting instead of the built-in
  // bytes.
  EXPECT_EQ("another entropy", vemto::crypto::defaultEntropyBytes());
  // The text protected with the built-in bytes no longer opens by default once the setting
  // replaces them.
  EXPECT_NE("", DecryptFailure(old, out));
  const CString fresh = vemto::crypto::encryptStringPersistent(CString(u"new"));
  EXPECT_EQ(CString(u"new"), vemto::crypto::decryptPersistentString(fresh, out));
  // New text is protected with the setting, so the built-in bytes can no longer open it.
  EXPECT_NE("", DecryptFailure(fresh, out, &builtInBlob));
}

TEST_F(DataEncryptionTest, AnotherAccountCannotReadTheServicesCredentials) {
  // Changing the child's user and group ids needs an effective uid of 0, so the test is skipped
  // otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another uid";
  const CString stored = vemto::crypto::encryptStringPersistent(CString(u"service password"));
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is set before the user, since a process that has already given up root can no
    // longer change its group; exit code 100 marks a failed setup, apart from codes 1 to 3 of the
    // checks.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    CString out;
    std::string failure = DecryptFailure(stored, out);
    if (failure.empty()) _exit(1);  // opened: the protection is broken
    if (failure.find("The data is invalid.") == std::string::npos) _exit(2);
    if (!(out.GetLength() == 0)) _exit(3);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED only holds for a normal exit, so a crash in the child fails here, before its code is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  CString out;
  // The parent's account still opens the same text, so the child's failure comes from the account
  // change and not from damaged data.
  EXPECT_EQ(CString(u"service password"), vemto::crypto::decryptPersistentString(stored, out));
}
