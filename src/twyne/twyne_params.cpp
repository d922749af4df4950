/*
 * Out-of-line helpers for the entry visitors: the exception for a type code above 255, a text's
 * UTF-8 bytes, and bytes as lowercase hex pairs each followed by a space.
 */
#include "twyne/twyne_params.h"

#include "base/m_strings.h"
#include "platform/windows.h"

namespace twyne_params_detail {

void throwTypeTooLarge() { U_THROW(u"toBYTE()", u"EXCEPTION - %s", u"ENTRY_TYPE value is greater than 255"); }

int toUTF8(const CString& text, AutoMemory& block) { return StringToByteStream(text, block, CP_UTF8); }

void appendHexBytes(CString& out, const BYTE* bytes, DWORD length) {
  static const WCHAR kDigits[] = u"0123456789abcdef";
  for (DWORD i = 0; i < length; ++i) {
    // High nibble first, then low, so byte 0x3A appends "3a ".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
    out += u' ';
  }
}

}  // namespace twyne_params_detail
