// Random bytes through two UOverlappedIOSocket objects on loopback, compared by hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/overlapped_io_socket.h"
#include "platform/testing/test_sockets.h"
// After the platform's socket names: OpenSSL declares its own `struct hostent`, which then
// refers to the platform's.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// The transfer's size: 1 GiB unless VEMTO_TRANSFER_MIB says otherwise.
size_t TransferBytes() {
  // The count is shifted left 20 bits, from mebibytes to bytes: VEMTO_TRANSFER_MIB=8 gives
  // 8388608. A text that atol reads as 0 gives an empty transfer.
  const char* mib = getenv("VEMTO_TRANSFER_MIB");
  return static_cast<size_t>(mib ? atol(mib) : 1024) << 20;
}

// Lower-case hex, high half of each byte first: a byte 0xA7 becomes "a7", so a 32-byte SHA-256
// digest becomes 64 characters.
std::string Hex(const unsigned char* digest, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

TEST(UOverlappedIOSocketTransfer, RandomBytesArriveWholeAndInOrder) {
  const size_t total = TransferBytes();
  SOCKET left, right;
  vemto_test::ConnectedPair(AF_INET, &left, &right);
  UOverlappedIOSocket sender, receiver;
  ASSERT_EQ(0, sender.setSocket(left, FALSE));
  ASSERT_EQ(0, receiver.setSocket(right, FALSE));

  std::string sentHash, receivedHash;
  size_t receivedBytes = 0;
  std::thread sending([&] {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    std::vector<unsigned char> chunk(16384);
    for (size_t sent = 0; sent < total;) {
      // Full 16384-byte chunks, then the remainder: with 1 MiB every chunk is full, 64 of them.
      const size_t n = std::min(chunk.size(), total - sent);
      ASSERT_EQ(1, RAND_bytes(chunk.data(), static_cast<int>(n)));
      EVP_DigestUpdate(hash, chunk.data(), n);
      // Both sends in flight: wait for the older one.
      while (!sender.isWriteable()) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sender.getWriteEvent(), 10000));
      // Each send must take the whole chunk; on a mismatch the error code is printed.
      ASSERT_EQ(static_cast<int>(n), sender.send(chunk.data(), static_cast<DWORD>(n))) << sender.getErrorCode();
      sent += n;
    }
    while (sender.getUnsentBytes() != 0) WaitForSingleObject(sender.getWriteEvent(), 100);
    EXPECT_EQ(0, sender.shutdown(SD_SEND));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hash, digest, &size);
    EVP_MD_CTX_free(hash);
    sentHash = Hex(digest, size);
    OPENSSL_thread_stop();  // the random generator's state of this thread
  });
  std::thread receiving([&] {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(65536);
    for (;;) {
      const int n = receiver.receive(buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n > 0) {
        EVP_DigestUpdate(hash, buffer.data(), static_cast<size_t>(n));
        receivedBytes += static_cast<size_t>(n);
      } else if (n == 0) {
        // 0 means nothing is ready yet, so the loop waits on the read event, up to 10 seconds each
        // time.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(receiver.getReadEvent(), 10000));
      } else {
        // -2, the peer's shutdown, ends the loop; -1, a failure, also ends it but fails the test.
        EXPECT_EQ(-2, n) << receiver.getErrorCode();
        break;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hash, digest, &size);
    EVP_MD_CTX_free(hash);
    receivedHash = Hex(digest, size);
  });
  // Both threads are joined before the checks, since they write sentHash, receivedHash and
  // receivedBytes.
  sending.join();
  receiving.join();
  EXPECT_EQ(total, receivedBytes);
  EXPECT_EQ(sentHash, receivedHash);
  // The counters must match the bytes moved: all sends completed and all received bytes copied
  // out.
  EXPECT_EQ(total, sender.getStats()->bytesSent);
  EXPECT_EQ(total, receiver.getStats()->bytesDelivered);
}

}  // namespace
