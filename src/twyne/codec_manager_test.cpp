/*
 * Tests UCodecManager. Concurrent first calls to Init must build one manager and log the start-up
 * line once. getCodec must map each message id to the manager's own member, or to null. A frame
 * encoded by one codec must decode through the codec its header id names. A second manager built
 * on the stack must neither take nor clear the process-wide pointer.
 */
#include "twyne/codec_manager.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzo/lzoconf.h>

#include <thread>
#include <vector>

#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

// The constructor logs this prefix only when it starts the libraries, which it skips when a
// process-wide manager already exists.
const char kStartLine[] = "Compression libraries initialized.";

// ctest runs each test in a process of its own, so the first Init here is the process's first.
TEST(CodecManagerTest, BuiltOnceUnderConcurrentFirstCalls) {
  LockedLog log(63);
  // If Init already ran in this process, the start-up line was logged before this log began
  // capturing, so the test expects zero lines.
  const bool first = UCodecManager::Get() == nullptr;
  std::vector<UCodecManager*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The eight threads race on the function-local static, and all of them must get the one instance
  // it builds.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &UCodecManager::Init(); });
  for (auto& t : threads) t.join();
  for (UCodecManager* m : seen) EXPECT_EQ(UCodecManager::Get(), m);
  EXPECT_NE(nullptr, UCodecManager::Get());
  EXPECT_EQ(first ? 1 : 0, log.count(kStartLine));
  // The one construction finds the process-wide pointer null, so it logs no re-initialization.
  EXPECT_EQ(0, log.count("codec re-initialization"));
  if (first) {
    // The start-up line names the libraries' versions.
    EXPECT_EQ(1, log.count(std::string("LZO Version:") + lzo_version_string()));
    // The bzip2 version in the start-up line must equal the string the bzip2 library itself
    // reports.
    EXPECT_EQ(1, log.count(std::string("bzip2 Version:") + BZ2_bzlibVersion()));
  }
}

// Deflate, TWYNE_DATA and 0 have no case in getCodec's switch, so each of them must give null.
TEST(CodecManagerTest, FindsTheCodecOfEachMessageId) {
  UCodecManager& m = UCodecManager::Init();
  struct Case {
    DWORD id;
    UCodec* codec;
  } cases[] = {
      {COMPRESSION_NULL_CODEC, &m.getNullCodec()},
      {COMPRESSION_LZO_CODEC, &m.getLZOPool()},
      {COMPRESSION_DEFLATE_CODEC, nullptr},
      {COMPRESSION_BZIP2_CODEC, &m.getBZIP2Pool()},
      {COMPRESSION_BZIP2_CODEC_NULL, &m.getBZIP2NullCodec()},
      {COMPRESSION_FECLZO_CODEC, &m.getFECLZOPool()},
      {TWYNE_DATA, nullptr},
      {0, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.codec, m.getCodec(c.id)) << std::hex << c.id;
  // The manager's constructor calls Init(1) on each pool, so each pool lends exactly one instance.
  for (UCodecPool* pool : {static_cast<UCodecPool*>(&m.getLZOPool()), static_cast<UCodecPool*>(&m.getFECLZOPool()),
                           static_cast<UCodecPool*>(&m.getBZIP2Pool())})
    EXPECT_EQ(1, pool->getSize());

  // A frame finds its way back through the codec its id names.
  for (DWORD id : {COMPRESSION_NULL_CODEC, COMPRESSION_LZO_CODEC, COMPRESSION_BZIP2_CODEC, COMPRESSION_FECLZO_CODEC}) {
    const std::vector<BYTE> data = sample(Kind::Text, 30000);
    UAutoRefPtr<UFrame> frame = m.getCodec(id)->encode(bufferOf(data));
    // The decoder is chosen by the id the frame carries, not the id used to encode it.
    UCodec* decoder = m.getCodec(frame->getHeader()->getMsgId());
    ASSERT_NE(nullptr, decoder) << std::hex << id;
    UAutoRefPtr<UFrame> reply;
    EXPECT_EQ(data, bytesOf(*decoder->decode(frame, reply))) << std::hex << id;
  }
}

// The second manager's constructor sees the pointer already set, logs a re-initialization and
// returns before it starts the libraries, so no start-up line appears. When it leaves scope, its
// Release fails the compare-exchange and logs instead of clearing the pointer.
TEST(CodecManagerTest, ASecondManagerNeitherReplacesNorClearsTheFirst) {
  UCodecManager& global = UCodecManager::Init();
  LockedLog log(63);
  {
    UCodecManager other;
    EXPECT_EQ(1, log.count("codec re-initialization"));
    EXPECT_EQ(0, log.count(kStartLine));
    EXPECT_EQ(&global, UCodecManager::Get());
  }
  EXPECT_EQ(1, log.count("codec release ignored"));
  EXPECT_EQ(&global, UCodecManager::Get());
}

}  // namespace
