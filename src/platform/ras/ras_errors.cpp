// The texts of the errors the remote-access functions report.
#include <cstring>

#include "platform/errors.h"
#include "platform/ras.h"

namespace {

// Pairs one error code with its fixed message; kTexts is searched from the front, so if a code
// were listed twice only its first text would ever be returned.
struct ErrorText {
  UINT code;
  const char16_t* text;
};

// The dial's and the link's failures, the phonebook's, and the few system codes a link reports
// (a TUN device the system refuses, a phone number that names no listener).
const ErrorText kTexts[] = {
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BUFFER_TOO_SMALL, u"The buffer is too small."},
    {ERROR_CANNOT_OPEN_PHONEBOOK, u"The system could not open the phone book file."},
    {ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, u"The system could not find the phone book entry for this connection."},
    {ERROR_PORT_DISCONNECTED, u"The connection was terminated by the remote computer before it could be completed."},
    {ERROR_INVALID_SIZE, u"The structure size is incorrect."},
    {ERROR_PORT_NOT_AVAILABLE,
     u"The modem (or other connecting device) is already in use or is not configured properly."},
    {ERROR_NO_ANSWER, u"The remote computer did not respond."},
    {ERROR_PPP_TIMEOUT, u"The connection was terminated because the remote computer did not respond in a timely manner."},
    {ERROR_PPP_REMOTE_TERMINATED, u"The connection was terminated by the remote computer."},
    {ERROR_PPP_NO_PROTOCOLS_CONFIGURED,
     u"A connection to the remote computer could not be established. You might need to change the network settings "
     u"for this connection."},
    {ERROR_PPP_NO_RESPONSE, u"The remote computer did not respond."},
    {ERROR_PPP_INVALID_PACKET, u"Invalid data was received from the remote computer. This data was ignored."},
    {ERROR_PHONE_NUMBER_TOO_LONG, u"The phone number, including prefix and suffix, is too long."},
    {ERROR_PROJECTION_NOT_COMPLETE, u"The projection result information is not yet available."},
    {ERROR_PPP_NOT_CONVERGING, u"Your computer and the remote computer could not agree on PPP control protocols."},
    {ERROR_PPP_CP_REJECTED,
     u"A connection to the remote computer could not be completed. You might need to adjust the protocols on this "
     u"computer."},
    {ERROR_PPP_LCP_TERMINATED, u"The PPP link control protocol was terminated."},
    {ERROR_PPP_REQUIRED_ADDRESS_REJECTED, u"The requested address was rejected by the server."},
    {ERROR_PPP_NCP_TERMINATED, u"The remote computer terminated the control protocol."},
    {ERROR_PPP_LOOPBACK_DETECTED, u"Loopback was detected."},
    {ERROR_PPP_NO_ADDRESS_ASSIGNED, u"The server did not assign an address."},
    {ERROR_AUTOMATIC_VPN_FAILED,
     u"The remote connection was not made because the attempted VPN tunnels failed. The VPN server might be "
     u"unreachable."},
    {ERROR_NO_AUTH_PROTOCOL_AVAILABLE, u"The remote computer asks for an authentication protocol this computer does not use."},
};

}  // namespace

// Looks ResourceId up in kTexts and copies the whole text, terminator included, into lpszString;
// cBufSize counts characters, not bytes, and the buffer is written only when the entire text fits.
DWORD RasGetErrorStringW(UINT ResourceId, LPWSTR lpszString, DWORD cBufSize) {
  // A null buffer is refused before any lookup, so the answer is the same whether or not the code
  // has a text.
  if (!lpszString) return ERROR_INVALID_PARAMETER;
  for (const ErrorText& entry : kTexts) {
    if (entry.code != ResourceId) continue;
    size_t length = 0;
    while (entry.text[length]) ++length;
    // The terminator needs room too: a 20-character text needs cBufSize of at least 21, and with
    // exactly 20 the call answers ERROR_INSUFFICIENT_BUFFER and leaves the buffer untouched.
    if (length + 1 > cBufSize) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(lpszString, entry.text, (length + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
  }
  // A code with no entry answers the same ERROR_INVALID_PARAMETER as a null buffer, so a caller
  // cannot tell the two cases apart from the result alone.
  return ERROR_INVALID_PARAMETER;
}
