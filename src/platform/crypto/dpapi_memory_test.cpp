/*
 * Tests CryptProtectMemory and CryptUnprotectMemory: in-place round trips, output that is
 * repeatable within one process, refusal of bad sizes, pointers and flags, and lookup of the
 * function by name. For the cross-process check, the test binary runs itself with a filter that
 * selects only ChildUnprotects. It passes the protected bytes as hex in an environment variable
 * and reads the child's hex answer from stdout.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace {

// Writes two lowercase hex digits per byte, high nibble first, so 32 bytes give the 64 characters
// the parent reads back.
std::string ToHex(const std::vector<BYTE>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (BYTE c : b) s += {kDigits[c >> 4], kDigits[c & 15]};
  return s;
}

// Reads digit pairs; an odd trailing digit is dropped, and std::stoi throws on text that is not
// hex.
std::vector<BYTE> FromHex(const std::string& s) {
  std::vector<BYTE> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<BYTE>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

const char kChildInput[] = "VEMTO_TEST_PROTECTED_HEX";

}  // namespace

TEST(CryptProtectMemory, RoundTripsInPlaceAndHidesText) {
  std::vector<BYTE> plain(48);
  // Forty-eight bytes, 'A' at every third position and the index elsewhere.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i % 3 == 0 ? 'A' : i);
  std::vector<BYTE> data = plain;
  ASSERT_TRUE(CryptProtectMemory(data.data(), static_cast<DWORD>(data.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_NE(plain, data);
  // Same text, same process: same protected bytes (callers compare nothing, but decryption needs no state).
  std::vector<BYTE> again = plain;
  // Flags 0 is accepted as the same-process scope, and its output matches the first call byte for
  // byte.
  ASSERT_TRUE(CryptProtectMemory(again.data(), static_cast<DWORD>(again.size()), 0));
  EXPECT_EQ(data, again);
  ASSERT_TRUE(CryptUnprotectMemory(data.data(), static_cast<DWORD>(data.size()), 0));
  EXPECT_EQ(plain, data);
}

TEST(CryptProtectMemory, RefusesBadArguments) {
  BYTE buf[32] = {};
  // Sizes 15 and 17 are not multiples of the block size, and a null pointer with a non-zero size
  // and the unknown flag 0x80 are invalid. A well-formed cross-process request passes those checks
  // and gets ERROR_NOT_SUPPORTED instead.
  struct Case {
    LPVOID data;
    DWORD size;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {buf, 15, 0, ERROR_INVALID_PARAMETER},
      {buf, 17, 0, ERROR_INVALID_PARAMETER},
      {nullptr, 16, 0, ERROR_INVALID_PARAMETER},
      {buf, 16, 0x80, ERROR_INVALID_PARAMETER},
      {buf, 16, CRYPTPROTECTMEMORY_CROSS_PROCESS, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CryptProtectMemory(c.data, c.size, c.flags)) << c.size << " " << c.flags;
    EXPECT_EQ(c.error, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CryptUnprotectMemory(c.data, c.size, c.flags));
    EXPECT_EQ(c.error, GetLastError());
  }
  for (BYTE b : buf) EXPECT_EQ(0, b);  // refused calls leave the data alone
  // A zero size succeeds without touching the data.
  EXPECT_TRUE(CryptProtectMemory(buf, 0, 0));
}

// Runs only as the child of CrossProcessCannotRead: unprotects the bytes it was given.
TEST(CryptProtectMemory, ChildUnprotects) {
  // The parent passes the protected bytes as hex in this variable; without it the test is skipped.
  const char* hex = getenv(kChildInput);
  if (!hex) GTEST_SKIP() << "started only by CrossProcessCannotRead";
  std::vector<BYTE> data = FromHex(hex);
  ASSERT_TRUE(CryptUnprotectMemory(data.data(), static_cast<DWORD>(data.size()), 0));
  printf("UNPROTECTED=%s\n", ToHex(data).c_str());
}

TEST(CryptProtectMemory, CrossProcessCannotRead) {
  std::vector<BYTE> plain(32, 'p');
  std::vector<BYTE> data = plain;
  ASSERT_TRUE(CryptProtectMemory(data.data(), 32, 0));

  std::array<char, 4096> self{};
  // readlink adds no terminator; the zero-filled array and the size minus one leave one in place.
  ASSERT_GT(readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
  // Runs this same binary with only ChildUnprotects selected, the hex in its environment and its
  // stderr discarded.
  std::string cmd = std::string(kChildInput) + "=" + ToHex(data) + " '" + self.data() +
                    "' --gtest_filter=CryptProtectMemory.ChildUnprotects 2>/dev/null";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, child);
  std::string seen;
  char line[512];
  while (fgets(line, sizeof line, child)) {
    std::string l(line);
    // "UNPROTECTED=" is 12 characters long, and the 64 hex digits after it are the child's 32
    // bytes.
    if (l.rfind("UNPROTECTED=", 0) == 0) seen = l.substr(12, 64);
  }
  // A zero status from pclose means the child's test run passed, so its unprotect call succeeded.
  ASSERT_EQ(0, pclose(child));
  ASSERT_EQ(64u, seen.size()) << "child did not answer";
  EXPECT_NE(ToHex(plain), seen);
  // The same bytes do come back here, so the child's answer differs only by its key.
  ASSERT_TRUE(CryptUnprotectMemory(data.data(), 32, 0));
  EXPECT_EQ(plain, data);
}

TEST(CryptProtectMemory, BoundByName) {
  // The function's own address must equal what a lookup by name in crypt32.dll returns.
  HMODULE crypt32 = LoadLibraryW(u"crypt32.dll");
  ASSERT_NE(nullptr, crypt32);
  EXPECT_EQ(reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CryptProtectMemory)),
            GetProcAddress(crypt32, "CryptProtectMemory"));
}
