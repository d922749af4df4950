// The tunnel-manager command lines byte for byte, the values that are refused before anything is
// sent, and the port-redirector resource id as the manager's reader gets it back.
#include "client/tunnel_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/hash_table.h"
#include "base/url.h"
#include "platform/utf.h"

namespace {

using vemto::clientAPI::TunnelManagerCommand;
namespace api = vemto::clientAPI;

// This is the ua item exactly as makeSessionCommand's two literal calls leave it. Any change to
// kSessionCommandUserAgent must change this string too.
const std::string kUa = "&ua=Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";

// Each case holds one expected line. build makes the command lazily so every case runs its own
// builder, and name labels a failed comparison.
struct LineCase {
  const char* name;
  std::function<TunnelManagerCommand()> build;
  std::string expected;
};

// The loopback listener with an empty host and port 0, so its lines start "host=&port=" and only
// resource_id varies. The DTLS cases build on this command as well.
TunnelManagerCommand OpenForResource(const CString& resourceId) {
  return api::makeOpenCommand(2, u"", 0, u"127.0.0.1", 44444, resourceId, true, false, 900000, 200, 0);
}

TEST(TunnelManagerCommandLine, EachCommandByteForByte) {
  // Each expected string includes the final line feed, because bytes() returns it.
  const std::vector<LineCase> cases = {
      {"session over https", [] { return api::makeSessionCommand(u"gw.example.com", 443, u"UFJPVEVDVEVE", true, 0); },
       "cmd=session&host=gw.example.com&port=443" + kUa +
           "&session=UFJPVEVDVEVE&SSLEnabled=1&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=1\n"},
      {"session over http", [] { return api::makeSessionCommand(u"10.1.2.3", 80, u"abc", false, 0); },
       "cmd=session&host=10.1.2.3&port=80" + kUa +
           "&session=abc&SSLEnabled=0&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=1\n"},
      {"session with a process id", [] { return api::makeSessionCommand(u"h", 8443, u"s", true, 4242); },
       "cmd=session&host=h&port=8443" + kUa +
           "&session=s&SSLEnabled=1&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=1&pid=4242\n"},
      {"open of the loopback listener", [] { return OpenForResource(u""); },
       "cmd=open&type=2&host=&port=&local_host=127.0.0.1&local_port=44444&port_auto_increment=1&fastpppmode=0"
       "&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200\n"},
      {"open with the DTLS and compression items",
       [] {
         TunnelManagerCommand command = OpenForResource(u"");
         // Appends tunnel_port_dtls, real_ip and dtls_v1_2_supported to the built open command,
         // then compression last.
         api::addDtlsItems(command, 4433, u"gw.example.com", true);
         api::addCompressionItem(command);
         return command;
       },
       "cmd=open&type=2&host=&port=&local_host=127.0.0.1&local_port=44444&port_auto_increment=1&fastpppmode=0"
       "&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200&tunnel_port_dtls=4433&real_ip=gw.example.com"
       "&dtls_v1_2_supported=1&compression=NegotiateGZIPCompression\n"},
      {"open with DTLS 1.0 only",
       [] {
         TunnelManagerCommand command = OpenForResource(u"");
         // Port 1 and a false flag show that these values go out as plain "1" and "0".
         api::addDtlsItems(command, 1, u"10.0.0.1", false);
         return command;
       },
       "cmd=open&type=2&host=&port=&local_host=127.0.0.1&local_port=44444&port_auto_increment=1&fastpppmode=0"
       "&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200&tunnel_port_dtls=1&real_ip=10.0.0.1"
       "&dtls_v1_2_supported=0\n"},
      {"open with every optional item",
       [] {
         // type -1 prints with its sign and 4294967295 passes unchanged. The empty local host and
         // local port 0 drop both local items, while resource_id, port and pid appear.
         return api::makeOpenCommand(-1, u"app.corp", 8080, u"", 0, u"/Common/na", false, true, 0, 4294967295u, 77);
       },
       "cmd=open&type=-1&host=app.corp&port=8080&resource_id=/Common/na&port_auto_increment=0&fastpppmode=1"
       "&tcp_reconnect_timeout=0&tcp_reconnect_delay=4294967295&pid=77\n"},
      {"close", [] { return api::makeCloseCommand(u"", 0, 2); }, "cmd=close&local_host=&local_port=0&type=2\n"},
      {"close of a named listener", [] { return api::makeCloseCommand(u"127.0.0.1", 44444, 255); },
       "cmd=close&local_host=127.0.0.1&local_port=44444&type=255\n"},
      {"start port redirector, plain id", [] { return api::makePortRedirectorCommand(true, u"na_res-1.x~"); },
       "cmd=start_port_redirector&resource_id=na_res-1.x~\n"},
      {"stop port redirector, id with separators",
       [] { return api::makePortRedirectorCommand(false, u"/Common/na res&x=1%\r\n"); },
       "cmd=stop_port_redirector&resource_id=%2FCommon%2Fna%20res%26x%3D1%25%0D%0A\n"},
      {"start port redirector, id beyond ASCII", [] { return api::makePortRedirectorCommand(true, u"r\u00e9s"); },
       "cmd=start_port_redirector&resource_id=r%C3%A9s\n"},
      {"start port redirector, empty id", [] { return api::makePortRedirectorCommand(true, u""); },
       "cmd=start_port_redirector&resource_id=\n"},
  };
  // The case name is streamed after a failure, so one run reports every line that differs.
  for (const LineCase& c : cases) EXPECT_EQ(c.expected, c.build().bytes()) << c.name;
}

// A host, an address or the open command's resource id that would add an item or a line is
// refused before the line is complete; the command being built keeps what it had.
TEST(TunnelManagerCommandLine, ValuesThatWouldAddItemsAreRefused) {
  // Each value holds '&', CR or LF. The lone "&" is refused even with nothing around it.
  const std::vector<CString> bad = {u"gw&cmd=exit", u"gw\r", u"gw\nexit", u"&"};
  for (const CString& value : bad) {
    // The UTF-8 form of the value, used only to label a failed expectation.
    const std::string shown =
        vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(value), static_cast<size_t>(value.GetLength()));
    EXPECT_THROW(api::makeSessionCommand(value, 443, u"s", true, 0), UException) << shown;
    EXPECT_THROW(api::makeCloseCommand(value, 0, 2), UException) << shown;
    EXPECT_THROW(api::makeOpenCommand(2, value, 0, u"", 0, u"", true, false, 1, 1, 0), UException) << shown;
    EXPECT_THROW(api::makeOpenCommand(2, u"", 0, value, 0, u"", true, false, 1, 1, 0), UException) << shown;
    // Here the value becomes the open command's resource_id, which text takes unencoded and so
    // refuses.
    EXPECT_THROW(OpenForResource(value), UException) << shown;
    TunnelManagerCommand command = OpenForResource(u"");
    // This snapshot is taken before the refused call. The comparison after the call shows that
    // addDtlsItems' copy left the command unchanged.
    const std::string before = command.bytes();
    EXPECT_THROW(api::addDtlsItems(command, 4433, value, true), UException) << shown;
    EXPECT_EQ(before, command.bytes()) << shown;
  }
}

// The manager reads the line byte by byte into text, splits it into items and percent-decodes
// the port-redirector id: it gets the id's bytes back, and no item besides "cmd" and
// "resource_id".
TEST(TunnelManagerCommandLine, RedirectorIdComesBackThroughTheReader) {
  // These ids hold '&', '=', percent signs, spaces, non-ASCII characters and a CR LF pair. "%41%"
  // comes back as "%41%" only because each of its '%' characters goes out as %25.
  const std::vector<CString> ids = {
      u"plain", u"/Common/na&cmd=exit", u"a=b=c", u"%41%", u" lead and trail ", u"r\u00e9s\u4e2d", u"x\r\ny"};
  for (const CString& id : ids) {
    const std::string bytes = api::makePortRedirectorCommand(true, id).bytes();
    ASSERT_EQ('\n', bytes.back());
    std::u16string asRead;  // one unit per byte, as the reader's readln makes them
    // Skips the last byte, which is the line feed asserted just above.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) asRead.push_back(static_cast<unsigned char>(bytes[i]));
    UPropertyList items;
    // Splits at '&' into items and at '=' into key and value. An unencoded '&' in the id would
    // create an extra item.
    items.ParsePairs(asRead.c_str(), u'&', u'=');
    // Exactly two items, cmd and resource_id, so no part of the id became an item of its own.
    ASSERT_EQ(2, items.getCount()) << bytes;
    EXPECT_EQ(CString(u"start_port_redirector"), items.getProperty(u"cmd"));
    std::u16string idBytes;
    // Builds one unit per UTF-8 byte, the same form the decoded one-byte-per-unit text takes. For
    // example, é gives two units here, not one.
    for (const unsigned char c : vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(id))) idBytes.push_back(c);
    EXPECT_EQ(CString(idBytes.c_str()), URLDecode(items.getProperty(u"resource_id"))) << bytes;
  }
}

// Checks the log forms: a command's line feed becomes a backslash and 'n', a reply's CR and LF are
// both escaped, and an empty reply stays empty.
TEST(TunnelManagerCommandLine, DisplayForms) {
  EXPECT_EQ(CString(u"cmd=close&local_host=&local_port=0&type=2\\n"), api::showCommandText("cmd=close&local_host=&local_port=0&type=2\n"));
  // showCommandText reads its input as UTF-8, so the two bytes after 'r' become the single
  // character é.
  EXPECT_EQ(CString(u"r\u00e9s\\n"), api::showCommandText("r\xC3\xA9s\n"));
  EXPECT_EQ(CString(u"result=0\\r\\n"), api::showReplyText(u"result=0\r\n"));
  EXPECT_EQ(CString(u""), api::showReplyText(u""));
}

}  // namespace
