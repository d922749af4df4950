/*
 * Tests CryptProtectData and CryptUnprotectData end to end. Each test first makes a TestRoot, and
 * AccountDir builds the account's key folder with RootPath. The helpers wrap strings as
 * DATA_BLOBs, free the API's output buffers and report the last error. The tests cover round
 * trips, the modes of the key folder and key file, refusal of tampered blobs and wrong entropy,
 * argument checks and a symlinked key folder. They also check that another account cannot open a
 * blob, both from a forked child that drops to uid 65534 and from a thread that impersonates that
 * account.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

const uid_t kNobody = 65534;

// Points a DATA_BLOB at the string's own bytes without copying, so the blob is only usable while s
// lives and stays unchanged; the const_cast is there only because DATA_BLOB holds a non-const
// pointer.
DATA_BLOB Blob(const std::string& s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

// Copies an output blob into a string, zero bytes included, then frees the buffer with LocalFree
// and clears pbData so the same blob cannot be freed twice.
std::string Take(DATA_BLOB* b) {
  std::string s(reinterpret_cast<char*>(b->pbData), b->cbData);
  LocalFree(b->pbData);
  b->pbData = nullptr;
  return s;
}

// Protects clear under entropy (none when empty) for the calling thread's account.
std::string Protect(const std::string& clear, const std::string& entropy, LPCWSTR descr = nullptr) {
  // An empty entropy string is passed as no entropy at all, so "" and absent entropy are the same
  // to the API; a failed call yields an empty string.
  DATA_BLOB in = Blob(clear), ent = Blob(entropy), out{0, nullptr};
  if (!CryptProtectData(&in, descr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out))
    return std::string();
  return Take(&out);
}

// The clear text, or an empty text with *err set to the last error.
std::string Unprotect(const std::string& blob, const std::string& entropy, DWORD* err,
                      std::u16string* descr = nullptr) {
  DATA_BLOB in = Blob(blob), ent = Blob(entropy), out{0, nullptr};
  LPWSTR d = nullptr;
  // Clearing the last error first means *err cannot show a code left over from an earlier call.
  SetLastError(0);
  if (!CryptUnprotectData(&in, descr ? &d : nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    *err = GetLastError();
    return std::string();
  }
  *err = 0;
  // The description is requested only when the caller wants it; it is copied into *descr and its
  // buffer is then released with LocalFree.
  if (descr) {
    *descr = d;
    LocalFree(d);
  }
  return Take(&out);
}

std::string AccountDir(uid_t uid) {
  return vemto_platform::RootPath("var/lib/vemto/protect/" + vemto_platform::SidFromUid(uid));
}

// Runs fn in a child process as uid/gid 65534; the child's exit status is fn's result.
int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped before the user, because once the uid is 65534 the process may no
    // longer change its gid. Exit code 100 marks a failed drop, and _exit keeps the child from
    // running the parent's exit handlers.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 101; otherwise fn's result comes back cut to the 8-bit exit
  // status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace

TEST(CryptProtectData, RoundTripKeepsDataAndDescription) {
  vemto_platform::TestRoot root;
  // The explicit length of 25 keeps the embedded zero byte and everything after it, so the round
  // trip shows the data is not handled as a C string.
  const std::string clear("secret \0 with a zero byte", 25);
  const std::string blob = Protect(clear, "entropy!", u"credentials");
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(std::string::npos, blob.find("secret"));
  // err starts non-zero so the check below proves that Unprotect set it to 0.
  DWORD err = 1;
  std::u16string descr;
  EXPECT_EQ(clear, Unprotect(blob, "entropy!", &err, &descr));
  EXPECT_EQ(0u, err);
  EXPECT_EQ(u"credentials", descr);

  // Two protections of the same text differ (fresh nonce), both open.
  const std::string again = Protect(clear, "entropy!");
  EXPECT_NE(blob, again);
  EXPECT_EQ(clear, Unprotect(again, "entropy!", &err));

  // Empty data round-trips too.
  EXPECT_EQ("", Unprotect(Protect("", ""), "", &err));
  EXPECT_EQ(0u, err);
}

TEST(CryptProtectData, KeyIsPrivateToTheAccount) {
  vemto_platform::TestRoot root;
  ASSERT_FALSE(Protect("x", "").empty());
  const uid_t uid = geteuid();
  struct stat st;
  // lstat does not follow links, so a symlinked account folder would fail S_ISDIR. The folder must
  // belong to the effective uid with mode 0700, and the key file must be 0600 and 32 bytes long.
  ASSERT_EQ(0, lstat(AccountDir(uid).c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, lstat((AccountDir(uid) + "/masterkey").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
}

TEST(CryptProtectData, RefusesWhatDoesNotOpen) {
  vemto_platform::TestRoot root;
  const std::string clear = "password";
  const std::string blob = Protect(clear, "right", u"d");
  ASSERT_FALSE(blob.empty());

  struct Case {
    const char* what;
    std::string blob;
    std::string entropy;
  };
  // Every case, from wrong entropy to malformed bytes, must give the same ERROR_INVALID_DATA;
  // "entropy with one more byte" shows that entropy is compared whole, not by prefix.
  std::vector<Case> cases = {
      {"other entropy", blob, "wrong"},
      {"no entropy", blob, ""},
      {"entropy with one more byte", blob, "right!"},
      {"empty blob", "", "right"},
      {"truncated", blob.substr(0, blob.size() - 1), "right"},
      {"header only", blob.substr(0, 20), "right"},
      {"not a blob", "just some text that is long enough to pass the size test", "right"},
  };
  for (size_t i = 0; i < blob.size(); i += 7) {  // a flipped bit anywhere: magic, nonce, description, data, tag
    std::string t = blob;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    cases.push_back({"flipped byte", t, "right"});
  }
  for (const auto& c : cases) {
    DWORD err = 0;
    EXPECT_EQ("", Unprotect(c.blob, c.entropy, &err)) << c.what;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), err) << c.what;
  }
}

TEST(CryptProtectData, ArgumentsAndFlags) {
  vemto_platform::TestRoot root;
  DATA_BLOB out{0, nullptr};
  // A null input blob and a null output blob each fail with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  DATA_BLOB in = Blob("a");
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // Machine-wide protection is not offered; it must fail rather than protect per account.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

TEST(CryptProtectData, LinkedKeyFolderIsRefused) {
  vemto_platform::TestRoot root;
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  // The protect folder exists and the account's folder is a link to a folder the test owns.
  // Protection must refuse with ERROR_ACCESS_DENIED and write no masterkey through the link.
  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("var/lib/vemto/protect"), 0755));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), AccountDir(geteuid()).c_str()));
  DATA_BLOB in = Blob("a"), out{0, nullptr};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  struct stat st;
  EXPECT_NE(0, stat((elsewhere + "/masterkey").c_str(), &st));
}

TEST(CryptProtectData, AnotherAccountCannotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another uid";
  vemto_platform::TestRoot root(0755);
  const std::string blob = Protect("root's secret", "e");
  ASSERT_FALSE(blob.empty());

  // A child process running as another uid: refused with the platform's error, while its own
  // blobs work, so the refusal is about the account and not a broken setup.
  int rc = RunAsNobody([&] {
    // Each failing step returns its own code from 1 to 4, so a non-zero rc names the step that
    // broke.
    DWORD err = 0;
    if (!Unprotect(blob, "e", &err).empty()) return 1;
    if (err != ERROR_INVALID_DATA) return 2;
    const std::string own = Protect("nobody's", "e");
    if (own.empty() || Unprotect(own, "e", &err) != "nobody's") return 3;
    // The root account's key file must not open for the child.
    std::ifstream key(AccountDir(0) + "/masterkey");
    if (key.is_open()) return 4;
    return 0;
  });
  EXPECT_EQ(0, rc);

  // A thread of this process impersonating that account is refused as well, and its blob does
  // not open for the process's own account.
  std::string nobodyBlob;
  std::thread t([&] {
    // An ASSERT inside the lambda only returns from the lambda, so a failed impersonation leaves
    // nobodyBlob empty and the ASSERT after join stops the test.
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(kNobody, kNobody));
    DWORD err = 0;
    EXPECT_EQ("", Unprotect(blob, "e", &err));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), err);
    nobodyBlob = Protect("impersonated", "e");
    EXPECT_EQ("impersonated", Unprotect(nobodyBlob, "e", &err));
    vemto_platform::EndThreadImpersonation();
  });
  t.join();
  ASSERT_FALSE(nobodyBlob.empty());
  DWORD err = 0;
  // Back in the process's own account, the impersonated account's blob must be refused like any
  // foreign blob.
  EXPECT_EQ("", Unprotect(nobodyBlob, "e", &err));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), err);
}
