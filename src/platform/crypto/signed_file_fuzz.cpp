// Fuzz target: a file of outside bytes as the signature code meets it: the PE image or ELF
// trailer is located, the signed message decoded (every signer as CMSG_SIGNER_INFO) and the
// whole file verified.
#include <cstdint>
#include <vector>

#include "platform/crypto/signed_file.h"
#include "platform/crypto/signed_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  MemorySource file(data, size);
  SignedFileLayout layout;
  if (ReadSignedFileLayout(file, &layout) == 0 && layout.signedFile) {
    CmsSignedMessage msg;
    if (ParseSignedMessage(layout.signature.data(), layout.signature.size(), &msg) == 0) {
      for (const CmsSignerInfo& si : msg.signers) {
        DWORD n = 0;
        if (WriteSignerInfo(si, nullptr, &n)) {
          std::vector<uint64_t> buffer(n / 8 + 1);
          WriteSignerInfo(si, buffer.data(), &n);
        }
      }
    }
  }
  VerifyFileSignature(file, {}, 1700000000);
  return 0;
}
