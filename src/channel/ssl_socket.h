// USSLSocket: TLS as a client over the channel below (the TCP socket channel or the proxy hop),
// through the platform's security package interface with its TLS provider. The function table is
// bound once per process from "Secur32.dll"; a failed binding is tried again at the next
// construction.
//
// The host judges the server certificate (EVENT_TYPE_VERIFY_SSL_CERT: 0 accepts) and may choose a
// client certificate when the server asks for one (EVENT_TYPE_SELECT_CLIENT_CERT, at most once
// between two Close calls).
//
// Records: one EncryptMessage per cbMaximumMessage bytes; a larger write goes to the transport
// in one Write. Decrypted bytes are read from an offset into their buffer, so small reads of a
// large buffered amount cost time linear in the data. A renegotiation keeps what was decrypted
// and not yet read, and the encrypted bytes that followed its request go to the handshake.
// Encrypted records already held (the server's last handshake flight) are decrypted before the
// transport is read again, and count for isAvailable.
#pragma once

#include <vector>

#include "channel/channel.h"
#include "platform/sspi.h"

class USSLSocket : public IUChannelImpl {
 public:
  // How long one wait for handshake data may last.
  static constexpr DWORD kHandshakeWaitMs = 60000;
  static constexpr DWORD kHandshakeBuffer = 0x10000;
  static constexpr ULONG kContextReq = 0xC11C;

  // Raises a UException when the security interface cannot be bound or the credentials
  // cannot be acquired.
  explicit USSLSocket(IUChannel* a_transport);
  ~USSLSocket() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::SSLChannel; }
  int Open() override;
  int Close() override;
  int Read(BYTE* buffer, int length) override;
  int Write(const BYTE* data, int offset, int length) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;

  // The process-wide function table (null until bound). Tests put a scripted table in place
  // (null: unbind, so that the next construction binds again).
  static PSecurityFunctionTableW securityTable();
  static void setSecurityTableForTest(PSecurityFunctionTableW table);

  int ReadToBuffer();
  // Decrypts what m_amRawInputBuffer holds, following a renegotiation and the server's close
  // notify; -1 on a failure of the security package, else 0.
  int DecryptHeld();
  // Sends the close notify once per session; the session stays for reading.
  int SendCloseNotify();
  // Sends the close notify, closes the transport and ends the session.
  int DisconnectFromServer();

 private:
  static void LoadSecurityLibrary();
  void CreateCredentials();
  int PerformClientHandshake(SEC_WCHAR* targetName, CtxtHandle* phContext);
  int ClientHandshakeLoop(CtxtHandle* phContext, bool doInitialRead, std::vector<BYTE>* initialInput = nullptr);
  void GetNewClientCredentials();
  void PrepareBuffers();
  bool hasContext() const { return m_hContext.dwLower != static_cast<ULONG_PTR>(-1) || m_hContext.dwUpper != static_cast<ULONG_PTR>(-1); }
  void dropContext();
  void appendDecrypted(const BYTE* data, size_t size);

  CredHandle m_hCredentials;
  CtxtHandle m_hContext;
  SCH_CREDENTIALS m_credentials;
  PCCERT_CONTEXT m_clientCert;
  CString m_sServerName;
  bool m_bClientCertTried;
  bool m_bCloseNotifySent = false;  // this session's close notify went out
  int m_iReadResult;
  SecPkgContext_StreamSizes m_streamSizes;
  std::vector<BYTE> m_amWriteBuffer;
  std::vector<BYTE> m_amRawInputBuffer;
  std::vector<BYTE> m_amDecryptedBuffer;
  std::vector<BYTE> m_amExtraData;
  std::vector<BYTE> m_collect;
  size_t m_cbEncrypted;
  size_t m_cbDecrypted;  // bytes waiting to be read, from m_decryptedAt
  size_t m_decryptedAt;
};
