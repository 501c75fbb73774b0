#pragma once
// TLS client streams over any Stream (a TCP connection, or a tunnel through a proxy).
//
// The TLS library's own certificate check is off: after the handshake and before any byte of the
// caller is sent, the server's chain (DER, as sent) goes to `verify`, by default
// verifyWithFallback with the system roots and the built-in fallback roots.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/certverify.h"
#include "net/stream.h"

namespace kavo::net {

using CertVerifier = std::function<Result<void>(const CertChain& chain, std::string_view serverName)>;

struct TlsOptions {
  // The name sent as SNI (not for an IP literal) and checked against the certificate.
  std::string serverName;
  CertVerifier verify;  // empty: verifyWithFallback against defaultTrust()
  // The handshake and the check must be done by then, or the stream fails with errTimeout.
  Deadline handshakeDeadline = kNoDeadline;
};

// One thread may read while another writes; close() from any thread wakes both.
class TlsStream : public Stream {
 public:
  // Runs the handshake (TLS 1.2 at least) over `transport` and the certificate check. On failure
  // the transport is closed. Errors read "TLS: <cause>".
  static Result<std::unique_ptr<TlsStream>> client(StreamPtr transport, TlsOptions options);

  virtual const CertChain& peerCertificates() const = 0;
  virtual std::string version() const = 0;  // "TLSv1.3"
};

}  // namespace kavo::net
