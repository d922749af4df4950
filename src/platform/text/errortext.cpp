/*
 * Answers FormatMessageW for system message ids from a fixed table of English texts, with no
 * module tables and no insert substitution. The call checks flags, language and buffer first.
 * FindText then looks the text up by code, unwrapping Win32 errors carried in HRESULTs. A text
 * holding %1 to %9 is refused unless inserts are ignored. The text is then copied into the
 * caller's buffer or into a LocalAlloc block handed back through lpBuffer. A failure returns 0
 * with the last error set, and success returns the length in WCHAR units without the terminator.
 */
#include "platform/errortext.h"

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// One table row. Every row's text ends with \r\n, which FormatMessageW copies and counts in its
// result.
struct ErrorText {
  // Compared as a whole DWORD, so Win32 codes and HRESULTs share one table: 5 and 0x80004005 are
  // separate rows.
  DWORD code;
  // Static UTF-16 text, handed out by pointer and copied by the caller, never freed.
  const char16_t* text;
};

// Add a row when the programs log a new code.
const ErrorText kErrorTexts[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {18, u"There are no more files.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {65, u"Network access is denied.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {110, u"The system cannot open the device or file specified.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {160, u"One or more arguments are not correct.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {298, u"Too many posts were made to a semaphore.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1015,
     u"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
     u"system's memory image of the file is corrupted, or the file could not be recovered because the alternate "
     u"copy or log was absent or corrupted.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1051, u"A stop control has been sent to a service that other running services are dependent on.\r\n"},
    {1052, u"The requested control is not valid for this service.\r\n"},
    {1053, u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, u"An instance of the service is already running.\r\n"},
    {1057, u"The account name is invalid or does not exist, or the password is invalid for the account name "
           u"specified.\r\n"},
    {1058,
     u"The service cannot be started, either because it is disabled or because it has no enabled devices "
     u"associated with it.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1061, u"The service cannot accept control messages at this time.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1063, u"The service process could not connect to the service controller.\r\n"},
    {1072, u"The specified service has been marked for deletion.\r\n"},
    {1073, u"The specified service already exists.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1150, u"The specified program requires a newer version of Windows.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1231,
     u"The network location cannot be reached. For information about network troubleshooting, see Windows "
     u"Help.\r\n"},
    {1294,
     u"The service notification client is lagging too far behind the current state of services in the "
     u"machine.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1700, u"The string binding is invalid.\r\n"},
    {1701, u"The binding handle is not the correct type.\r\n"},
    {1702, u"The binding handle is invalid.\r\n"},
    {1703, u"The RPC protocol sequence is not supported.\r\n"},
    {1704, u"The RPC protocol sequence is invalid.\r\n"},
    {1705, u"The string universal unique identifier (UUID) is invalid.\r\n"},
    {1706, u"The endpoint format is invalid.\r\n"},
    {1707, u"The network address is invalid.\r\n"},
    {1708, u"No endpoint was found.\r\n"},
    {1713, u"The RPC server is already listening.\r\n"},
    {1714, u"No protocol sequences have been registered.\r\n"},
    {1715, u"The RPC server is not listening.\r\n"},
    {1716, u"The manager type is unknown.\r\n"},
    {1717, u"The interface is unknown.\r\n"},
    {1718, u"There are no bindings.\r\n"},
    {1720, u"The endpoint cannot be created.\r\n"},
    {1721, u"Not enough resources are available to complete this operation.\r\n"},
    {1722, u"The RPC server is unavailable.\r\n"},
    {1723, u"The RPC server is too busy to complete this operation.\r\n"},
    {1724, u"The network options are invalid.\r\n"},
    {1725, u"There are no remote procedure calls active on this thread.\r\n"},
    {1726, u"The remote procedure call failed.\r\n"},
    {1727, u"The remote procedure call failed and did not execute.\r\n"},
    {1728, u"A remote procedure call (RPC) protocol error occurred.\r\n"},
    {1730, u"The transfer syntax is not supported by the RPC server.\r\n"},
    {1732, u"The universal unique identifier (UUID) type is not supported.\r\n"},
    {1734, u"The array bounds are invalid.\r\n"},
    {1740, u"The endpoint is a duplicate.\r\n"},
    {1742, u"The maximum number of calls is too small.\r\n"},
    {1745, u"The procedure number is out of range.\r\n"},
    {1746, u"The binding does not contain any authentication information.\r\n"},
    {1747, u"The authentication service is unknown.\r\n"},
    {1748, u"The authentication level is unknown.\r\n"},
    {1749, u"The security context is invalid.\r\n"},
    {1750, u"The authorization service is unknown.\r\n"},
    {1751, u"The entry is invalid.\r\n"},
    {1752, u"The server endpoint cannot perform the operation.\r\n"},
    {1753, u"There are no more endpoints available from the endpoint mapper.\r\n"},
    {1764, u"The requested operation is not supported.\r\n"},
    {1765, u"No security context is available to allow impersonation.\r\n"},
    {1766, u"An internal error occurred in a remote procedure call (RPC).\r\n"},
    {1775, u"A null context handle was passed from the client to the host during a remote procedure call.\r\n"},
    {1777, u"The context handle changed during a remote procedure call.\r\n"},
    {1778, u"The binding handles passed to a remote procedure call do not match.\r\n"},
    {1780, u"A null reference pointer was passed to the stub.\r\n"},
    {1781, u"The enumeration value is out of range.\r\n"},
    {1783, u"The stub received bad data.\r\n"},
    {1804, u"The specified datatype is invalid.\r\n"},
    {1812, u"The specified image file did not contain a resource section.\r\n"},
    {1813, u"The specified resource type cannot be found in the image file.\r\n"},
    {1814, u"The specified resource name cannot be found in the image file.\r\n"},
    {1815, u"The specified resource language ID cannot be found in the image file.\r\n"},
    {1818, u"The remote procedure call was cancelled.\r\n"},
    {1821, u"The requested authentication level is not supported.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
    {5010, u"The object already exists.\r\n"},
    {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {10014, u"The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
    {10022, u"An invalid argument was supplied.\r\n"},
    {10035, u"A non-blocking socket operation could not be completed immediately.\r\n"},
    {10038, u"An operation was attempted on something that is not a socket.\r\n"},
    {10040,
     u"A message sent on a datagram socket was larger than the internal message buffer or some other network "
     u"limit, or the buffer used to receive a datagram into was smaller than the datagram itself.\r\n"},
    {10044, u"The support for the specified socket type does not exist in this address family.\r\n"},
    {10047, u"An address incompatible with the requested protocol was used.\r\n"},
    {10048, u"Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10049, u"The requested address is not valid in its context.\r\n"},
    {10050, u"A socket operation encountered a dead network.\r\n"},
    {10051, u"A socket operation was attempted to an unreachable network.\r\n"},
    {10053, u"An established connection was aborted by the software in your host machine.\r\n"},
    {10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
    {10055,
     u"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     u"because a queue was full.\r\n"},
    {10057,
     u"A request to send or receive data was disallowed because the socket is not connected and (when sending on a "
     u"datagram socket using a sendto call) no address was supplied.\r\n"},
    {10058,
     u"A request to send or receive data was disallowed because the socket had already been shut down in that "
     u"direction by a previous shutdown call.\r\n"},
    {10060,
     u"A connection attempt failed because the connected party did not properly respond after a period of time, "
     u"or established connection failed because connected host has failed to respond.\r\n"},
    {10061, u"No connection could be made because the target machine actively refused it.\r\n"},
    {10065, u"A socket operation was attempted to an unreachable host.\r\n"},
    {10093, u"Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {10109, u"The specified class was not found.\r\n"},
    {11001, u"No such host is known.\r\n"},
    {11002,
     u"This is usually a temporary error during hostname resolution and means that the local server did not "
     u"receive a response from an authoritative server.\r\n"},
    {11003, u"A non-recoverable error occurred during a database lookup.\r\n"},
    {11004, u"The requested name is valid, but no data of the requested type was found.\r\n"},
    {12001, u"No more handles could be generated at this time.\r\n"},
    {12002, u"The operation timed out.\r\n"},
    {12004, u"An internal error occurred in the HTTP client.\r\n"},
    {12005, u"The URL is invalid.\r\n"},
    {12006, u"The URL does not use a recognized protocol.\r\n"},
    {12007, u"The server name or address could not be resolved.\r\n"},
    {12009, u"The option is invalid.\r\n"},
    {12010, u"The length of an option is incorrect for the type of option.\r\n"},
    {12011, u"The option value cannot be set.\r\n"},
    {12014, u"The password is incorrect.\r\n"},
    {12016, u"The requested operation is invalid.\r\n"},
    {12017,
     u"The operation was canceled, usually because the handle on which the request was operating was closed before the operation completed.\r\n"},
    {12018, u"The type of handle supplied is incorrect for this operation.\r\n"},
    {12019,
     u"The requested operation cannot be carried out because the handle supplied is not in the correct state.\r\n"},
    {12029, u"A connection with the server could not be established.\r\n"},
    {12030, u"The connection with the server was terminated abnormally.\r\n"},
    {12031, u"The connection with the server was reset.\r\n"},
    {12032, u"The request must be sent again.\r\n"},
    {12037, u"The certificate date is invalid or has expired.\r\n"},
    {12038, u"The host name in the certificate is invalid or does not match.\r\n"},
    {12039, u"The request is being redirected from a non-secure to a secure connection.\r\n"},
    {12040, u"The request is being redirected from a secure to a non-secure connection.\r\n"},
    {12043, u"Data is being posted on a non-secure connection.\r\n"},
    {12044, u"The server is requesting client authentication.\r\n"},
    {12045, u"The certificate authority is invalid or incorrect.\r\n"},
    {12055, u"The certificate contains errors.\r\n"},
    {12056, u"The revocation status of the certificate could not be checked.\r\n"},
    {12057,
     u"Revocation of the certificate could not be checked because the revocation server was offline.\r\n"},
    {12150, u"The requested header could not be located.\r\n"},
    {12152, u"The server response could not be parsed.\r\n"},
    {12153, u"The supplied header is invalid.\r\n"},
    {12154, u"The request made to HttpQueryInfo is invalid.\r\n"},
    {12155, u"The header could not be added because it already exists.\r\n"},
    {12156,
     u"The redirection failed because either the scheme changed or all attempts made to redirect failed.\r\n"},
    {12157, u"An error occurred in the secure channel support.\r\n"},
    {12169, u"The certificate is invalid.\r\n"},
    {15007, u"The specified channel could not be found.\r\n"},
    {0x80004001u, u"Not implemented\r\n"},
    {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},
    {0x80004004u, u"Operation aborted\r\n"},
    {0x80004005u, u"Unspecified error\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n"},
    {0x80090006u, u"Invalid Signature.\r\n"},
    {0x80090008u, u"Invalid algorithm specified.\r\n"},
    {0x80090015u, u"Provider's public key is invalid.\r\n"},
    {0x80090322u, u"The target principal name is incorrect.\r\n"},
    {0x80091002u, u"Unknown cryptographic algorithm.\r\n"},
    {0x80091004u, u"Invalid cryptographic message type.\r\n"},
    {0x80091007u, u"The hash value is not correct.\r\n"},
    {0x80091008u, u"The index value is not valid.\r\n"},
    {0x8009100Fu, u"The cryptographic message does not contain all of the requested attributes.\r\n"},
    {0x80092002u, u"An error occurred during encode or decode operation.\r\n"},
    {0x80092003u, u"An error occurred while reading or writing to a file.\r\n"},
    {0x80092004u, u"Cannot find object or property.\r\n"},
    {0x80092005u, u"The object or property already exists.\r\n"},
    {0x80092009u, u"Cannot find the requested object.\r\n"},
    {0x8009200Au, u"An unexpected cryptographic message type was encountered.\r\n"},
    {0x8009200Fu, u"The store was closed while it still had certificates in use.\r\n"},
    {0x80092013u, u"The revocation function was unable to check revocation because the revocation server was offline.\r\n"},
    {0x80093100u, u"ASN1 internal encode or decode error.\r\n"},
    {0x80093102u, u"ASN1 unexpected end of data.\r\n"},
    {0x8009310Bu, u"ASN1 bad tag value met.\r\n"},
    {0x80096002u, u"The certificate for the signer of the message is invalid or not found.\r\n"},
    {0x80096004u, u"The signature of the certificate cannot be verified.\r\n"},
    {0x80096010u, u"The digital signature of the object did not verify.\r\n"},
    {0x80096019u, u"A certificate's basic constraint extension has not been observed.\r\n"},
    {0x800B0001u, u"Unknown trust provider.\r\n"},
    {0x800B0002u, u"The trust verification action specified is not supported by the specified trust provider.\r\n"},
    {0x800B0003u, u"The form specified for the subject is not one supported or known by the specified trust provider.\r\n"},
    {0x800B0100u, u"No signature was present in the subject.\r\n"},
    {0x800B0101u,
     u"A required certificate is not within its validity period when verifying against the current system clock "
     u"or the timestamp in the signed file.\r\n"},
    {0x800B0109u,
     u"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     u"provider.\r\n"},
    {0x800B010Au, u"A certificate chain could not be built to a trusted root authority.\r\n"},
    {0x800B010Bu, u"Generic trust failure.\r\n"},
    {0x800B010Du, u"The certification path terminates with the test root which is not trusted with the current policy settings.\r\n"},
    {0x800B010Fu, u"The certificate's CN name does not match the passed value.\r\n"},
    {0x800B0110u, u"The certificate is not valid for the requested usage.\r\n"},
};

// Linear search in which the first row with the code wins. Example: 0x80070005 has no row, its low
// half is 5, and the text returned is "Access is denied.\r\n". The recursion goes at most one
// level deep, because the masked code has a zero high half and cannot match the test again.
const char16_t* FindText(DWORD code) {
  for (const auto& e : kErrorTexts)
    if (e.code == code) return e.text;
  // A Win32 error wrapped in an HRESULT has the Win32 error's text.
  if ((code & 0xFFFF0000u) == 0x80070000u) return FindText(code & 0xFFFFu);
  // Reached for unknown codes, and for wrapped codes whose low half has no row.
  return nullptr;
}

// Only the primary language, the low 10 bits, counts; 0 is neutral. Example: 0x0409 gives 9,
// English, and is accepted, so any English sublanguage works. 0x0407 gives 7 and is refused, even
// though the table has the text.
bool KnownLanguage(DWORD lang) {
  const DWORD primary = lang & 0x3FF;
  return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

// True when the text holds %1 to %9, the inserts FormatMessage would replace; code 317's text has
// %1 and %2. For a % at the very end, p[1] reads the terminator, which is still within the string.
bool HasInserts(const char16_t* text) {
  for (const char16_t* p = text; *p; ++p)
    if (p[0] == u'%' && p[1] >= u'1' && p[1] <= u'9') return true;
  return false;
}

}  // namespace

// Serves only the system table: the source pointer is ignored, and inserts are never substituted.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                     va_list* Arguments) {
  // Formatting a caller's string is not supported, whatever other flags are set.
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  // A source flag and a place for the result are both required, with or without ALLOCATE_BUFFER.
  if (!(dwFlags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) || !lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Checked before the lookup, so an unsupported language fails even for a code the table lacks.
  if (!KnownLanguage(dwLanguageId)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  // No module of these programs has a message table of its own.
  const char16_t* text = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ? FindText(dwMessageId) : nullptr;
  // Reached with only FORMAT_MESSAGE_FROM_HMODULE set, or for a code with no row.
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // A text with inserts is refused unless the caller asked to ignore them; in that case %1 and %2
  // come back literally. The error tells a missing argument list (invalid parameter) apart from
  // arguments this code cannot substitute (not implemented).
  if (!(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) && HasInserts(text)) {
    SetLastError(Arguments ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Length in units without the terminator. The copies below move the char16_t text into WCHAR
  // storage unit for unit.
  const size_t length = std::char_traits<char16_t>::length(text);
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // nSize acts as a minimum: the block holds the larger of the text plus terminator or nSize
    // units. Example: code 5 is 19 units, so nSize 0 gives a 20-unit block, while nSize 64 gives
    // 64.
    size_t chars = length + 1 > nSize ? length + 1 : nSize;
    auto* block = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
    if (!block) return 0;  // LocalAlloc set the error
    // Copies the terminator too. With this flag, lpBuffer is really the address of an LPWSTR that
    // receives the block, and the caller owns the block afterwards.
    memcpy(block, text, (length + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
  } else {
    // nSize counts units and must hold the terminator. Code 5's 19 units need nSize of at least
    // 20; with 19 the call fails with ERROR_INSUFFICIENT_BUFFER and nothing is written.
    if (nSize < length + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(lpBuffer, text, (length + 1) * sizeof(WCHAR));
  }
  // The count leaves out the terminator but includes the trailing \r\n, so code 5 returns 19.
  return static_cast<DWORD>(length);
}
