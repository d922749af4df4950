#include "channel/openssl.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/exception.h"

TEST(UOpenSSL, LastUserFreesTheLockTable) {
  const LONG before = UOpenSSL::users();
  auto first = std::make_unique<UOpenSSL>();
  auto second = std::make_unique<UOpenSSL>();
  EXPECT_EQ(before + 2, UOpenSSL::users());
  UOpenSSL::init();
  UOpenSSL::init();  // once only: a second call changes nothing
  EXPECT_TRUE(UOpenSSL::initialized());
  first.reset();
  EXPECT_TRUE(UOpenSSL::initialized()) << "a user is left";
  second.reset();
  EXPECT_EQ(before, UOpenSSL::users());
  EXPECT_EQ(before == 0, !UOpenSSL::initialized());
  // Initialising again after the last user went makes a new table.
  UOpenSSL again;
  UOpenSSL::init();
  EXPECT_TRUE(UOpenSSL::initialized());
}

TEST(UOpenSSL, LockThatCannotBeHadRaisesWithTheWaitResult) {
  UOpenSSL::setLockTimeout(50);
  UOpenSSL::lock();  // held by this thread: another one times out
  std::thread other([] {
    try {
      UOpenSSL::lock();
      ADD_FAILURE() << "the lock was had twice";
      ReleaseMutex(UOpenSSL::accessHandle());
    } catch (const UException& e) {
      EXPECT_STREQ("EXCEPTION - m_clAccess.Acquire() failed, 258", e.what());
    }
  });
  other.join();
  ReleaseMutex(UOpenSSL::accessHandle());
  UOpenSSL::setLockTimeout(30000);
  EXPECT_NO_THROW(UOpenSSL user);
}
