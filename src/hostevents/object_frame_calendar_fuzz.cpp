// Invoke of the calendar members (weekdayRange, timeRange, dateRange) with any argument array
// at any moment. Checked: the answer is S_OK with a VT_BOOL result (E_INVALIDARG only without
// arguments), false whenever the last argument is not a string, and the same when the
// arguments a member does not read are left out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostevents/object_frame.h"

namespace {

time_t g_now = 0;
time_t Now() { return g_now; }

// Reads the input front to back; zeros once it is used up.
struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

VARIANT NextArgument(Input& in) {
  VARIANT v;
  VariantInit(&v);
  switch (in.Byte() % 6) {
    case 0: {
      const size_t length = in.Byte() % 24;
      std::vector<WCHAR> units(length);
      for (auto& u : units) {
        // Mostly letters, digits and blanks of the names, numbers and "GMT"; sometimes any unit.
        const uint8_t b = in.Byte();
        static const char kAlphabet[] = "0123456789 +-ADEFGHIJLMNOPRSTUVWYacdefgjlmnoprstuvy";
        u = b < 0xF0 ? static_cast<WCHAR>(kAlphabet[b % (sizeof kAlphabet - 1)])
                     : static_cast<WCHAR>(in.Byte() | (in.Byte() << 8));
      }
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(length));
      break;
    }
    case 1:
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(in.Byte()) - 64;
      break;
    case 2:
      v.vt = VT_R8;
      v.dblVal = in.Byte() / 8.0;
      break;
    case 3:
      v.vt = VT_BOOL;
      v.boolVal = in.Byte() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case 4:
      v.vt = VT_NULL;
      break;
    default:
      break;  // VT_EMPTY
  }
  return v;
}

HRESULT Call(CObjectFrame* frame, DISPID id, VARIANT* rgvarg, UINT count, VARIANT* result) {
  DISPPARAMS params = {rgvarg, nullptr, count, 0};
  VariantInit(result);
  return frame->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zoned = [] {
    setenv("TZ", "<-05>5", 1);
    tzset();
    return true;
  }();
  (void)zoned;
  Input in{data, size};
  static const DISPID kIds[] = {CObjectFrame::DISPID_WEEKDAY_RANGE, CObjectFrame::DISPID_TIME_RANGE,
                                CObjectFrame::DISPID_DATE_RANGE};
  const uint8_t pick = in.Byte();
  const DISPID id = kIds[pick % 3];
  const UINT most = id == CObjectFrame::DISPID_WEEKDAY_RANGE ? 3 : 7;
  // Any moment from 1970 to about 2100, to the second.
  uint32_t seconds = 0;
  for (int k = 0; k < 4; ++k) seconds = (seconds << 8) | in.Byte();
  g_now = static_cast<time_t>(seconds);

  const UINT count = in.Byte() % 10;
  std::vector<VARIANT> args(count);  // last argument first, as Invoke takes them
  for (UINT k = 0; k < count; ++k) args[count - 1 - k] = NextArgument(in);

  CObjectFrame* frame = new CObjectFrame(Now);
  frame->AddRef();
  VARIANT result;
  const HRESULT hr = Call(frame, id, args.data(), count, &result);
  if (count == 0) {
    if (hr != E_INVALIDARG) abort();
  } else {
    if (hr != S_OK || result.vt != VT_BOOL) abort();
    if (args[0].vt != VT_BSTR && result.boolVal != VARIANT_FALSE) abort();
    // Only the last `most` arguments count.
    if (count > most) {
      VARIANT fewer;
      if (Call(frame, id, args.data(), most, &fewer) != S_OK || fewer.vt != VT_BOOL || fewer.boolVal != result.boolVal)
        abort();
    }
  }
  frame->Release();
  for (VARIANT& v : args) VariantClear(&v);
  return 0;
}
