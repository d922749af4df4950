#include "base/crypted_string.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

TEST(UCryptedString, RoundTripAndSizes) {
  struct Case {
    const char16_t* text;
    int base64Length;
  } cases[] = {
      {u"1234567", 24},   // 16 bytes with the terminator
      {u"12345678", 44},  // 18 bytes: two blocks
      {u"p\u00e4ss\U0001F600word", 44},
      {u"x", 24},
  };
  for (const auto& c : cases) {
    CString text(c.text);
    ASSERT_TRUE(UCryptedString::EncryptString(text));
    EXPECT_EQ(c.base64Length, text.GetLength());
    if (c.base64Length == 24) {
      EXPECT_EQ(u'=', static_cast<LPCWSTR>(text)[22]);
      EXPECT_EQ(u'=', static_cast<LPCWSTR>(text)[23]);
    }
    if (std::u16string(c.text).size() >= 7) {  // a shorter text may turn up in any Base64 by chance
      EXPECT_EQ(std::u16string::npos, std::u16string(text).find(c.text));
    }
    ASSERT_TRUE(UCryptedString::DecryptString(text));
    EXPECT_EQ(std::u16string(c.text), std::u16string(text));
  }
  CString empty;
  EXPECT_TRUE(UCryptedString::EncryptString(empty));
  EXPECT_EQ(0, empty.GetLength());
  EXPECT_TRUE(UCryptedString::DecryptString(empty));
  EXPECT_EQ(0, empty.GetLength());
}

TEST(UCryptedString, ProtectedFormIsNotBase64OfThePlainText) {
  CString text(u"secret!");
  CString naive;
  std::u16string plain(u"secret!");
  plain.push_back(0);
  plain.resize(8, 0);
  EncodeBase64(reinterpret_cast<const BYTE*>(plain.data()), 16, naive);
  ASSERT_TRUE(UCryptedString::EncryptString(text));
  EXPECT_NE(std::u16string(naive), std::u16string(text));
}

TEST(UCryptedString, CopyIntoDestinationAndSecureString) {
  CString dest(u"previous");
  ASSERT_TRUE(UCryptedString::EncryptString(dest, u"hunter2"));
  CString keep(dest);
  {
    USecureString plain(dest);
    EXPECT_EQ(u"hunter2", std::u16string(plain));
    EXPECT_NE(static_cast<LPCWSTR>(plain), static_cast<LPCWSTR>(dest));  // a buffer of its own
  }
  EXPECT_EQ(std::u16string(keep), std::u16string(dest));  // the source stays protected
}

TEST(UCryptedString, GarbageDoesNotDecrypt) {
  // Not a protected text of this process: no plain text comes out of it.
  CString text(u"bm90IHByb3RlY3RlZCBhdCBhbGw=");
  UCryptedString::DecryptString(text);
  EXPECT_NE(u"not protected at all", std::u16string(text));
  CString nothing(u"====");  // decodes to no bytes
  EXPECT_FALSE(UCryptedString::DecryptString(nothing));
  EXPECT_EQ(0, nothing.GetLength());
}

namespace {

BOOL WINAPI FailingProtect(LPVOID, DWORD, DWORD) {
  SetLastError(ERROR_GEN_FAILURE);
  return FALSE;
}

// Puts the platform's operations back whatever the test did.
struct RebindOnExit {
  ~RebindOnExit() { ucrypted_string_detail::BindProtection(&CryptProtectMemory, &CryptUnprotectMemory); }
};

}  // namespace

TEST(UCryptedString, MissingOrFailedProtectionNeverLeavesTheSecret) {
  struct Case {
    const char* label;
    ucrypted_string_detail::MemoryProtectFn protect;
  } cases[] = {{"missing", nullptr}, {"failing", &FailingProtect}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RebindOnExit rebind;
    ucrypted_string_detail::BindProtection(c.protect, c.protect);
    CString text(u"topsecret");
    EXPECT_FALSE(UCryptedString::EncryptString(text));
    EXPECT_EQ(0, text.GetLength());  // wiped, and no Base64 of the plain bytes
    // Plain Base64 of "topsecret" is not taken for a protected text either.
    CString plain(u"dABvAHAAcwBlAGMAcgBlAHQAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_FALSE(UCryptedString::DecryptString(plain));
    EXPECT_EQ(0, plain.GetLength());
  }
}
