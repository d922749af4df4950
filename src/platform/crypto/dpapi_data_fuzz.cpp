// Fuzzes the reading of protected data blobs. The input is either taken as a blob whole, or
// made into one (its data, description and entropy protected for this account) that is then
// changed at one byte, cut or given other entropy. A blob must come back whole only when it is
// the one made with the same entropy; every other must be refused without harm.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dpapi.h"
#include "platform/memory.h"
#include "platform/testing/test_root.h"

namespace {

// The account's key lives under a root of its own for the whole run.
vemto_platform::TestRoot* g_root = nullptr;

bool Unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>* entropy, std::vector<uint8_t>* data,
               std::u16string* description) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB extra{entropy ? static_cast<DWORD>(entropy->size()) : 0, entropy ? const_cast<BYTE*>(entropy->data()) : nullptr};
  DATA_BLOB out{0, nullptr};
  LPWSTR desc = nullptr;
  if (!CryptUnprotectData(&in, &desc, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
    if (out.pbData || desc) std::abort();  // nothing handed out on failure
    return false;
  }
  data->assign(out.pbData, out.pbData + out.cbData);
  description->assign(desc);
  LocalFree(out.pbData);
  LocalFree(desc);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new vemto_platform::TestRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  std::vector<uint8_t> data;
  std::u16string description;
  if (in.ConsumeBool()) {
    const std::vector<uint8_t> blob = in.ConsumeRemainingBytes<uint8_t>();
    Unprotect(blob, nullptr, &data, &description);
    return 0;
  }

  const std::vector<uint8_t> plain = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
  std::u16string desc;
  for (char c : in.ConsumeRandomLengthString(16))
    if (c) desc += static_cast<WCHAR>(static_cast<unsigned char>(c));
  const std::vector<uint8_t> entropy = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 32));
  const bool withEntropy = !entropy.empty();
  DATA_BLOB in0{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), const_cast<BYTE*>(entropy.data())};
  DATA_BLOB made{0, nullptr};
  if (!CryptProtectData(&in0, desc.c_str(), withEntropy ? &extra : nullptr, nullptr, nullptr, 0, &made)) std::abort();
  std::vector<uint8_t> blob(made.pbData, made.pbData + made.cbData);
  LocalFree(made.pbData);

  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // whole
      if (!Unprotect(blob, withEntropy ? &entropy : nullptr, &data, &description) || data != plain || description != desc)
        std::abort();
      break;
    case 1: {  // one byte changed
      const size_t at = in.ConsumeIntegralInRange<size_t>(0, blob.size() - 1);
      blob[at] ^= static_cast<uint8_t>(in.ConsumeIntegralInRange(1, 255));
      if (Unprotect(blob, withEntropy ? &entropy : nullptr, &data, &description)) std::abort();
      break;
    }
    case 2:  // cut short
      blob.resize(in.ConsumeIntegralInRange<size_t>(0, blob.size() - 1));
      if (Unprotect(blob, withEntropy ? &entropy : nullptr, &data, &description)) std::abort();
      break;
    default: {  // other entropy
      std::vector<uint8_t> other = entropy;
      other.push_back(0x42);
      if (Unprotect(blob, &other, &data, &description)) std::abort();
      break;
    }
  }
  return 0;
}
