#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/windows.h"

namespace {

std::vector<int> Draw(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(rand());
  return out;
}

// The Windows run time's well-known first values for the seeds 1 and 0, and a seed's sequence
// belonging to the thread that set it.
TEST(CrtRand, WindowsSequencePerThread) {
  EXPECT_EQ(0x7fff, RAND_MAX);
  srand(1);
  EXPECT_EQ((std::vector<int>{41, 18467, 6334, 26500, 19169}), Draw(5));
  srand(0);
  EXPECT_EQ((std::vector<int>{38, 7719, 21238, 2437, 8855}), Draw(5));
  srand(12345);
  const std::vector<int> seeded = Draw(1000);
  for (int v : seeded) ASSERT_TRUE(v >= 0 && v <= RAND_MAX);
  std::vector<int> other;
  std::thread([&] { other = Draw(1); }).join();  // a new thread starts at seed 1
  EXPECT_EQ(41, other[0]);
  srand(12345);
  EXPECT_EQ(seeded, Draw(1000));
}

}  // namespace
