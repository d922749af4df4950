// The signed pre-logon: a token request, then the pre-inspection request carrying the agent
// information, the token and an HMAC-MD5 signature under the configured key.
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/md5.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_info.h"
#include "base/url.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"

namespace {

// Key size in bytes. It equals the MD5 block size, so SignPrelogonMessage XORs the key into its
// pads directly, without hashing it first.
constexpr int kKeyLength = 64;

// Any nonzero flag gives "yes" and zero gives "no".
LPCWSTR YesNo(int flag) { return flag ? u"yes" : u"no"; }

// Raises with code -1. The callers' catch boundaries turn it into their failure result.
[[noreturn]] void Deny(LPCWSTR function, unsigned int line, LPCWSTR text) {
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s", text);
}

// The key from its setting: 128 hex digits. False when it is missing or malformed.
bool ReadKey(BYTE key[kKeyLength]) {
  // The key is read from the 64-bit view of the machine hive. An absent value reads as an empty
  // string and then fails the length check below.
  CString text = SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess",
                                      kPrelogonKeyValueName, u"", KEY_WOW64_64KEY);
  const CString hex = Trimmed(text);
  ClearString(text);
  // The text must be exactly 128 characters after trimming. Any other length, empty included,
  // fails without any digit being looked at.
  bool ok = hex.GetLength() == kKeyLength * 2;
  for (int i = 0; ok && i < kKeyLength; ++i) {
    int value = 0;
    for (int j = 0; j < 2; ++j) {
      const WCHAR c = hex[i * 2 + j];
      // Each byte comes from two hex digits of either case, high digit first: "0aFF" gives key[0]
      // = 0x0A and key[1] = 0xFF.
      const int digit = (c >= u'0' && c <= u'9') ? c - u'0'
                        : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                        : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                                   : -1;
      // A bad digit ends the outer loop after this byte. The byte written from it is discarded by
      // the wipe below.
      if (digit < 0) ok = false;
      value = value * 16 + digit;
    }
    key[i] = static_cast<BYTE>(value);
  }
  CString wipe = hex;
  ClearString(wipe);
  // On failure, no partial key stays in the caller's buffer.
  if (!ok) std::memset(key, 0, kKeyLength);
  return ok;
}

}  // namespace

// Builds the agent info used when no device record is available. A null landing URI or app id
// becomes an empty element, and so does the locked mode when its pointer is null.
CString BuildAgentInfoShort(LPCWSTR version, LPCWSTR type, int javascript, const int* lockedMode, LPCWSTR landingUri,
                            LPCWSTR appId) {
  // Version "1.0" gets a fixed element and ignores every other argument.
  if (CString(version) == u"1.0")
    return u"<agent_info><type>standalone</type><version>1.0</version><platform>Win32</platform></agent_info>";
  CString out;
  out.Format(
      u"<agent_info><type>%s</type><version>%s</version><platform>%s</platform><cpu>%s</cpu><javascript>%s</javascript>"
      u"<activex>%s</activex><plugin>no</plugin><landinguri>%s</landinguri><lockedmode>%s</lockedmode><hostname>%s</"
      u"hostname><app_id>%s</app_id></agent_info>",
      type, version, static_cast<LPCWSTR>(GetOSShortName()), static_cast<LPCWSTR>(GetPlatform()), YesNo(javascript),
      YesNo(javascript), landingUri ? landingUri : u"", lockedMode ? YesNo(*lockedMode) : u"",
      static_cast<LPCWSTR>(SGetEncodedHostName()), appId ? appId : u"");
  return out;
}

// Builds the agent info from a device record. An empty record string either falls back to local
// data or is left out, and a null device behaves as a record whose strings are all empty.
CString BuildAgentInfo(LPCWSTR version, LPCWSTR type, const UEventInfoRecord* device, LPCWSTR landingUri) {
  if (CString(version) == u"1.0")
    return u"<agent_info><type>standalone</type><version>1.0</version><platform>Win32</platform></agent_info>";
  UEventInfoRecord empty;
  const UEventInfoRecord& d = device ? *device : empty;
  // strings: cpu, platform, model, platformVersion, imei, macAddress, uniqueId, serialNumber,
  // reserved, vendorData, appId, appVersion.
  static const struct {
    int index;
    LPCWSTR element;
  } kOptional[] = {{2, u"model"},     {3, u"platform_version"}, {4, u"imei"},   {5, u"mac_address"}, {6, u"unique_id"},
                   {7, u"serial_number"}, {9, u"vendor_data"},  {10, u"app_id"}, {11, u"app_version"}};
  // Indices 0 and 1 serve as cpu and platform below, and index 8 is never emitted. A listed string
  // that is empty adds no element.
  CString optional;
  for (const auto& item : kOptional) {
    if (d.strings[item.index].GetLength() == 0) continue;
    optional += formatMessage(u"<%1>%2</%1>", item.element, d.strings[item.index]).str();
  }
  const CString hostName = SGetEncodedHostName();
  if (hostName.GetLength()) optional += formatMessage(u"<hostname>%1</hostname>", hostName).str();
  // The jailbreak element is always present, with "yes" for any nonzero number4. The hostname
  // element is added only when the host name is non-empty.
  optional += formatMessage(u"<jailbreak>%1</jailbreak>", YesNo(static_cast<int>(d.number4))).str();
  // The record's cpu and platform win. When they are empty, the same local values as in
  // BuildAgentInfoShort are used.
  const CString cpu = d.strings[0].GetLength() ? d.strings[0] : GetPlatform();
  const CString platform = d.strings[1].GetLength() ? d.strings[1] : GetOSShortName();
  CString out;
  // number2 gives javascript, number3 gives activex and number1 gives plugin. The optional
  // elements follow the landing URI in the order built above.
  out.Format(
      u"<agent_info><type>%s</type><version>%s</version><platform>%s</platform><cpu>%s</cpu><javascript>%s</javascript>"
      u"<activex>%s</activex><plugin>%s</plugin><landinguri>%s</landinguri>%s</agent_info>",
      type, version, static_cast<LPCWSTR>(platform), static_cast<LPCWSTR>(cpu), YesNo(static_cast<int>(d.number2)),
      YesNo(static_cast<int>(d.number3)), YesNo(static_cast<int>(d.number1)), landingUri ? landingUri : u"",
      static_cast<LPCWSTR>(optional));
  return out;
}

// Returns the HMAC-MD5 of message under the configured key, Base64 encoded, so the 16 digest bytes
// become 24 characters. The result is empty when there is no valid key or when the message
// converts to no bytes.
CString SignPrelogonMessage(const CString& message) {
  BYTE key[kKeyLength];
  if (!ReadKey(key)) {
    U_LOG(U_LOG_ERROR, u"SignPrelogonMessage", u"the pre-logon signing key is not configured");
    return CString();
  }
  AutoMemory bytes;
  // The message is converted to ANSI code page bytes before it is hashed.
  const int length = StringToByteStream(message, bytes, CP_ACP);
  CString out;
  if (length > 0) {
    BYTE pad[kKeyLength];
    BYTE inner[16];
    BYTE outer[16];
    CMD5 md5;
    // The inner pad is the key XOR 0x36, hashed ahead of the message.
    for (int i = 0; i < kKeyLength; ++i) pad[i] = key[i] ^ 0x36;
    md5.Init();
    md5.Update(pad, kKeyLength);
    // The message part hashed is the converted block up to its first zero byte.
    md5.Update(bytes.getBlock(), static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes.getBlock()))));
    md5.Final(inner);
    // The outer pad is the key XOR 0x5c, hashed ahead of the 16-byte inner digest.
    for (int i = 0; i < kKeyLength; ++i) pad[i] = key[i] ^ 0x5c;
    md5.Init();
    md5.Update(pad, kKeyLength);
    md5.Update(inner, 16);
    md5.Final(outer);
    EncodeBase64(outer, 16, out);
    // The pad here and the key below are zeroed before returning, so no key bytes stay on the
    // stack.
    std::memset(pad, 0, sizeof pad);
  }
  std::memset(key, 0, sizeof key);
  return out;
}

// Asks the gateway for a logon token with a GET that sends no cookie. Returns the text of
// data/token, or empty on any failure, and keeps the answer's session cookie in m_strSessionId for
// the next request.
CString ULumbrix::getLumbrixToken() {
  static const WCHAR kName[] = u"ULumbrix::getLumbrixToken";
  CString token;
  int unused = 0;
  UException saved;
  try {
    CString path = u"/my.logon.php3?outform=xml&client_version=2.0&get_token=1&unique=";
    // A random suffix makes each request URL distinct.
    path += SGetRandomHexString(8);
    UHTTPResponse response;
    const CString answer = doGetRequest(m_strServer, m_nPort, m_nScheme, m_strSessionId, path,
                                        m_dwFlags | REQUEST_NO_COOKIE, kMaxRedirects, response, m_pEventHandler);
    U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2", u"response", answer));
    token = getNode(getNode(answer, u"data", 0, CString()), u"token", 0, CString());
    U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2", u"token", token));
    ParseSessionCookie(response, m_strSessionId);
  }
  // Exceptions end here. unused receives the boundary's result, which this method discards.
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::getLumbrixToken - EXCEPTION", saved, unused)
  return token;
}

// Sends the Base64 client value as pre_inspection and reads the form's name/value pairs.
// client_data is returned, and username and password are written to user and password. Returns
// empty on failure.
CString ULumbrix::sendPrelogonClientData(LPCWSTR value, CString& user, CString& password) {
  static const WCHAR kName[] = u"ULumbrix::sendPrelogonClientData";
  CString clientData;
  int unused = 0;
  UException saved;
  try {
    CString path;
    path.Format(u"/my.logon.php3?outform=xml&client_version=2.0&pre_inspection=%s&check=1&unique=%s", value,
                static_cast<LPCWSTR>(SGetRandomHexString(8)));
    const CString answer =
        doGetRequestBody(m_strServer, m_nPort, m_strSessionId, path, m_dwFlags | REQUEST_NO_COOKIE, 0, m_pEventHandler);
    // The path carries the signed client value, so it is wiped once the request has been sent.
    ClearString(path);
    if (getNode(answer, u"form", 0, CString()).GetLength() == 0) Deny(kName, __LINE__, u"node <form> was not found");
    const CString parameters = getNode(answer, u"parameters", 0, CString());
    if (parameters.GetLength() == 0) Deny(kName, __LINE__, u"node <parameters> was not found");
    // Names and values are paired by index, the i-th name with the i-th value. The walk ends at
    // the first missing or empty name.
    int i = 0;
    for (;; ++i) {
      const CString name = getNode(parameters, u"name", i, CString());
      if (name.GetLength() == 0) break;
      const CString item = getNode(parameters, u"value", i, CString());
      // A later duplicate overwrites an earlier one, and unknown names are ignored.
      if (name == u"client_data") clientData = item;
      else if (name == u"username") user = item;
      else if (name == u"password") password = item;
    }
    // A parameters element with no name at all counts as a failure.
    if (i == 0) Deny(kName, __LINE__, u"node <name> was not found");
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::sendPrelogonClientData - EXCEPTION", saved, unused)
  return clientData;
}

// Runs the full pre-logon: token, agent info, signed message, then the form values. result stays 0
// unless the catch boundary sets it, and clientData is empty whenever the pre-logon did not
// complete.
int ULumbrix::DoPrelogon(CString& clientData, CString& user, CString& password) {
  static const WCHAR kName[] = u"ULumbrix::DoPrelogon";
  int result = 0;
  UException saved;
  try {
    // Cleared first so that a failure leaves no earlier data behind and the token request opens a
    // fresh session.
    ClearString(clientData);
    ClearString(m_strSessionId);
    const CString token = getLumbrixToken();
    if (token.GetLength() == 0) {
      U_LOG(U_LOG_ERROR, kName,
            u"Failed to obtain logon token: prelogon is not enabled or Lumbrix server has version below 5.5");
      return 0;
    }
    UEventInfoRecord device;
    // 3 stands for no record. Only a status of 0 from the event handler selects the full agent
    // info.
    int status = 3;
    if (m_pEventHandler)
      if (IUEventHandler2* second = m_pEventHandler->GetEventHandler2()) status = second->GetInfoRecord(device);
    // With HTTPS, the plain HTTP flag is dropped for the requests that follow.
    if (m_nScheme == URL_SCHEME_HTTPS) m_dwFlags &= ~static_cast<DWORD>(REQUEST_PLAIN_HTTP);
    const int slash = m_strServer.Find(u'/');
    CString landing = u"/";
    // The landing URI is "/" plus the trimmed text after the server's first slash: "host/portal"
    // gives "/portal", and "host" gives "/".
    if (slash >= 0) landing += Trimmed(m_strServer.Mid(slash + 1));
    const int locked = 0;
    const CString agent = status == 0 ? BuildAgentInfo(u"2.0", u"standalone", &device, landing)
                                      : BuildAgentInfoShort(u"2.0", u"standalone", 0, &locked, landing, nullptr);
    CString message;
    // session and agent_result are sent empty. The signature is computed over exactly this text
    // and then appended after it.
    message.Format(u"session=%s&device_info=%s&agent_result=%s&token=%s", u"", static_cast<LPCWSTR>(agent), u"",
                   static_cast<LPCWSTR>(token));
    const CString signature = SignPrelogonMessage(message);
    // An unsigned message would only be refused: without a key the pre-logon is not sent.
    if (signature.GetLength() == 0) Deny(kName, __LINE__, u"logon denied page");
    message += u"&signature=";
    message += signature;
    std::string narrow(static_cast<size_t>(message.GetLength()), '\0');
    // Each character keeps only its low byte, so characters above U+00FF do not survive.
    for (int i = 0; i < message.GetLength(); ++i) narrow[static_cast<size_t>(i)] = static_cast<char>(message[i] & 0xFF);
    CString value;
    // The Base64 of the signed text becomes the pre_inspection query value.
    EncodeBase64(reinterpret_cast<const BYTE*>(narrow.data()), static_cast<int>(narrow.size()), value);
    clientData = sendPrelogonClientData(value, user, password);
    if (clientData.GetLength() == 0) Deny(kName, __LINE__, u"logon denied page");
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::DoPrelogon - EXCEPTION", saved, result)
  return result;
}
