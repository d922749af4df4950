/*
 * Out-of-line reporting for the reference-count templates: bad releases are logged at error level,
 * destruction with references left is logged as a warning, and null operands are thrown with the
 * caller's label.
 */
#include "base/auto_ref.h"

#include "base/exception.h"
#include "base/message_format.h"

namespace autoref_detail {

void logReleaseNotPositive(LONG count) {
  U_LOG(U_LOG_ERROR, u"IAutoRef::release()", formatMessage(u"%1, %2", u"counter is not > 0", count));
}

void logReleaseNegative(LONG count) {
  U_LOG(U_LOG_ERROR, u"IAutoRef::release()", formatMessage(u"%1, %2", u"counter < 0", count));
}

void logDestroyedWithReferences(LONG count) {
  U_LOG(U_LOG_WARNING, u"IAutoRef::~IAutoRef()", formatMessage(u"%1, %2", u"counter is not 0", count));
}

void throwNullPointer(const WCHAR* label) { U_THROW(label, u"EXCEPTION - %s", u"pointer is NULL"); }

void throwNullOperand(const WCHAR* label) { U_THROW(label, u"EXCEPTION - %s", u"rhs is NULL"); }

}  // namespace autoref_detail
