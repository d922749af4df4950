// Several session channels, each driven by a thread of its own, share the process-wide codec
// pools (one LZO and one bzip2 instance each).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "twyne/codec_test_util.h"
#include "twyne/twyne_channel.h"
#include "twyne/twyne_channel_test_util.h"

namespace {

using channel_test::sessionProperties;
using channel_test::UPeerWire;
using stream_test::Bytes;

// Six threads each own a peer wire seeded with the thread index and a channel over it, and threads
// t and t+3 use the same compression string. Each thread runs three open, write, read and close
// rounds of ten blocks and counts failures only in its own slot; the main thread checks the slots
// after every join.
TEST(TwyneChannelThreadsTest, SessionsOnTheirOwnThreadsShareTheCodecPools) {
  UCodecManager::Init();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  const char16_t* const adaptive =
      u"NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression,NegotiateADAPTIVECompression";
  const char16_t* compressions[] = {u"NegotiateLZOCompression", u"NegotiateBZIP2Compression", adaptive};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &compressions] {
      UPeerWire wire(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2, static_cast<unsigned>(t));
      // Both directions move in pieces of 1 to 700 bytes, so frames reach either side split.
      wire.maxCut = 700;
      UTwyneChannel channel(&wire);
      UPropertyList list = sessionProperties(compressions[t % 3]);
      channel.setProperties(&list);
      for (int round = 0; round < 3; ++round) {
        if (channel.Open() != 0) {
          ++failures[t];
          return;
        }
        for (int block = 0; block < 10; ++block) {
          // Block sizes step by 997 from 5000 up to 13973 bytes, and the seed t*100+block gives
          // each thread and block its own text.
          const Bytes data = codec_test::sample(codec_test::Kind::Text, 5000 + 997 * block, static_cast<unsigned>(t * 100 + block));
          if (channel.Write(data.data(), 0, static_cast<int>(data.size())) != static_cast<int>(data.size())) ++failures[t];
          Bytes got;
          // The echo is awaited until every byte is back or 20000 reads in a row return nothing;
          // any byte resets the count and a negative read ends the wait.
          for (int idle = 0; got.size() < data.size() && idle < 20000;) {
            BYTE buffer[8192];
            const int r = channel.Read(buffer, sizeof(buffer));
            if (r < 0) break;
            idle = r == 0 ? idle + 1 : 0;
            got.insert(got.end(), buffer, buffer + r);
          }
          if (got != data) ++failures[t];
        }
        if (channel.Close() != 0) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
}

}  // namespace
