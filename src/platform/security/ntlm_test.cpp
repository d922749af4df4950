/*
 * Checks the NTLM layer in stages: MD4 against known digests, the NTLMv2 response against a
 * published example, the CHALLENGE decoder against damaged copies of that example, then the whole
 * package driven through the function table. The package tests run the first leg, feed the example
 * CHALLENGE to the second and verify the AUTHENTICATE message by recomputing its proof. The last
 * tests cover refused credentials, undersized or allocated output buffers, a bad token and a
 * library marked absent.
 */
#include "platform/security/ntlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/module.h"
#include "platform/sspi.h"

namespace {

using vemto_platform::ntlm::Bytes;

// Spaces are skipped and each other pair of characters is read as one hex byte. The input must
// have an even number of digits between spaces.
Bytes Hex(const char* hex) {
  Bytes out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

Bytes Of(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The cases cover an empty input (rest 0), short inputs with one padding block, and an 80-byte
// input that hashes one whole block before its tail.
TEST(NtlmMd4, KnownDigests) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    vemto_platform::ntlm::Md4(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text), out);
    EXPECT_EQ(Of(out, 16), Hex(c.digest)) << c.text;
  }
  // The NT hash of "Password" (UTF-16LE), as the protocol description publishes it.
  const char16_t pw[] = u"Password";
  Bytes le;
  for (char16_t ch : std::u16string(pw)) {
    le.push_back(static_cast<uint8_t>(ch));
    le.push_back(static_cast<uint8_t>(ch >> 8));
  }
  uint8_t out[16];
  vemto_platform::ntlm::Md4(le.data(), le.size(), out);
  EXPECT_EQ(Of(out, 16), Hex("a4f49c406510bdcab6824ee7c30fd852"));
}

// The protocol description's NTLMv2 example: user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa..aa, time 0, its CHALLENGE message.
const char kChallenge[] =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044000000"
    "06007017000000 0f 53006500720076006500720002000c0044006f006d00610069006e0001000c0053006500720076"
    "006500720000000000";
const char kAvPairs[] =
    "02000c0044006f006d00610069006e0001000c005300650072007600650072000000 0000";

// The decoder, NtOwfV2 and ComputeV2 are each checked against the example. Time 0 and zeroLm false
// give the computed LMv2 form.
TEST(NtlmV2, PublishedValues) {
  vemto_platform::ntlm::Challenge ch;
  const Bytes msg = Hex(kChallenge);
  ASSERT_TRUE(vemto_platform::ntlm::DecodeChallenge(msg.data(), msg.size(), &ch));
  EXPECT_EQ(ch.flags, 0xe28a8233u);
  EXPECT_EQ(Of(ch.serverChallenge, 8), Hex("0123456789abcdef"));
  EXPECT_EQ(ch.targetName, Hex("530065007200760065007200"));
  EXPECT_EQ(ch.targetInfo, Hex(kAvPairs));
  // The example's AV pairs carry no timestamp, so hasTimestamp stays false.
  EXPECT_FALSE(ch.hasTimestamp);

  uint8_t key[16];
  vemto_platform::ntlm::NtOwfV2(u"Password", u"User", u"Domain", key);
  EXPECT_EQ(Of(key, 16), Hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  const Bytes client = Hex("aaaaaaaaaaaaaaaa");
  auto r = vemto_platform::ntlm::ComputeV2(key, ch.serverChallenge, client.data(), 0, ch.targetInfo, false);
  EXPECT_EQ(Bytes(r.nt.begin(), r.nt.begin() + 16), Hex("68cd0ab851e51c96aabc927bebef6a1c"));
  // Expected blob: 1, 1, six zeros, the zero time, the client challenge and four zeros make 28
  // bytes, then the AV pairs and four zeros, matching ComputeV2's layout.
  Bytes blob = Hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000");
  const Bytes av = Hex(kAvPairs);
  blob.insert(blob.end(), av.begin(), av.end());
  blob.insert(blob.end(), 4, 0);
  EXPECT_EQ(Bytes(r.nt.begin() + 16, r.nt.end()), blob);
  EXPECT_EQ(r.lm, Hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(Of(r.sessionBaseKey, 16), Hex("8de40ccadbc14a82f15cb0ad0de95ca3"));

  // With a server timestamp the LM response is all zeros.
  auto z = vemto_platform::ntlm::ComputeV2(key, ch.serverChallenge, client.data(), 0, ch.targetInfo, true);
  EXPECT_EQ(z.lm, Bytes(24, 0));
}

// Each case damages one copy of the good message so that a single decoder check fails. Byte 16 is
// the target-name offset's low byte and 40 and 44 are the target-info length and offset; the last
// three cases reach into the AV pairs, so they fail in the AV loop.
TEST(NtlmChallenge, MalformedMessagesAreRefused) {
  const Bytes good = Hex(kChallenge);
  struct Case {
    const char* what;
    // For the short case, 31 is one byte below the 32-byte header minimum.
    size_t at;      // byte to change (or the size to cut to, for cut)
    int value;      // -1: cut the message to `at` bytes
  } cases[] = {
      {"short", 31, -1},
      {"signature", 0, 'X'},
      {"type", 8, 3},
      {"target name past the end", 16, 0xF0},
      {"target info past the end", 40, 0x26},
      {"target info offset past the end", 44, 0x60},
      {"AV pair longer than its field", 0x44 + 2, 0x30},
      {"no MsvAvEOL", 0x44 + 32, 1},
      {"cut inside the AV pairs", 0x50, -1},
  };
  for (const Case& c : cases) {
    Bytes m = good;
    if (c.value < 0)
      m.resize(c.at);
    else
      m[c.at] = static_cast<uint8_t>(c.value);
    vemto_platform::ntlm::Challenge ch;
    EXPECT_FALSE(vemto_platform::ntlm::DecodeChallenge(m.data(), m.size(), &ch)) << c.what;
  }
}

// The package through the function table, as a proxy plug-in drives it; the AUTHENTICATE message
// is then checked as a server would: its NTProofStr recomputed from the password.
TEST(NtlmPackage, TwoLegsThroughTheFunctionTable) {
  // The three names differ only in spelling and case, and each must export a working
  // InitSecurityInterfaceW.
  for (const char16_t* library : {u"security.dll", u"secur32.dll", u"Secur32.dll"}) {
    HMODULE module = LoadLibraryW(library);
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(reinterpret_cast<void*>(GetProcAddress(module, "InitSecurityInterfaceW")));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(init(), nullptr);
  }
  PSecurityFunctionTableW t = InitSecurityInterfaceW();

  ULONG count = 0;
  PSecPkgInfoW list = nullptr;
  ASSERT_EQ(t->EnumerateSecurityPackagesW(&count, &list), SEC_E_OK);
  bool found = false;
  for (ULONG i = 0; i < count; ++i) found = found || std::u16string(list[i].Name) == u"NTLM";
  EXPECT_TRUE(found);
  t->FreeContextBuffer(list);

  PSecPkgInfoW info = nullptr;
  ASSERT_EQ(t->QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(u"NTLM"), &info), SEC_E_OK);
  // The output buffer below is sized to this maximum token.
  EXPECT_EQ(info->cbMaxToken, 2888u);
  t->FreeContextBuffer(info);
  EXPECT_EQ(t->QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(u"Kerberos"), &info), SEC_E_SECPKG_NOT_FOUND);

  std::u16string user = u"User", domain = u"Domain", password = u"Password";
  SEC_WINNT_AUTH_IDENTITY_W id{};
  id.User = reinterpret_cast<USHORT*>(&user[0]);
  id.UserLength = static_cast<ULONG>(user.size());
  id.Domain = reinterpret_cast<USHORT*>(&domain[0]);
  id.DomainLength = static_cast<ULONG>(domain.size());
  id.Password = reinterpret_cast<USHORT*>(&password[0]);
  id.PasswordLength = static_cast<ULONG>(password.size());
  id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  CredHandle cred{};
  TimeStamp expiry{};
  // The test identity is the one from the published example, so the proof can be recomputed from
  // the same password.
  ASSERT_EQ(t->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                         &id, nullptr, nullptr, &cred, &expiry),
            SEC_E_OK);

  uint8_t out[2888];
  SecBuffer ob{sizeof(out), SECBUFFER_TOKEN, out};
  SecBufferDesc od{SECBUFFER_VERSION, 1, &ob};
  CtxtHandle ctx{};
  ULONG attrs = 0;
  ASSERT_EQ(t->InitializeSecurityContextW(&cred, nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &od,
                                          &attrs, &expiry),
            SEC_I_CONTINUE_NEEDED);
  // The first leg's NEGOTIATE is always 32 bytes with type 1.
  ASSERT_EQ(ob.cbBuffer, 32u);
  EXPECT_EQ(Bytes(out, out + 12), Hex("4e544c4d5353500001000000"));

  Bytes challenge = Hex(kChallenge);
  SecBuffer ib{static_cast<ULONG>(challenge.size()), SECBUFFER_TOKEN, challenge.data()};
  SecBufferDesc id2{SECBUFFER_VERSION, 1, &ib};
  // cbBuffer is reset because the first leg shrank it to the token size.
  ob.cbBuffer = sizeof(out);
  // The same CtxtHandle is passed as input and output, so the package copies nothing back.
  ASSERT_EQ(t->InitializeSecurityContextW(&cred, &ctx, nullptr, 0, 0, SECURITY_NATIVE_DREP, &id2, 0, &ctx, &od,
                                          &attrs, &expiry),
            SEC_E_OK);
  EXPECT_EQ(t->CompleteAuthToken(&ctx, &od), SEC_E_OK);

  // Fields: LM, NT, domain, user, workstation, session key; each inside the message.
  const Bytes msg(out, out + ob.cbBuffer);
  ASSERT_GE(msg.size(), 64u);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 12), Hex("4e544c4d5353500003000000"));
  // Only the low 16 bits of each offset are read; the message fits well under 64 KiB.
  auto field = [&](int i) {
    const size_t len = msg[12 + 8 * i] | msg[13 + 8 * i] << 8;
    const size_t off = msg[16 + 8 * i] | msg[17 + 8 * i] << 8;
    EXPECT_LE(off + len, msg.size());
    return Bytes(msg.begin() + off, msg.begin() + off + len);
  };
  // The example's server negotiated Unicode, so domain and user come back as UTF-16LE.
  EXPECT_EQ(field(2), Hex("44006f006d00610069006e00"));
  EXPECT_EQ(field(3), Hex("5500730065007200"));
  EXPECT_EQ(field(0).size(), 24u);
  const Bytes nt = field(1);
  ASSERT_GT(nt.size(), 16u + 28u);
  uint8_t key[16];
  vemto_platform::ntlm::NtOwfV2(u"Password", u"User", u"Domain", key);
  // A server's check: HMAC-MD5 keyed by NTOWFv2 over the server challenge followed by the blob,
  // which must equal the first 16 bytes of the NT response.
  Bytes input = Hex("0123456789abcdef");
  input.insert(input.end(), nt.begin() + 16, nt.end());
  uint8_t proof[16];
  vemto_platform::ntlm::HmacMd5(key, 16, input.data(), input.size(), proof);
  EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), Of(proof, 16));
  const uint32_t flags = msg[60] | msg[61] << 8 | msg[62] << 16 | static_cast<uint32_t>(msg[63]) << 24;
  EXPECT_TRUE(flags & vemto_platform::ntlm::kNegotiateUnicode);

  // A third leg is out of sequence; handles are gone once freed.
  EXPECT_EQ(t->InitializeSecurityContextW(&cred, &ctx, nullptr, 0, 0, SECURITY_NATIVE_DREP, &id2, 0, &ctx, &od,
                                          &attrs, &expiry),
            SEC_E_OUT_OF_SEQUENCE);
  // The second delete and free prove the handles were removed from their tables.
  EXPECT_EQ(t->DeleteSecurityContext(&ctx), SEC_E_OK);
  EXPECT_EQ(t->DeleteSecurityContext(&ctx), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(t->FreeCredentialsHandle(&cred), SEC_E_OK);
  EXPECT_EQ(t->FreeCredentialsHandle(&cred), SEC_E_INVALID_HANDLE);
}

TEST(NtlmPackage, RefusedCredentialsAndBadTokens) {
  PSecurityFunctionTableW t = InitSecurityInterfaceW();
  CredHandle cred{};
  EXPECT_EQ(t->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                         nullptr, nullptr, nullptr, &cred, nullptr),
            SEC_E_NO_CREDENTIALS);
  SEC_WINNT_AUTH_IDENTITY_W ansi{};
  ansi.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
  EXPECT_EQ(t->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                         &ansi, nullptr, nullptr, &cred, nullptr),
            SEC_E_UNKNOWN_CREDENTIALS);
  // Unicode flags with no user, domain or password are still accepted.
  SEC_WINNT_AUTH_IDENTITY_W empty{};
  empty.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  ASSERT_EQ(t->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                         &empty, nullptr, nullptr, &cred, nullptr),
            SEC_E_OK);
  // A token the caller's buffer cannot hold; then a garbage challenge.
  uint8_t small[8];
  SecBuffer ob{sizeof(small), SECBUFFER_TOKEN, small};
  SecBufferDesc od{SECBUFFER_VERSION, 1, &ob};
  CtxtHandle ctx{};
  ULONG attrs = 0;
  // An 8-byte buffer cannot hold the 32-byte NEGOTIATE, and no context is created, so the next
  // call can reuse `ctx`.
  EXPECT_EQ(t->InitializeSecurityContextW(&cred, nullptr, nullptr, 0, 0, 0, nullptr, 0, &ctx, &od, &attrs, nullptr),
            SEC_E_BUFFER_TOO_SMALL);
  ob = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
  // With ISC_REQ_ALLOCATE_MEMORY and a null buffer, the package allocates the token, which is then
  // released with FreeContextBuffer.
  ASSERT_EQ(t->InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0, nullptr, 0, &ctx,
                                          &od, &attrs, nullptr),
            SEC_I_CONTINUE_NEEDED);
  EXPECT_TRUE(attrs & ISC_RET_ALLOCATED_MEMORY);
  t->FreeContextBuffer(ob.pvBuffer);
  // Only "NTLM" is set and the rest is zeros, so the signature check fails at byte 4.
  uint8_t junk[40] = {'N', 'T', 'L', 'M'};
  SecBuffer ib{sizeof(junk), SECBUFFER_TOKEN, junk};
  SecBufferDesc idesc{SECBUFFER_VERSION, 1, &ib};
  EXPECT_EQ(t->InitializeSecurityContextW(&cred, &ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0, &idesc, 0, &ctx, &od,
                                          &attrs, nullptr),
            SEC_E_INVALID_TOKEN);
  // The context created by the first leg survives the refused token and still has to be deleted.
  EXPECT_EQ(t->DeleteSecurityContext(&ctx), SEC_E_OK);
  EXPECT_EQ(t->FreeCredentialsHandle(&cred), SEC_E_OK);
}

TEST(SecurityBinding, AbsentLibraryIsNotFound) {
  // Marks secur32.dll absent. The check with "Secur32.dll" shows the name is matched regardless of
  // case, while security.dll still loads.
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, true);
  EXPECT_EQ(LoadLibraryW(u"Secur32.dll"), nullptr);
  EXPECT_NE(LoadLibraryW(u"security.dll"), nullptr);
  // The absence is lifted at the end so later tests can load the library again.
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, false);
  EXPECT_NE(LoadLibraryW(u"Secur32.dll"), nullptr);
}

}  // namespace
