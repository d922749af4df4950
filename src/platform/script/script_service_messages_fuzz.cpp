// The script host's decoder of what the service sends: any bytes, never past the frame, and a
// request that decodes is encoded again to the same message.
#include <cstdlib>

#include "platform/script/script_wire.h"

namespace wire = vemto_platform::script_wire;

namespace {

// Two NaN doubles count as equal, because NaN never compares equal to itself and would otherwise
// fail the round trip. kEmpty and kNull carry no payload to compare.
bool SameValue(const wire::Value& a, const wire::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case wire::Value::kBool: return a.b == b.b;
    case wire::Value::kInt: return a.i == b.i;
    case wire::Value::kDouble: return a.d == b.d || (a.d != a.d && b.d != b.d);
    case wire::Value::kString: return a.s == b.s;
    default: return true;
  }
}

// Writes the fields in the order DecodeFromService reads them. kInvoke's flags go out as 16 bits,
// as the decoder expects. Any other type aborts, since decoding accepts only these.
std::string Encode(const wire::Message& m) {
  wire::Writer w(m.type);
  switch (m.type) {
    case wire::kParse: w.U32(m.line); w.Text(m.text); break;
    case wire::kAddItem: w.U32(m.item); w.U32(m.flags); w.Text(m.text); break;
    case wire::kGetId: w.Text(m.text); break;
    case wire::kInvoke:
      w.I32(m.id);
      w.U16(static_cast<uint16_t>(m.flags));
      w.U32(static_cast<uint32_t>(m.args.size()));
      for (const auto& a : m.args) w.Put(a);
      break;
    case wire::kDelete: w.Text(m.text); w.U32(m.flags); break;
    case wire::kMemberIds:
      w.U32(static_cast<uint32_t>(m.ids.size()));
      for (const auto& p : m.ids) {
        w.I32(p.first);
        w.I32(p.second);
      }
      break;
    case wire::kMemberResult: w.I32(m.hr); w.Put(m.value); w.Text(m.text); break;
    default: abort();
  }
  return w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::Message m;
  if (!wire::DecodeFromService(data, size, &m)) return 0;
  const std::string frame = Encode(m);
  // Anything under five bytes, the header plus the type byte, includes the empty string Finish
  // returns for an oversized frame.
  if (frame.size() < 5) abort();
  wire::Message again;
  // Skips the four-byte length header, because the decoder takes only the payload.
  if (!wire::DecodeFromService(reinterpret_cast<const uint8_t*>(frame.data()) + 4, frame.size() - 4, &again)) abort();
  if (again.type != m.type || again.line != m.line || again.item != m.item || again.flags != m.flags ||
      again.hr != m.hr || again.id != m.id || again.text != m.text || !SameValue(again.value, m.value) ||
      again.ids != m.ids || again.args.size() != m.args.size())
    abort();
  for (size_t k = 0; k < m.args.size(); ++k)
    if (!SameValue(again.args[k], m.args[k])) abort();
  return 0;
}
