// The credential pair in the registry of a throwaway root: written together or not at all, into
// the service's own hive, with the rights of the account the thread acts as.
#include "sentrel/credentials_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/reg_access.h"
#include "platform/accounts.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

const WCHAR kPath[] = u"S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService";

std::string Value(LPCWSTR name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, kPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  WCHAR data[64] = {};
  DWORD size = sizeof data - sizeof(WCHAR), type = 0;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return "<none>";
  return (type == REG_SZ ? "" : "type " + std::to_string(type) + ": ") + vemto_platform::Utf16ToUtf8(data);
}

// Writes as the registry does, except that the password's write fails.
LSTATUS FailingPasswordWrite(HKEY key, LPCWSTR name, const CString& text) {
  if (CString(name) == u"password") return ERROR_ACCESS_DENIED;
  return Sentrels::WriteRegistryText(key, name, text);
}

// Writes as the registry does, except that the user name's write fails.
LSTATUS FailingUserNameWrite(HKEY key, LPCWSTR name, const CString& text) {
  if (CString(name) == u"username") return ERROR_ACCESS_DENIED;
  return Sentrels::WriteRegistryText(key, name, text);
}

class CredentialsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "LocalSystem's hive is root's";
  }
  vemto_platform::TestRoot root_{0755};
};

TEST_F(CredentialsStoreTest, ThePairIsWrittenWholeOrTheUserNameIsPutBack) {
  EXPECT_EQ(ERROR_SUCCESS, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user1", u"pass1"));
  EXPECT_EQ("user1", Value(u"username"));
  EXPECT_EQ("pass1", Value(u"password"));

  // The password cannot be written: the old pair stays as it was.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user2", u"pass2", FailingPasswordWrite));
  EXPECT_EQ("user1", Value(u"username"));
  EXPECT_EQ("pass1", Value(u"password"));

  // With no user name before, none is left behind (the credentials count as absent).
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, kPath, 0, KEY_SET_VALUE, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, u"username"));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_ACCESS_DENIED, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user3", u"pass3", FailingPasswordWrite));
  EXPECT_EQ("<none>", Value(u"username"));

  // The user name cannot be written: the password written before it is put back.
  EXPECT_EQ(ERROR_SUCCESS, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user4", u"pass4"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user5", u"pass5", FailingUserNameWrite));
  EXPECT_EQ("user4", Value(u"username"));
  EXPECT_EQ("pass4", Value(u"password"));
}

// The service polls for credentials and reads the password as soon as it sees a user name (one
// that does not decrypt stops it): at every moment a reader may look, a stored user name has its
// password beside it.
TEST_F(CredentialsStoreTest, AUserNameIsNeverSeenBeforeItsPassword) {
  static std::vector<std::string> seen;
  seen.clear();
  auto observing = [](HKEY key, LPCWSTR name, const CString& text) -> LSTATUS {
    if (CString(name) == u"username") seen.push_back("password before the user name: " + Value(u"password"));
    return Sentrels::WriteRegistryText(key, name, text);
  };
  EXPECT_EQ(ERROR_SUCCESS, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user1", u"pass1", observing));
  EXPECT_EQ(ERROR_SUCCESS, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user2", u"pass2", observing));
  EXPECT_EQ((std::vector<std::string>{"password before the user name: pass1", "password before the user name: pass2"}),
            seen);
}

TEST_F(CredentialsStoreTest, OnlyAnAccountThatMayWriteTheServicesHiveStoresCredentials) {
  EXPECT_EQ(ERROR_SUCCESS, Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"user1", u"pass1"));
  LSTATUS status = ERROR_SUCCESS;
  std::thread caller([&] {
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    status = Sentrels::StoreCredentialPair(HKEY_USERS, kPath, u"mallory", u"stolen");
    vemto_platform::EndThreadImpersonation();
  });
  caller.join();
  EXPECT_EQ(ERROR_ACCESS_DENIED, status);
  EXPECT_EQ("user1", Value(u"username"));
  EXPECT_EQ("pass1", Value(u"password"));
}

TEST_F(CredentialsStoreTest, TheKeyIsInTheHiveOfTheServicesOwnAccountWhoeverTheThreadActsAs) {
  EXPECT_EQ(CString(kPath), Sentrels::GetServiceCredentialsKeyPath());
  CString seen;
  std::thread caller([&] {
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    seen = Sentrels::GetServiceCredentialsKeyPath();
    vemto_platform::EndThreadImpersonation();
  });
  caller.join();
  EXPECT_EQ(CString(kPath), seen);
}

}  // namespace
