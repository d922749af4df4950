#include "lithweave/messages.h"

#include "base/message_format.h"

namespace {

template <class T>
UAutoRefPtr<UDataBase> make() {
  return UAutoRefPtr<UDataBase>(check_new(new (std::nothrow) T()));
}

const UDataEnumValue kRecordTypes[] = {{UDNSRecordType::a, u"a"}, {UDNSRecordType::aaaa, u"aaaa"}};

const UDataEnumValue kProtocols[] = {
    {UDataEnumProtocol::undefined, u"undefined"}, {UDataEnumProtocol::ftp, u"ftp"},
    {UDataEnumProtocol::http, u"http"},           {UDataEnumProtocol::msrpc, u"msrpc"},
    {UDataEnumProtocol::msexch, u"msexch"},       {UDataEnumProtocol::https, u"https"},
};

const UDataEnumValue kOSTypes[] = {
    {UDataEnumOSType::os_windows, u"os_windows"},
    {UDataEnumOSType::os_linux, u"os_linux"},
    {UDataEnumOSType::os_mac, u"os_mac"},
};

const UDataEnumValue kResultCodes[] = {
    {UDataEnumResultCode::ok, u"ok"},
    {UDataEnumResultCode::genericError, u"genericError"},
    {UDataEnumResultCode::invalidArgument, u"invalidArgument"},
    {UDataEnumResultCode::accessDenied, u"accessDenied"},
    {UDataEnumResultCode::unknownMsg, u"unknownMsg"},
};

template <size_t N>
constexpr int countOf(const UDataEnumValue (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

// ---- enumerations

UDNSRecordType::UDNSRecordType() : UDataENUM(0xF100, u"DNSRecordType", kRecordTypes, countOf(kRecordTypes), a) {}

UDataEnumProtocol::UDataEnumProtocol() : UDataENUM(0xF001, u"Protocol", kProtocols, countOf(kProtocols), undefined) {}

UDataEnumOSType::UDataEnumOSType() : UDataENUM(0xF002, u"OS", kOSTypes, countOf(kOSTypes), os_windows) {}

UDataEnumResultCode::UDataEnumResultCode()
    : UDataENUM(0xF003, u"Result", kResultCodes, countOf(kResultCodes), ok) {}

// ---- member maps

const UDataMemberMap& UCodecsInfo::getMemberMap() const {
  static const UDataMember members[] = {
      UDataOptional<&UCodecsInfo::adaptiveCompression>(u"adaptiveCompression", 1),
      UDataOptional<&UCodecsInfo::nullCodec>(u"nullCodec", 2),
      UDataOptional<&UCodecsInfo::lzoCodec>(u"lzoCodec", 3),
      UDataOptional<&UCodecsInfo::deflateCodec>(u"deflateCodec", 4),
      UDataOptional<&UCodecsInfo::bzip2Codec>(u"bzip2Codec", 5),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& USplitTunnelScope::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&USplitTunnelScope::dnsSplitIncludeFilter>(u"dnsSplitIncludeFilter", 1),
      UDataMandatory<&USplitTunnelScope::tcpSplitIncludeFilter>(u"tcpSplitIncludeFilter", 2),
      UDataMandatory<&USplitTunnelScope::codecs>(u"codecs", 3),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UApplicationAccessTunnel::getMemberMap() const {
  static const UDataMember members[] = {
      UDataOptional<&UApplicationAccessTunnel::address>(u"address", 1),
      UDataOptional<&UApplicationAccessTunnel::host>(u"host", 2),
      UDataMandatory<&UApplicationAccessTunnel::port>(u"port", 3),
      UDataMandatory<&UApplicationAccessTunnel::protocol>(u"protocol", 4),
      UDataMandatory<&UApplicationAccessTunnel::codecs>(u"codecs", 5),
      UDataOptional<&UApplicationAccessTunnel::osType>(u"osType", 6),
      UDataOptional<&UApplicationAccessTunnel::path>(u"path", 7),
      UDataOptional<&UApplicationAccessTunnel::param>(u"param", 8),
      UDataOptional<&UApplicationAccessTunnel::addresses>(u"addresses", 9),
      UDataOptional<&UApplicationAccessTunnel::localHost>(u"localHost", 10),
      UDataOptional<&UApplicationAccessTunnel::localPort>(u"localPort", 11),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UErrorMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UErrorMsg::code>(u"code", 1),
      UDataOptional<&UErrorMsg::description>(u"description", 2),
      UDataOptional<&UErrorMsg::refMsg>(u"refMsg", 3),
  };
  static const UDataMemberMap map(members);
  return map;
}

UClientHelloMsg::UClientHelloMsg() : UDataSequence(LITHWEAVE_CLIENT_HELLO_MSG, u"clientHelloMsg") {
  version.m_value = 2;
}

const UDataMemberMap& UClientHelloMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UClientHelloMsg::version>(u"version", 1),
      UDataMandatory<&UClientHelloMsg::ipv6NA>(u"ipv6NA", 2),
  };
  static const UDataMemberMap map(members);
  return map;
}

UServerHelloMsg::UServerHelloMsg() : UDataSequence(LITHWEAVE_SERVER_HELLO_MSG, u"serverHelloMsg") {
  version.m_value = 1;
}

const UDataMemberMap& UServerHelloMsg::getMemberMap() const {
  static const UDataMember members[] = {UDataMandatory<&UServerHelloMsg::version>(u"version", 1)};
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UCloseMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UCloseMsg::code>(u"code", 1),
      UDataOptional<&UCloseMsg::description>(u"description", 2),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UACLInfoMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UACLInfoMsg::dns>(u"dns", 1),
      UDataMandatory<&UACLInfoMsg::layer4>(u"layer4", 2),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UApplicationAccessMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UApplicationAccessMsg::id>(u"id", 1),
      UDataMandatory<&UApplicationAccessMsg::tunnels>(u"tunnels", 2),
      UDataOptional<&UApplicationAccessMsg::showWarning>(u"showWarning", 3),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UNetworkAccessMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UNetworkAccessMsg::id>(u"id", 1),
      UDataMandatory<&UNetworkAccessMsg::tunnels>(u"tunnels", 2),
  };
  static const UDataMemberMap map(members);
  return map;
}

const UDataMemberMap& UFecTunnelMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UFecTunnelMsg::sourcePackets>(u"sourcePackets", 1),
      UDataMandatory<&UFecTunnelMsg::repairPackets>(u"repairPackets", 2),
      UDataMandatory<&UFecTunnelMsg::decodeQueueSize>(u"decodeQueueSize", 3),
      UDataOptional<&UFecTunnelMsg::lzoCodec>(u"lzoCodec", 4),
      UDataMandatory<&UFecTunnelMsg::keepAliveInterval>(u"keepAliveInterval", 5),
      UDataMandatory<&UFecTunnelMsg::encodeMaxDelay>(u"encodeMaxDelay", 6),
      UDataOptional<&UFecTunnelMsg::sourceAdaptive>(u"sourceAdaptive", 7),
      UDataOptional<&UFecTunnelMsg::repairAdaptive>(u"repairAdaptive", 8),
      UDataMandatory<&UFecTunnelMsg::decodeIdleTimeout>(u"decodeIdleTimeout", 9),
      UDataMandatory<&UFecTunnelMsg::decodeMaxPackets>(u"decodeMaxPackets", 10),
  };
  static const UDataMemberMap map(members);
  return map;
}

UDNSRequestMsg::UDNSRequestMsg(LPCWSTR hostName, DWORD recordType)
    : UDataSequence(LITHWEAVE_DNS_REQUEST_MSG, u"DNSRequestMsg") {
  name.m_value = hostName;
  type.setValue(recordType);
}

const UDataMemberMap& UDNSRequestMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UDNSRequestMsg::type>(u"type", 1),
      UDataMandatory<&UDNSRequestMsg::name>(u"name", 2),
  };
  static const UDataMemberMap map(members);
  return map;
}

UDNSReplyMsg::UDNSReplyMsg() : UDataSequence(LITHWEAVE_DNS_REPLY_MSG, u"DNSReplyMsg") {
  code.setValue(UDataEnumResultCode::genericError);
}

const UDataMemberMap& UDNSReplyMsg::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UDNSReplyMsg::code>(u"code", 1),
      UDataMandatory<&UDNSReplyMsg::name>(u"name", 2),
      UDataMandatory<&UDNSReplyMsg::type>(u"type", 3),
      UDataOptional<&UDNSReplyMsg::ttl>(u"ttl", 4),
      UDataOptional<&UDNSReplyMsg::addresses>(u"addresses", 5),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- the message factory

UAutoRefPtr<UDataBase> ULithweaveMsg::createByTag(WORD tag) {
  switch (tag) {
    case LITHWEAVE_ERROR_MSG: return make<UErrorMsg>();
    case LITHWEAVE_CLIENT_HELLO_MSG: return make<UClientHelloMsg>();
    case LITHWEAVE_SERVER_HELLO_MSG: return make<UServerHelloMsg>();
    case LITHWEAVE_CLOSE_MSG: return make<UCloseMsg>();
    case LITHWEAVE_PING_MSG: return make<UPingMsg>();
    case LITHWEAVE_PING_REPLY_MSG: return make<UPingReplyMsg>();
    case LITHWEAVE_CONF_BEGIN_MSG: return make<UConfBeginMsg>();
    case LITHWEAVE_CONF_END_MSG: return make<UConfEndMsg>();
    case LITHWEAVE_CLIENT_CODECS_MSG: return make<UClientCodecsMsg>();
    case LITHWEAVE_ROUTE_INFO_MSG: return make<URouteInfoMsg>();
    case LITHWEAVE_ACL_INFO_MSG: return make<UACLInfoMsg>();
    case LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG: return make<UAllowLocalSubnetsInfoMsg>();
    case LITHWEAVE_APPLICATION_ACCESS_MSG: return make<UApplicationAccessMsg>();
    case LITHWEAVE_NETWORK_ACCESS_MSG: return make<UNetworkAccessMsg>();
    case LITHWEAVE_FEC_TUNNEL_MSG: return make<UFecTunnelMsg>();
    case LITHWEAVE_DNS_REQUEST_MSG: return make<UDNSRequestMsg>();
    case LITHWEAVE_DNS_REPLY_MSG: return make<UDNSReplyMsg>();
    case 0xF101: return make<UDataIPAddress>();
    case 0xF102: return make<UDataDNSIncludeFilter>();
    case 0xF103: return make<UDataLayer4IncludeFilter>();
    case 0xF202: return make<UDataPortRange>();
    default: break;
  }
  U_LOG(U_LOG_WARNING, u"ULithweaveMsg::createByTag()", formatMessage(u"%1, %2", u"unknown tag", tag));
  return UAutoRefPtr<UDataBase>();
}
