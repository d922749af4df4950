// OpenSSL's datagram BIO over a socket of the layer. The program hands BIO_new_dgram the SOCKET
// handle as it would on the platform; the BIO's sends and receives go through the layer's send,
// recv, sendto, recvfrom and select, so the layer's system-call seam applies and a failed send
// or receive leaves its WSA error for WSAGetLastError (WSAEMSGSIZE, WSAENOBUFS, ...), as the
// platform's datagram BIO does. The receive and send time-outs of the BIO controls are kept by
// the BIO: a receive waits for the earlier of its time-out and the DTLS timer the connection
// set, then fails with WSAETIMEDOUT as a read to retry; the send time-out is kept for reading
// back (a datagram send does not wait for the peer).
#pragma once

// The platform's socket names first: the crypto library's header then takes the platform's
// hostent for its own forward declaration of it. A unit that includes the crypto library's
// headers includes this one before them.
#include "platform/winsock.h"

#include <openssl/bio.h>

// close_flag BIO_CLOSE closes the socket with closesocket when the BIO is freed.
BIO* BIO_new_dgram(SOCKET s, int close_flag);

// A client that presents a certificate chosen from a system store gives the crypto library the
// certificate's private key as the store keeps it (the platform's store engine for the library
// does this there). A new reference the caller frees with EVP_PKEY_free; null, with the reason
// for GetLastError (CRYPT_E_NO_KEY_PROPERTY: the store keeps no key for the certificate), when
// there is none.
struct _CERT_CONTEXT;
EVP_PKEY* CertContextPrivateKeyForOpenSSL(const _CERT_CONTEXT* cert);
