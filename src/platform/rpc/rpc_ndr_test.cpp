// The NDR engine against bytes written out by hand from the transfer syntax's rules, both ways.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rpc/rpc_internal.h"

namespace ndr = vemto_platform::ndr;
namespace rpc = vemto_platform::rpc;
using vemto_platform::RpcException;

namespace {

// ---- expected bytes, written independently of the engine ----------------------------------------
class Bytes {
 public:
  // Pads with zero bytes until the size is a multiple of a, so each value starts on its natural
  // boundary. For example, at size 6, Align(4) pushes two zeros and the next value starts at 8.
  Bytes& Align(size_t a) {
    while (b_.size() % a) b_.push_back(0);
    return *this;
  }
  // Aligns to 2, then writes the low byte first, so 0x1234 becomes 34 12.
  Bytes& U16(uint16_t v) {
    Align(2);
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  // Aligns to 4, then writes the four bytes from low to high. After a single U16 at offset 0, a
  // U32 therefore lands at offset 4, with bytes 2 and 3 left as padding.
  Bytes& U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Single bytes need no alignment.
  Bytes& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // A conformant varying string: maximum count, offset 0, actual count, units with terminator.
  Bytes& WString(const std::u16string& s, uint32_t max = 0) {
    // The actual count includes the terminator, so u"alice" gives 6 and u"" gives 1.
    const uint32_t count = static_cast<uint32_t>(s.size() + 1);
    // The maximum count defaults to the actual count. Strings described with a fixed size pass 256
    // here instead.
    U32(max ? max : count).U32(0).U32(count);
    for (char16_t c : s) U16(c);
    return U16(0);
  }
  // Appends bytes with no alignment; the context-handle tests use it to copy a 16-byte UUID
  // verbatim.
  Bytes& Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
    return *this;
  }
  const std::vector<uint8_t>& get() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Groups the output in four-byte words separated by spaces, so a failed EXPECT_EQ on two dumps
// shows which word differs.
std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i && i % 4 == 0) s += ' ';
    s += d[v[i] >> 4];
    s += d[v[i] & 15];
  }
  return s;
}

// Uses midl_user_allocate so the engine's FreePointees or midl_user_free can release the copy. It
// copies (size + 1) * 2 bytes, which includes the terminator.
WCHAR* Dup(const std::u16string& s) {
  auto* p = static_cast<WCHAR*>(midl_user_allocate((s.size() + 1) * 2));
  memcpy(p, s.c_str(), (s.size() + 1) * 2);
  return p;
}

// ---- the sample records: a structure that ends with pointers sized by a member ---------------------
struct ConfigRecord {
  WCHAR* userName;
  WCHAR* password;
  int32_t logonAttemptsInterval;
  uint32_t serverCount;
  // The trailing conformant array. A record with serverCount 0 may be allocated only up to this
  // member, as the empty-list test does.
  WCHAR* servers[1];
};

struct ExtendedConfigRecord {
  WCHAR* userName;
  WCHAR* password;
  int32_t logonAttemptsInterval;
  uint32_t serverCount;
  int32_t ignoreSSLErrors;
  int32_t clientCertStoreLocation;
  WCHAR* clientCertStoreName;
  WCHAR* servers[1];
};

constexpr ndr::Type kWString = ndr::WideString();
constexpr ndr::Type kWStringPtr = ndr::UniquePtr(&kWString);
// Sized by member index 3 of kConfigMembers, which is serverCount.
constexpr ndr::Type kServers = ndr::Array(&kWStringPtr, ndr::SizedByMember(3));
constexpr ndr::Member kConfigMembers[] = {
    {&kWStringPtr, offsetof(ConfigRecord, userName)},
    {&kWStringPtr, offsetof(ConfigRecord, password)},
    {&ndr::kInt32, offsetof(ConfigRecord, logonAttemptsInterval)},
    {&ndr::kInt32, offsetof(ConfigRecord, serverCount)},
    {&kServers, offsetof(ConfigRecord, servers)},
};
// The servers offset is passed as the struct's fixed size, so the conformant array starts where
// the fixed part ends.
constexpr ndr::Type kConfig = ndr::Struct(offsetof(ConfigRecord, servers), kConfigMembers);
constexpr ndr::Type kConfigPtr = ndr::UniquePtr(&kConfig);

// Index 3 in kExtMembers is also serverCount, so this array is sized the same way as kServers.
constexpr ndr::Type kExtServers = ndr::Array(&kWStringPtr, ndr::SizedByMember(3));
constexpr ndr::Member kExtMembers[] = {
    {&kWStringPtr, offsetof(ExtendedConfigRecord, userName)},
    {&kWStringPtr, offsetof(ExtendedConfigRecord, password)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, logonAttemptsInterval)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, serverCount)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, ignoreSSLErrors)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, clientCertStoreLocation)},
    {&kWStringPtr, offsetof(ExtendedConfigRecord, clientCertStoreName)},
    {&kExtServers, offsetof(ExtendedConfigRecord, servers)},
};
constexpr ndr::Type kExt = ndr::Struct(offsetof(ExtendedConfigRecord, servers), kExtMembers);
constexpr ndr::Type kExtPtr = ndr::UniquePtr(&kExt);

constexpr ndr::Type kCtx = ndr::ContextHandle(nullptr);
// Its maximum count must be 256 on the wire; the sized-string test shows a larger text is refused
// with RPC_S_INVALID_BOUND.
constexpr ndr::Type kName256 = ndr::WideString(256);
constexpr ndr::Type kVersionPtr = ndr::UniquePtr(&kName256);

// What the routines below hand back; set by each test.
ConfigRecord* g_config = nullptr;
ExtendedConfigRecord* g_ext = nullptr;
// Filled only when SetCredentials runs. Tests clear g_seenUser first and check it is still empty
// to prove the routine did not run.
std::u16string g_seenUser, g_seenPassword;
int32_t g_seenFlag = 0;

LONG GetConfig(handle_t, ConfigRecord** out) {
  *out = g_config;
  // This return value travels as the reply's final word, 0x20000000, and ClientUnmarshal hands it
  // back.
  return 0x20000000;
}
LONG GetExtendedConfig(handle_t, ExtendedConfigRecord** out) {
  *out = g_ext;
  return 0x20000000;
}
// Copies both strings out, because the tests inspect them after ServerInvoke has returned.
LONG SetCredentials(handle_t, WCHAR* user, WCHAR* password) {
  g_seenUser = user;
  g_seenPassword = password;
  return 0x20000000;
}
LONG GetVersion(handle_t, WCHAR** version) {
  *version = Dup(u"7.1");
  return 0x20000000;
}
LONG Pause(handle_t, LONG noWait) {
  g_seenFlag = noWait;
  // Returns -1 so the test can check the status word is sign-preserved, arriving as FFFFFFFF.
  return -1;
}

// Every list whose procedure is expected to validate starts with the binding handle; a list with
// the binding second is refused.
constexpr ndr::Param kGetConfigParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kConfigPtr)};
constexpr ndr::Param kGetExtParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kExtPtr)};
constexpr ndr::Param kSetCredParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kName256), ndr::InRef(&kName256)};
constexpr ndr::Param kVersionParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kVersionPtr)};
constexpr ndr::Param kPauseParams[] = {ndr::In(&ndr::kBindingType), ndr::In(&ndr::kInt32)};

const ndr::Procedure kGetConfig = ndr::ServerProcedure<&GetConfig>("getConfig", kGetConfigParams);
const ndr::Procedure kGetExt = ndr::ServerProcedure<&GetExtendedConfig>("getExtendedConfig", kGetExtParams);
const ndr::Procedure kSetCred = ndr::ServerProcedure<&SetCredentials>("setCredentials", kSetCredParams);
const ndr::Procedure kVersion = ndr::ServerProcedure<&GetVersion>("getVersion", kVersionParams);
const ndr::Procedure kPause = ndr::ServerProcedure<&Pause>("pauseVPN", kPauseParams);

// Context handles kept in a table of the test.
class TestServerContexts : public rpc::ServerContexts {
 public:
  // wire holds a four-byte attributes word followed by a 16-byte UUID, and only the UUID part is
  // compared. A nil UUID yields a null value, which is an error unless nullAllowed. Any UUID other
  // than uuid_ is a mismatch, so this table holds one handle at a time.
  RPC_STATUS Find(const ndr::Type&, const uint8_t wire[20], bool nullAllowed, void** value) override {
    static const uint8_t nil[16] = {};
    if (memcmp(wire + 4, nil, 16) == 0) {
      *value = nullptr;
      return nullAllowed ? RPC_S_OK : RPC_X_SS_IN_NULL_CONTEXT;
    }
    if (memcmp(wire + 4, uuid_, 16) != 0) return RPC_X_SS_CONTEXT_MISMATCH;
    *value = value_;
    return RPC_S_OK;
  }
  // Stores the new value and rebuilds the 20-byte wire form as all zeros, then copies in the UUID
  // only for a non-null value. A handle closed to null therefore goes back as 20 zero bytes.
  void Update(const ndr::Type&, const uint8_t*, void* value, uint8_t wire[20]) override {
    value_ = value;
    memset(wire, 0, 20);
    if (value) memcpy(wire + 4, uuid_, 16);
  }
  // A fixed, non-nil UUID. The tests compare the reply bytes against it directly.
  uint8_t uuid_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  void* value_ = nullptr;
};

rpc::ServerResult Serve(const ndr::Procedure& p, const std::vector<uint8_t>& in, std::vector<uint8_t>* reply,
                        rpc::ServerContexts* contexts = nullptr) {
  // Passes the fixed binding 0x1234. contexts stays null for procedures that have no context
  // handles.
  return rpc::ServerInvoke(p, reinterpret_cast<handle_t>(0x1234), in.data(), in.size(), contexts, reply);
}

// In the expected bytes, unique pointers are numbered from 0x00020000 upward in steps of 4, in the
// order the pointers appear. Their strings follow the fixed part in that same order.
TEST(RpcNdr, ConfigRecordTravelsAsConformanceFixedPartPointersThenStrings) {
  auto* rec = static_cast<ConfigRecord*>(midl_user_allocate(sizeof(ConfigRecord)));
  rec->userName = Dup(u"alice");
  rec->password = Dup(u"AQID");
  rec->logonAttemptsInterval = 30000;
  rec->serverCount = 1;
  rec->servers[0] = Dup(u"gw.example.com");
  g_config = rec;

  std::vector<uint8_t> reply;
  // The request is empty because the procedure's only parameter besides the binding is [out].
  const rpc::ServerResult r = Serve(kGetConfig, {}, &reply);
  ASSERT_EQ(RPC_S_OK, r.status);
  Bytes want;
  want.U32(0x00020000)                              // the record's unique pointer
      .U32(1)                                       // conformance: serverCount
      .U32(0x00020004)                              // userName
      .U32(0x00020008)                              // password
      .U32(30000)                                   // logonAttemptsInterval
      .U32(1)                                       // serverCount
      .U32(0x0002000C)                              // servers[0]
      .WString(u"alice")
      .WString(u"AQID")
      .WString(u"gw.example.com")
      .U32(0x20000000);                             // the status
  EXPECT_EQ(Hex(want.get()), Hex(reply));

  // The same bytes decode on the client to the same record, each block the caller's to free.
  ConfigRecord* got = nullptr;
  // Slot 0 is the binding; slot 1 is the address where the decoded record pointer is stored.
  const uintptr_t args[] = {0x1234, reinterpret_cast<uintptr_t>(&got)};
  EXPECT_EQ(0x20000000, rpc::ClientUnmarshal(kGetConfig, args, reply.data(), reply.size(), nullptr));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(u"alice", std::u16string(got->userName));
  EXPECT_EQ(u"AQID", std::u16string(got->password));
  EXPECT_EQ(30000, got->logonAttemptsInterval);
  ASSERT_EQ(1u, got->serverCount);
  EXPECT_EQ(u"gw.example.com", std::u16string(got->servers[0]));
  // Releases the record together with every string it points to, as one tree.
  rpc::FreePointees(kConfigPtr, &got);
}

TEST(RpcNdr, EmptyServerListAndNullTextsTravelAsZeroReferents) {
  // Allocated only up to servers because serverCount is 0, so no array element is stored.
  auto* rec = static_cast<ConfigRecord*>(midl_user_allocate(offsetof(ConfigRecord, servers)));
  rec->userName = Dup(u"");
  rec->password = nullptr;
  rec->logonAttemptsInterval = -1;
  rec->serverCount = 0;
  g_config = rec;
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kGetConfig, {}, &reply).status);
  Bytes want;
  // The null password is sent as a zero referent with no string deferred for it. The empty
  // userName is sent as counts 1, 0, 1 and a single zero unit, followed by two padding bytes
  // before the status word.
  want.U32(0x00020000).U32(0).U32(0x00020004).U32(0).U32(0xFFFFFFFF).U32(0).WString(u"").U32(0x20000000);
  EXPECT_EQ(Hex(want.get()), Hex(reply));

  // No record at all: one zero referent and the status.
  g_config = nullptr;
  // The reply vector is reused here. The eight-byte expectation holds only if ServerInvoke
  // replaces its contents rather than appending to them.
  ASSERT_EQ(RPC_S_OK, Serve(kGetConfig, {}, &reply).status);
  EXPECT_EQ(Hex(Bytes().U32(0).U32(0x20000000).get()), Hex(reply));
}

// clientCertStoreName precedes servers in the member list. It therefore takes referent 0x0002000C,
// servers[0] takes 0x00020010, and its string is written before the server's.
TEST(RpcNdr, ExtendedRecordSendsTheStoreNameBeforeTheServers) {
  auto* rec = static_cast<ExtendedConfigRecord*>(midl_user_allocate(sizeof(ExtendedConfigRecord)));
  rec->userName = Dup(u"u");
  rec->password = Dup(u"p");
  rec->logonAttemptsInterval = 5;
  rec->serverCount = 1;
  rec->ignoreSSLErrors = 1;
  rec->clientCertStoreLocation = 0x20000;
  rec->clientCertStoreName = Dup(u"MY");
  rec->servers[0] = Dup(u"gw");
  g_ext = rec;
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kGetExt, {}, &reply).status);
  Bytes want;
  want.U32(0x00020000)
      .U32(1)
      .U32(0x00020004)
      .U32(0x00020008)
      .U32(5)
      .U32(1)
      .U32(1)
      .U32(0x20000)
      .U32(0x0002000C)
      .U32(0x00020010)
      .WString(u"u")
      .WString(u"p")
      .WString(u"MY")
      .WString(u"gw")
      .U32(0x20000000);
  EXPECT_EQ(Hex(want.get()), Hex(reply));
}

TEST(RpcNdr, SizedStringsCarryTheirSizeAndRefuseLongerTexts) {
  // The client side: 255 characters travel with maximum count 256; 256 characters do not.
  const std::u16string ok(255, u'x'), tooLong(256, u'y');
  std::vector<uint8_t> out;
  // Slot 0 is the binding; the other two slots are the strings' addresses.
  const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(ok.c_str()), reinterpret_cast<uintptr_t>(u"pw")};
  rpc::ClientMarshal(kSetCred, args, nullptr, &out, 0);
  // Both strings carry maximum count 256, even "pw", whose actual count is 3.
  const std::vector<uint8_t> want = Bytes().WString(ok, 256).WString(u"pw", 256).get();
  EXPECT_EQ(Hex(want), Hex(out));

  // 256 characters plus the terminator give an actual count of 257, one more than 256 allows.
  const uintptr_t bad[] = {0, reinterpret_cast<uintptr_t>(tooLong.c_str()), reinterpret_cast<uintptr_t>(u"pw")};
  std::vector<uint8_t> unused;
  try {
    rpc::ClientMarshal(kSetCred, bad, nullptr, &unused, 0);
    FAIL() << "a 256-character text was marshalled";
  } catch (const RpcException& e) {
    EXPECT_EQ(RPC_S_INVALID_BOUND, e.code);
  }

  // The server side: the procedure runs for the good request only.
  std::vector<uint8_t> reply;
  g_seenUser.clear();
  // The bytes the client marshalled above are fed straight to the server side.
  EXPECT_EQ(RPC_S_OK, Serve(kSetCred, out, &reply).status);
  EXPECT_EQ(ok, g_seenUser);
  EXPECT_EQ(u"pw", g_seenPassword);
  g_seenUser.clear();
  // This request is built by hand, because ClientMarshal refuses to produce it.
  const std::vector<uint8_t> overlong = Bytes().WString(tooLong, 256).WString(u"pw", 256).get();
  const rpc::ServerResult r = Serve(kSetCred, overlong, &reply);
  EXPECT_EQ(RPC_S_INVALID_BOUND, r.status);
  // A bound violation in a request also asks for the connection to be closed.
  EXPECT_TRUE(r.closeConnection);
  EXPECT_TRUE(g_seenUser.empty());
}

TEST(RpcNdr, ReturnedVersionStringIsLedByItsReferent) {
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kVersion, {}, &reply).status);
  EXPECT_EQ(Hex(Bytes().U32(0x00020000).WString(u"7.1", 256).U32(0x20000000).get()), Hex(reply));
  WCHAR* version = nullptr;
  const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&version)};
  EXPECT_EQ(0x20000000, rpc::ClientUnmarshal(kVersion, args, reply.data(), reply.size(), nullptr));
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(u"7.1", std::u16string(version));
  // The result is a single block, so midl_user_free is enough here without FreePointees.
  midl_user_free(version);
}

TEST(RpcNdr, IntegersTravelLittleEndianAndSignExtendIntoTheRoutine) {
  std::vector<uint8_t> out;
  // -2 passes through intptr_t so the slot holds its two's-complement bit pattern.
  const uintptr_t args[] = {0, static_cast<uintptr_t>(static_cast<intptr_t>(-2))};
  rpc::ClientMarshal(kPause, args, nullptr, &out, 0);
  EXPECT_EQ(Hex(Bytes().U32(0xFFFFFFFE).get()), Hex(out));
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kPause, out, &reply).status);
  EXPECT_EQ(-2, g_seenFlag);
  // Pause has no [out] parameters, so the reply is just the -1 status word.
  EXPECT_EQ(Hex(Bytes().U32(0xFFFFFFFF).get()), Hex(reply));
}

// ---- context handles --------------------------------------------------------------------------------

void* g_openValue = nullptr;
void* g_closeSeen = nullptr;
LONG Open(handle_t, void** ctx) {
  *ctx = g_openValue;
  return 0;
}
// Records the value it was given, then nulls the handle, which makes Update send it back nil.
LONG Close(handle_t, void** ctx) {
  g_closeSeen = *ctx;
  *ctx = nullptr;
  return 0;
}
constexpr ndr::Param kOpenParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kCtx)};
constexpr ndr::Param kCloseParams[] = {ndr::In(&ndr::kBindingType), ndr::InOut(&kCtx)};
const ndr::Procedure kOpen = ndr::ServerProcedure<&Open>("Open", kOpenParams);
const ndr::Procedure kClose = ndr::ServerProcedure<&Close>("Close", kCloseParams);

TEST(RpcNdr, ContextHandlesTravelAsAttributesAndUuid) {
  TestServerContexts contexts;
  int marker = 0;
  g_openValue = &marker;
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kOpen, {}, &reply, &contexts).status);
  Bytes want;
  // The Open reply is the attributes word 0, the 16-byte UUID, and the status word 0.
  want.U32(0).Raw(contexts.uuid_, 16).U32(0);
  EXPECT_EQ(Hex(want.get()), Hex(reply));
  EXPECT_EQ(&marker, contexts.value_);

  // Close with that handle: the routine sees its value and the handle comes back nil.
  std::vector<uint8_t> request = Bytes().U32(0).Raw(contexts.uuid_, 16).get();
  ASSERT_EQ(RPC_S_OK, Serve(kClose, request, &reply, &contexts).status);
  EXPECT_EQ(&marker, g_closeSeen);
  // Six zero words: the 20-byte nil handle followed by the status word.
  EXPECT_EQ(Hex(Bytes().U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).get()), Hex(reply));

  // A handle the connection does not hold is refused without closing the connection.
  request[4] ^= 0xFF;
  // request[4] is the first UUID byte. Flipping it turns 1 into 0xFE, giving a UUID that is not
  // nil yet does not match, so Find returns RPC_X_SS_CONTEXT_MISMATCH.
  const rpc::ServerResult r = Serve(kClose, request, &reply, &contexts);
  EXPECT_EQ(RPC_X_SS_CONTEXT_MISMATCH, r.status);
  EXPECT_FALSE(r.closeConnection);
}

// ---- an [out] array sized by an earlier [out] count -------------------------------------------------

constexpr ndr::Type kUnits = ndr::Array(&ndr::kInt16, ndr::SizedByParamPointee(1));
constexpr ndr::Type kUnitsPtr = ndr::UniquePtr(&kUnits);
std::u16string g_result;
// The array carries exactly length units, with no terminator, and is allocated with
// midl_user_allocate.
LONG CertCheck(handle_t, int16_t* length, WCHAR** result) {
  *length = static_cast<int16_t>(g_result.size());
  *result = static_cast<WCHAR*>(midl_user_allocate(g_result.size() * 2));
  memcpy(*result, g_result.data(), g_result.size() * 2);
  return 0x20000000;
}
constexpr ndr::Param kCertParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&ndr::kInt16), ndr::Out(&kUnitsPtr)};
const ndr::Procedure kCert = ndr::ServerProcedure<&CertCheck>("CertCheck", kCertParams);

TEST(RpcNdr, ArraySizedByAnOutCountIsCheckedAgainstIt) {
  g_result = u"QUJD";
  std::vector<uint8_t> reply;
  ASSERT_EQ(RPC_S_OK, Serve(kCert, {}, &reply).status);
  Bytes want;
  // The layout is the length in bytes 0–1, two padding bytes, the referent in bytes 4–7, the
  // conformance in 8–11, the four units in 12–19, and the status in 20–23.
  want.U16(4).U32(0x00020000).U32(4).U16(u'Q').U16(u'U').U16(u'J').U16(u'D').U32(0x20000000);
  EXPECT_EQ(Hex(want.get()), Hex(reply));

  int16_t length = 0;
  WCHAR* text = nullptr;
  const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&length), reinterpret_cast<uintptr_t>(&text)};
  EXPECT_EQ(0x20000000, rpc::ClientUnmarshal(kCert, args, reply.data(), reply.size(), nullptr));
  ASSERT_EQ(4, length);
  EXPECT_EQ(u"QUJD", std::u16string(text, 4));
  midl_user_free(text);

  // A conformance that disagrees with the count: refused, and the caller's memory untouched.
  std::vector<uint8_t> bad = reply;
  // Byte 8 is the conformance's low byte. Setting it to 5 makes it disagree with the length of 4.
  bad[8] = 5;
  // These sentinels show that a refused reply writes nothing through the caller's argument slots.
  length = -7;
  text = nullptr;
  try {
    rpc::ClientUnmarshal(kCert, args, bad.data(), bad.size(), nullptr);
    FAIL() << "a wrong conformance was accepted";
  } catch (const RpcException& e) {
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, e.code);
  }
  EXPECT_EQ(-7, length);
  EXPECT_EQ(nullptr, text);
}

// ---- requests that do not decode ---------------------------------------------------------------------

TEST(RpcNdr, MalformedRequestsAreRefusedAndCloseTheConnection) {
  const std::u16string name = u"abc";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    RPC_STATUS status;
  };
  // The first string's maximum count sits at byte 0, its offset at 4 and its actual count at 8.
  // Its four units ("abc" plus the terminator) fill bytes 12–19, and the second string starts at
  // 20.
  const std::vector<uint8_t> good = Bytes().WString(name, 256).WString(u"pw", 256).get();
  // Copies the good request and overwrites a single byte of the copy.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> noTerminator = good;
  // Byte 18 is the first string's fourth unit, its terminator. With 'z' there, the actual count of
  // 4 still holds but no zero ends the text.
  noTerminator[12 + 6] = u'z';  // the first string's last unit
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // with(1, 0x02) raises the maximum count from 256 to 512. with(8, 0) leaves no unit for the
  // terminator. The last two hand-built headers claim 257 units, beyond the bound, and 200 units,
  // more than a 12-byte message holds.
  const Case cases[] = {
      {"empty", {}, RPC_X_BAD_STUB_DATA},
      {"truncated inside the second string", std::vector<uint8_t>(good.begin(), good.end() - 3), RPC_X_BAD_STUB_DATA},
      {"maximum count not the size", with(1, 0x02), RPC_S_INVALID_BOUND},
      {"offset not zero", with(4, 1), RPC_X_BAD_STUB_DATA},
      {"actual count above the maximum", Bytes().U32(256).U32(0).U32(257).get(), RPC_S_INVALID_BOUND},
      {"actual count beyond the message", Bytes().U32(256).U32(0).U32(200).get(), RPC_X_BAD_STUB_DATA},
      {"actual count zero", with(8, 0), RPC_X_BAD_STUB_DATA},
      {"no terminator", noTerminator, RPC_X_BAD_STUB_DATA},
      {"bytes after the last parameter", trailing, RPC_X_BAD_STUB_DATA},
  };
  // For every malformed form, the request is refused, the connection is flagged for closing, and
  // the routine must not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seenUser.clear();
    std::vector<uint8_t> reply;
    const rpc::ServerResult r = Serve(kSetCred, c.bytes, &reply);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(r.closeConnection);
    EXPECT_TRUE(g_seenUser.empty()) << "the routine ran";
  }
}

TEST(RpcNdr, CountsAreBelievedOnlyAsFarAsTheMessageGoes) {
  // A record whose conformance claims two billion servers in a few bytes: refused before any
  // allocation of that size (ASan would report one).
  Bytes b;
  // The layout is the record referent, a conformance of 0x7FFFFFF0, two null texts, interval 0,
  // serverCount 0x7FFFFFF0, and then only the status word. This is far too few bytes for that many
  // four-byte server referents.
  b.U32(0x20000).U32(0x7FFFFFF0).U32(0).U32(0).U32(0).U32(0x7FFFFFF0).U32(0x20000000);
  ConfigRecord* got = nullptr;
  const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&got)};
  try {
    rpc::ClientUnmarshal(kGetConfig, args, b.get().data(), b.get().size(), nullptr);
    FAIL();
  } catch (const RpcException& e) {
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, e.code);
  }
  // The conformance must agree with serverCount.
  Bytes mismatch;
  // Here the conformance is 1 while serverCount says 2, with one null server referent following.
  mismatch.U32(0x20000).U32(1).U32(0).U32(0).U32(0).U32(2).U32(0).U32(0x20000000);
  try {
    rpc::ClientUnmarshal(kGetConfig, args, mismatch.get().data(), mismatch.get().size(), nullptr);
    FAIL();
  } catch (const RpcException& e) {
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, e.code);
  }
  // Neither refusal stored a record through the caller's slot.
  EXPECT_EQ(nullptr, got);
}

// ---- descriptions the engine refuses -----------------------------------------------------------------

LONG Any(handle_t) { return 0; }
constexpr ndr::Type kSelfSized = ndr::Array(&ndr::kInt8, ndr::SizedByParam(1));
// The array is parameter 1 and is sized by parameter 1, that is, by itself. kByteArray, which has
// its count at 1 and its array at 2, is accepted.
constexpr ndr::Param kArrayBeforeCount[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kSelfSized), ndr::In(&ndr::kInt32)};
// An [out] bare string is refused. A unique pointer to a string, as in kVersionParams, is the
// accepted form.
constexpr ndr::Param kOutString[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kWString)};
constexpr ndr::Param kInUnique[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kWStringPtr)};
constexpr ndr::Param kBindingNotFirst[] = {ndr::In(&ndr::kInt32), ndr::In(&ndr::kBindingType)};
constexpr ndr::Param kByteArray[] = {ndr::In(&ndr::kBindingType), ndr::In(&ndr::kInt32), ndr::InRef(&kSelfSized)};

TEST(RpcNdr, DescriptionsOutsideTheSupportedFormsAreRefused) {
  // Builds a Procedure directly from a parameter list and count, with routine Any, so that
  // ValidateProcedure is called on exactly that list.
  auto proc = [](const ndr::Param* p, uint16_t n) { return ndr::Procedure{"p", p, n, &ndr::Routine<&Any>::Call}; };
  EXPECT_EQ(RPC_S_UNSUPPORTED_TYPE, rpc::ValidateProcedure(proc(kArrayBeforeCount, 3)));
  EXPECT_EQ(RPC_S_UNSUPPORTED_TYPE, rpc::ValidateProcedure(proc(kOutString, 2)));
  EXPECT_EQ(RPC_S_UNSUPPORTED_TYPE, rpc::ValidateProcedure(proc(kInUnique, 2)));
  EXPECT_EQ(RPC_S_UNSUPPORTED_TYPE, rpc::ValidateProcedure(proc(kBindingNotFirst, 2)));
  EXPECT_EQ(RPC_S_OK, rpc::ValidateProcedure(proc(kByteArray, 3)));
  EXPECT_EQ(RPC_S_OK, rpc::ValidateProcedure(kGetExt));
  EXPECT_EQ(RPC_S_OK, rpc::ValidateProcedure(kCert));
}

}  // namespace
