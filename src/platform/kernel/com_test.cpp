/*
 * Tests the per-thread COM initialisation counting and its mode rule, that object creation fails
 * both before and after initialisation because no class is registered, and that the security
 * manager identifiers keep their values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/objbase.h"
#include "platform/urlmon.h"

namespace {

TEST(ComTest, InitialisationIsCountedPerThread) {
  ASSERT_EQ(0u, vemto_platform::ComInitializeCount());
  EXPECT_EQ(S_OK, CoInitialize(nullptr));
  EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  // A call asking for the other model is refused and not counted, so the count below is still 2.
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  EXPECT_EQ(2u, vemto_platform::ComInitializeCount());
  // Another thread starts from nothing and may choose its own model.
  std::thread([] {
    EXPECT_EQ(0u, vemto_platform::ComInitializeCount());
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    CoUninitialize();
    EXPECT_EQ(0u, vemto_platform::ComInitializeCount());
  }).join();
  CoUninitialize();
  EXPECT_EQ(1u, vemto_platform::ComInitializeCount());
  CoUninitialize();
  CoUninitialize();  // one too many changes nothing
  EXPECT_EQ(0u, vemto_platform::ComInitializeCount());
  // Fully taken back, the next first call may choose another model.
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  CoUninitialize();
}

TEST(ComTest, NoClassIsRegistered) {
  // A non-null sentinel lets the test see that each failing call clears the output pointer.
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_ALL,
                                                  IID_IInternetSecurityManager, &object));
  EXPECT_EQ(nullptr, object);
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  object = reinterpret_cast<void*>(0x1);
  // Once initialised, the failure changes from not initialised to class not registered.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_ALL,
                                                  IID_IInternetSecurityManager, &object));
  EXPECT_EQ(nullptr, object);
  // A null output pointer gives E_POINTER instead.
  EXPECT_EQ(E_POINTER, CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_ALL,
                                        IID_IInternetSecurityManager, nullptr));
  CoUninitialize();
}

TEST(ComTest, SecurityManagerIdentifiers) {
  const CLSID expected = {0x7B8A2D94, 0x0AC9, 0x11D1, {0x89, 0x6C, 0x00, 0xC0, 0x4F, 0xB6, 0xBF, 0xC4}};
  EXPECT_TRUE(IsEqualGUID(expected, CLSID_InternetSecurityManager));
  // The class and interface identifiers must differ, so swapping them would be caught.
  EXPECT_FALSE(IsEqualGUID(expected, IID_IInternetSecurityManager));
}

}  // namespace
