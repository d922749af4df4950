/*
 * Out-of-line throws for the frame template: a null input in accept, and an unready frame in
 * serialize.
 */
#include "base/frame_base.h"

#include "base/exception.h"

namespace frame_detail {

void throwBufferNull() { U_THROW(u"UFrame::accept()", u"EXCEPTION - %s", u"buffer is NULL"); }

void throwNotReady() { U_THROW(u"UXBufPtr::serialize()", u"EXCEPTION - %s", u"is not ready"); }

}  // namespace frame_detail
