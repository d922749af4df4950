// Feeds arbitrary bytes to the TLV decoder as the gateway's stream would come: whole, and cut
// into reads of a size the first input byte picks. Both must decode the same elements and
// fail alike; every decoded element must encode (TLV and both XER forms), and its TLV must
// decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/exception.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "lithweave/tlv_encoder.h"
#include "lithweave/xer_encoder.h"

namespace {

struct Outcome {
  std::vector<std::vector<BYTE>> encoded;
  bool failed = false;
};

Outcome run(const uint8_t* data, size_t size, size_t piece) {
  Outcome out;
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  try {
    for (size_t at = 0; at < size; at += piece) {
      const size_t n = size - at < piece ? size - at : piece;
      UAutoRefPtr<UXBuf> input(UXBuf::create());
      input->copyBufToTail(data + at, static_cast<LONG>(n));
      decoder._processUXBuf(input, &context);
      if (input->m_total != 0) std::abort();  // the decoder takes every byte it is given
    }
  } catch (const UException&) {
    out.failed = true;
  }
  UAutoRefArray<UDataBase>& elements = decoder.getElements();
  for (int i = 0; i < elements.GetSize(); ++i) {
    UDataBase* element = elements[i].get();
    UDataTLVEncoder tlv;
    element->acceptVisitor(&tlv);
    out.encoded.emplace_back(tlv.getData(), tlv.getData() + tlv.getLength());
    for (bool shortForm : {false, true}) {
      UDataXEREncoder xer;
      xer.setShortForm(shortForm);
      element->acceptVisitor(&xer);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 13;
  const Outcome whole = run(data + 1, size - 1, size);
  const Outcome cut = run(data + 1, size - 1, piece);
  if (whole.failed != cut.failed || whole.encoded != cut.encoded) std::abort();
  for (const std::vector<BYTE>& bytes : whole.encoded) {
    const Outcome again = run(bytes.data(), bytes.size(), bytes.size());
    if (again.failed || again.encoded.size() != 1 || again.encoded[0] != bytes) std::abort();
  }
  return 0;
}
