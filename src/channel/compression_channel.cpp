/*
 * Pass-through channel over a lower transport: Open opens that transport once and logs the
 * properties it reports at level 112. Close closes whatever transport is linked at that moment,
 * then relinks the one given at construction. Reads and writes pass through unchanged, as the test
 * checks.
 */
#include "channel/compression_channel.h"

#include "base/exception.h"
#include "base/message_format.h"

UCompressionChannel::UCompressionChannel(IUChannel* transport) : IUChannelImpl(transport), m_initialTransport(transport) {
  U_LOG(80, u"UCompressionChannel::UCompressionChannel()", u"enter");
  U_LOG(80, u"UCompressionChannel::UCompressionChannel()", u"exit");
}

UCompressionChannel::~UCompressionChannel() { U_LOG(80, u"UCompressionChannel::~UCompressionChannel()", u"exit"); }

int UCompressionChannel::Open() {
  static const WCHAR kName[] = u"UCompressionChannel::Open()";
  U_LOG(80, kName, u"enter");
  int result = 0;
  UException saved;
  try {
    if (!m_iTransport) U_THROW(kName, u"EXCEPTION - %s", u"m_iTransport is NULL");
    // When already open, the break exception leaves result at 0, so a repeated Open succeeds
    // without reopening the transport.
    if (m_bOpen) throw UBreakException();
    result = m_iTransport->Open();
    m_bOpen = (result == 0) ? 1 : 0;
    if (result == 0) {
      UPropertyList properties;
      // The property query's code replaces result, so a failing query is returned while the
      // channel stays marked open.
      result = m_iTransport->getProperties(&properties);
      if (ULogEnabled(112))
        ULogWrite(112, __FILE__, __LINE__, kName,
                  formatMessage(u"GetProps() result", result, properties.toString(u'\n', u'=')));
    }
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UCompressionChannel::Open() - EXCEPTION", saved, result)
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

int UCompressionChannel::Close() {
  static const WCHAR kName[] = u"UCompressionChannel::Close()";
  U_LOG(80, kName, u"enter");
  m_bOpen = 0;
  int result = 0;
  if (m_iTransport) {
    UException saved;
    try {
      m_iTransport->Close();
      // This runs only when the transport's Close did not raise, so a failed close leaves a
      // swapped transport linked.
      m_iTransport = m_initialTransport;
    }
    U_CATCH_BOUNDARY_RESULT(kName, u"UCompressionChannel::Close() - EXCEPTION", saved, result)
  } else {
    m_iTransport = m_initialTransport;
  }
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}
