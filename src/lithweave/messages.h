// The control channel's vocabulary: every message the client and the gateway's control
// server exchange, the records and lists inside them, the enumerations, the text elements
// that check their own syntax, and the top-level choice ULithweaveMsg whose createByTag
// turns a received tag into a message.
//
// Tags, member order and presence are the wire contract; the name texts show in the XER
// text and in logs. Member fields carry the member names: mandatory members are embedded
// elements, optional ones are UAutoRefPtr fields that stay empty while absent.
#pragma once

#include "lithweave/data_complex.h"
#include "lithweave/data_types.h"

// ---- message tags

enum : WORD {
  LITHWEAVE_ERROR_MSG = 0x0001,
  LITHWEAVE_CLIENT_HELLO_MSG = 0x0002,
  LITHWEAVE_SERVER_HELLO_MSG = 0x0003,
  LITHWEAVE_CLOSE_MSG = 0x0004,
  LITHWEAVE_PING_MSG = 0x0005,
  LITHWEAVE_PING_REPLY_MSG = 0x0006,
  LITHWEAVE_CONF_BEGIN_MSG = 0x0100,
  LITHWEAVE_CONF_END_MSG = 0x0101,
  LITHWEAVE_CLIENT_CODECS_MSG = 0x0102,
  LITHWEAVE_ROUTE_INFO_MSG = 0x0103,
  LITHWEAVE_ACL_INFO_MSG = 0x0104,
  LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG = 0x0105,
  LITHWEAVE_APPLICATION_ACCESS_MSG = 0x0106,
  LITHWEAVE_NETWORK_ACCESS_MSG = 0x0107,
  LITHWEAVE_FEC_TUNNEL_MSG = 0x0108,
  LITHWEAVE_DNS_REQUEST_MSG = 0x0202,
  LITHWEAVE_DNS_REPLY_MSG = 0x0204,
};

// ---- enumerations

class UDNSRecordType : public UDataENUM {
 public:
  enum : DWORD { a = 1, aaaa = 28 };
  UDNSRecordType();
};

class UDataEnumProtocol : public UDataENUM {
 public:
  enum : DWORD { undefined = 0, ftp = 21, http = 80, msrpc = 135, msexch = 136, https = 443 };
  UDataEnumProtocol();
};

class UDataEnumOSType : public UDataENUM {
 public:
  enum : DWORD { os_windows = 1, os_linux = 2, os_mac = 3 };
  UDataEnumOSType();
};

class UDataEnumResultCode : public UDataENUM {
 public:
  enum : DWORD { ok = 0, genericError = 1, invalidArgument = 2, accessDenied = 3, unknownMsg = 4 };
  UDataEnumResultCode();
};

// ---- text elements with their own syntax check

// A dotted IPv4 address or a full eight-group IPv6 address (no "::", no brackets).
class UDataIPAddress : public UDataUTF8String {
 public:
  UDataIPAddress() : UDataUTF8String(0xF101, u"UDataIPAddress") {}
  bool verify() const override;
};

// Entries "name-pattern:port,port-range,..." separated by ";".
class UDataDNSIncludeFilter : public UDataUTF8String {
 public:
  UDataDNSIncludeFilter() : UDataUTF8String(0xF102, u"UDataDNSIncludeFilter") {}
  bool verify() const override;
};

// Address-and-ports match rules separated by ";": IPv6 rules when the text holds "[".
class UDataLayer4IncludeFilter : public UDataUTF8String {
 public:
  UDataLayer4IncludeFilter() : UDataUTF8String(0xF103, u"UDataLayer4IncludeFilter") {}
  bool verify() const override;
};

// Ports and port ranges (1..65535) separated by ",".
class UDataPortRange : public UDataUTF8String {
 public:
  UDataPortRange() : UDataUTF8String(0xF202, u"UDataPortRange") {}
  bool verify() const override;
};

// ---- records and lists

// The codecs and features a peer offers: each present flag names one.
class UCodecsInfo : public UDataSequence {
 public:
  UCodecsInfo() : UDataSequence(TYPE_SEQUENCE, u"UCodecsInfo") {}
  UAutoRefPtr<UDataNULL> adaptiveCompression;
  UAutoRefPtr<UDataNULL> nullCodec;
  UAutoRefPtr<UDataNULL> lzoCodec;
  UAutoRefPtr<UDataNULL> deflateCodec;
  UAutoRefPtr<UDataNULL> bzip2Codec;

 protected:
  UCodecsInfo(WORD tag, LPCWSTR staticName) : UDataSequence(tag, staticName) {}
  const UDataMemberMap& getMemberMap() const override;
};

class USplitTunnelScope : public UDataSequence {
 public:
  USplitTunnelScope() : UDataSequence(TYPE_SEQUENCE, u"SplitTunnelScope") {}
  UDataDNSIncludeFilter dnsSplitIncludeFilter;
  UDataLayer4IncludeFilter tcpSplitIncludeFilter;
  UCodecsInfo codecs;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UDNSAddressList : public UDataSetImpl<UDataIPAddress> {
 public:
  UDNSAddressList() : UDataSetImpl<UDataIPAddress>(0xF200, u"DNSAddressList") {}
};

class UIPAddressList : public UDataSetImpl<UDataIPAddress> {
 public:
  UIPAddressList() : UDataSetImpl<UDataIPAddress>(0xF201, u"IPAddressList") {}
};

class USplitTunnelScopeList : public UDataSetImpl<USplitTunnelScope> {
 public:
  USplitTunnelScopeList() : UDataSetImpl<USplitTunnelScope>(0xF304, u"splitTunnelScopeList") {}
};

// Fields are declared in the order address, localHost, host, port, localPort, protocol,
// codecs, path, param, osType, addresses; the wire order is the member map's.
class UApplicationAccessTunnel : public UDataSequence {
 public:
  UApplicationAccessTunnel() : UDataSequence(0xF300, u"applicationAccessTunnel") {}
  UAutoRefPtr<UDataIPAddress> address;
  UAutoRefPtr<UDataIPAddress> localHost;
  UAutoRefPtr<UDataUTF8String> host;
  UDataPortRange port;
  UAutoRefPtr<UDataPortRange> localPort;
  UDataEnumProtocol protocol;
  UCodecsInfo codecs;
  UAutoRefPtr<UDataUTF8String> path;
  UAutoRefPtr<UDataUTF8String> param;
  UAutoRefPtr<UDataEnumOSType> osType;
  UAutoRefPtr<UIPAddressList> addresses;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UApplicationAccessTunnelList : public UDataSetImpl<UApplicationAccessTunnel> {
 public:
  UApplicationAccessTunnelList() : UDataSetImpl<UApplicationAccessTunnel>(0xF301, u"applicationAccessTunnelList") {}
};

// ---- the top-level message

// The one message of a frame; createByTag is the message factory.
class ULithweaveMsg : public UDataChoice {
 public:
  ULithweaveMsg() : UDataChoice(TYPE_CHOICE, u"ULithweaveMsg") {}
  // A new default message (or text element) for the tag; other tags are logged as a warning
  // and give an empty reference.
  UAutoRefPtr<UDataBase> createByTag(WORD tag) override;
};

// ---- messages

class UErrorMsg : public UDataSequence {
 public:
  UErrorMsg() : UDataSequence(LITHWEAVE_ERROR_MSG, u"ErrorMsg") {}
  UDataEnumResultCode code;
  UAutoRefPtr<UDataUTF8String> description;
  UAutoRefPtr<ULithweaveMsg> refMsg;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UClientHelloMsg : public UDataSequence {
 public:
  UClientHelloMsg();
  UDataUINT32 version;
  UDataNULL ipv6NA;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UServerHelloMsg : public UDataSequence {
 public:
  UServerHelloMsg();
  UDataUINT32 version;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UCloseMsg : public UDataSequence {
 public:
  UCloseMsg() : UDataSequence(LITHWEAVE_CLOSE_MSG, u"CloseMsg") {}
  UDataEnumResultCode code;
  UAutoRefPtr<UDataUTF8String> description;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UPingMsg : public UDataUINT32 {
 public:
  UPingMsg() : UDataUINT32(LITHWEAVE_PING_MSG, u"PingMsg", 0) {}
};

class UPingReplyMsg : public UDataUINT32 {
 public:
  explicit UPingReplyMsg(DWORD value = 0) : UDataUINT32(LITHWEAVE_PING_REPLY_MSG, u"PingMsgReply", value) {}
};

class UConfBeginMsg : public UDataNULL {
 public:
  UConfBeginMsg() : UDataNULL(LITHWEAVE_CONF_BEGIN_MSG, u"ConfBeginMsg") {}
};

class UConfEndMsg : public UDataNULL {
 public:
  UConfEndMsg() : UDataNULL(LITHWEAVE_CONF_END_MSG, u"ConfEndMsg") {}
};

class UAllowLocalSubnetsInfoMsg : public UDataNULL {
 public:
  UAllowLocalSubnetsInfoMsg() : UDataNULL(LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG, u"AllowLocalSubnetsInfoMsg") {}
};

class UClientCodecsMsg : public UCodecsInfo {
 public:
  UClientCodecsMsg() : UCodecsInfo(LITHWEAVE_CLIENT_CODECS_MSG, u"ClientCodecsMsg") {}
};

class URouteInfoMsg : public UDataSetImpl<USplitTunnelScope> {
 public:
  URouteInfoMsg() : UDataSetImpl<USplitTunnelScope>(LITHWEAVE_ROUTE_INFO_MSG, u"RouteInfoMsg") {}
};

// Plain texts: their syntax is not checked.
class UACLInfoMsg : public UDataSequence {
 public:
  UACLInfoMsg() : UDataSequence(LITHWEAVE_ACL_INFO_MSG, u"ACLInfoMsg") {}
  UDataUTF8String dns;
  UDataUTF8String layer4;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UApplicationAccessMsg : public UDataSequence {
 public:
  UApplicationAccessMsg() : UDataSequence(LITHWEAVE_APPLICATION_ACCESS_MSG, u"applicationAccessMsg") {}
  UDataUTF8String id;
  UApplicationAccessTunnelList tunnels;
  UAutoRefPtr<UDataBOOL> showWarning;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UNetworkAccessMsg : public UDataSequence {
 public:
  UNetworkAccessMsg() : UDataSequence(LITHWEAVE_NETWORK_ACCESS_MSG, u"networkAccessMsg") {}
  UDataUTF8String id;
  USplitTunnelScopeList tunnels;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UFecTunnelMsg : public UDataSequence {
 public:
  UFecTunnelMsg() : UDataSequence(LITHWEAVE_FEC_TUNNEL_MSG, u"fecTunnelMsg") {}
  UDataBYTE sourcePackets;
  UDataBYTE repairPackets;
  UDataUINT16 decodeQueueSize;
  UAutoRefPtr<UDataNULL> lzoCodec;
  UDataUINT16 keepAliveInterval;
  UDataUINT16 encodeMaxDelay;
  UAutoRefPtr<UDataNULL> sourceAdaptive;
  UAutoRefPtr<UDataNULL> repairAdaptive;
  UDataUINT32 decodeIdleTimeout;
  UDataUINT16 decodeMaxPackets;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UDNSRequestMsg : public UDataSequence {
 public:
  // The factory's default: the empty name, type a.
  UDNSRequestMsg() : UDNSRequestMsg(u"", UDNSRecordType::a) {}
  // Raises "wrong value" for a record type other than a and aaaa.
  UDNSRequestMsg(LPCWSTR hostName, DWORD recordType);
  UDNSRecordType type;
  UDataUTF8String name;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

// Says genericError until its code is set.
class UDNSReplyMsg : public UDataSequence {
 public:
  UDNSReplyMsg();
  UDataEnumResultCode code;
  UDataUTF8String name;
  UDNSRecordType type;
  UAutoRefPtr<UDataUINT32> ttl;
  UAutoRefPtr<UDNSAddressList> addresses;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};
