#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dbus.h"
#include "platform/testing/test_private_bus.h"
#include "platform/testing/test_root.h"

namespace vemto_platform {
namespace dbus {
namespace {

const std::string kEcho = std::string(VEMTO_DBUS_STANDINS_DIR) + "/echo_standin.py";

MethodCall TestCall(const std::string& member, std::vector<Value> args = {}) {
  return MethodCall{"org.vemto.Test", "/org/vemto/Test", "org.vemto.Test", member, std::move(args)};
}

class DbusTest : public ::testing::Test {
 protected:
  TestRoot root_;
  // Members are initialized in declaration order, so root_ must stay above bus_, which is built
  // from its path.
  TestPrivateBus bus_{root_.path()};
  TestChild standIn_;
  void SetUp() override { ASSERT_TRUE(bus_.StartStandIn(&standIn_, kEcho)); }
};

TEST_F(DbusTest, CallCarriesNestedValuesBothWays) {
  // The element signature "(iay)" makes the array's type a(iay); the second struct carries an
  // empty byte array to check that empty inner arrays come back too.
  Value pairs = Value::Array("(iay)", {Value::Struct({Value::Int32(2), Value::Bytes({10, 1, 1, 1})}),
                                       Value::Struct({Value::Int32(10), Value::Bytes({})})});
  Value texts = Value::Array("s", {});  // an empty array keeps its type
  Reply r = SystemBus().Call(TestCall("Echo", {Value::Int32(-7), pairs, texts}));
  ASSERT_EQ(ERROR_SUCCESS, r.status) << r.errorName << " " << r.errorMessage;
  ASSERT_EQ(3u, r.args.size());
  EXPECT_EQ(-7, r.args[0].i);
  EXPECT_EQ("a(iay)", r.args[1].Signature());
  ASSERT_EQ(2u, r.args[1].items.size());
  EXPECT_EQ(2, r.args[1].items[0].items[0].i);
  EXPECT_EQ((std::vector<uint8_t>{10, 1, 1, 1}), r.args[1].items[0].items[1].AsBytes());
  EXPECT_TRUE(r.args[1].items[1].items[1].AsBytes().empty());
  EXPECT_EQ("as", r.args[2].Signature());
  EXPECT_TRUE(r.args[2].items.empty());
}

TEST_F(DbusTest, ErrorsAreTyped) {
  Reply refused = SystemBus().Call(TestCall("Fail"));
  EXPECT_NE(ERROR_SUCCESS, refused.status);
  EXPECT_EQ("org.vemto.Test.Error.Refused", refused.errorName);
  EXPECT_EQ("refused", refused.errorMessage);

  MethodCall nobody = TestCall("Echo");
  nobody.destination = "org.vemto.Nobody";
  Reply unknown = SystemBus().Call(nobody);
  EXPECT_NE(ERROR_SUCCESS, unknown.status);
  EXPECT_EQ("org.freedesktop.DBus.Error.ServiceUnknown", unknown.errorName);

  MethodCall slow = TestCall("Slow");
  // The Slow member is expected to outlast 200 ms, so the call must end with ERROR_TIMEOUT rather
  // than a reply.
  slow.timeoutMs = 200;
  EXPECT_EQ(ERROR_TIMEOUT, SystemBus().Call(slow).status);

  EXPECT_TRUE(SystemBus().HasOwner("org.vemto.Test"));
  EXPECT_FALSE(SystemBus().HasOwner("org.vemto.Nobody"));
  // Unique connection names begin with ':'.
  EXPECT_EQ(':', SystemBus().UniqueName().at(0));
}

TEST_F(DbusTest, DescriptorInAReplyIsOwnedByTheValue) {
  Reply r = SystemBus().Call(TestCall("Pipe"));
  ASSERT_EQ(ERROR_SUCCESS, r.status) << r.errorName;
  ASSERT_EQ(1u, r.args.size());
  ASSERT_EQ('h', r.args[0].type);
  const int fd = r.args[0].TakeFd();
  ASSERT_GE(fd, 0);
  // The first take handed the descriptor over, so a second take finds none and gets -1; the test
  // now owns fd and closes it.
  EXPECT_EQ(-1, r.args[0].TakeFd());
  char buf[8] = {};
  EXPECT_EQ(5, read(fd, buf, sizeof buf));
  EXPECT_STREQ("hello", buf);
  close(fd);
}

TEST_F(DbusTest, SignalsReachSubscribersUntilUnsubscribed) {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> heard;
  SignalMatch match{"org.vemto.Test", "/org/vemto/Test", "org.vemto.Test", "Said"};
  const uint64_t id = SystemBus().Subscribe(match, [&](const Signal& s) {
    std::lock_guard<std::mutex> g(lock);
    heard.push_back(s.member + ":" + (s.args.empty() ? "" : s.args[0].s));
    cv.notify_all();
  });
  // An id of 0 would mean the subscription was refused.
  ASSERT_NE(0u, id);
  // The match is installed asynchronously: repeat until one arrives.
  std::unique_lock<std::mutex> g(lock);
  // At most 50 rounds of 100 ms, about five seconds; the lock is released around each Call because
  // the callback takes the same mutex.
  for (int i = 0; i < 50 && heard.empty(); ++i) {
    g.unlock();
    ASSERT_EQ(ERROR_SUCCESS, SystemBus().Call(TestCall("Emit", {Value::String("one")})).status);
    g.lock();
    cv.wait_for(g, std::chrono::milliseconds(100), [&] { return !heard.empty(); });
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ("Said:one", heard[0]);
  g.unlock();

  SystemBus().Unsubscribe(id);
  const size_t before = heard.size();
  ASSERT_EQ(ERROR_SUCCESS, SystemBus().Call(TestCall("Emit", {Value::String("two")})).status);
  // Gives a stray signal 200 ms to arrive; none should be delivered after Unsubscribe.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g.lock();
  EXPECT_EQ(before, heard.size());
}

TEST(DbusNoBus, CallsFailAndSubscriptionsWait) {
  TestRoot root;
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path() + "/none.sock").c_str(), 1);
  // Drops the existing connection so SystemBus reconnects using the new address.
  ResetSystemBusForTest();
  EXPECT_FALSE(SystemBus().Connected());
  EXPECT_EQ(ERROR_NOT_CONNECTED, SystemBus().Call(TestCall("Echo")).status);
  EXPECT_FALSE(SystemBus().HasOwner("org.vemto.Test"));
  EXPECT_EQ("", SystemBus().UniqueName());
  // Even without a bus, a subscription with an empty match gets a nonzero id.
  const uint64_t id = SystemBus().Subscribe({}, [](const Signal&) {});
  EXPECT_NE(0u, id);
  SystemBus().Unsubscribe(id);
  if (old)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Resets again so later tests connect with the restored address.
  ResetSystemBusForTest();
}

}  // namespace
}  // namespace dbus
}  // namespace vemto_platform
