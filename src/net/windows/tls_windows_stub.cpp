// PLACEHOLDER for the Windows TLS client (SChannel: AcquireCredentialsHandle with
// SCH_CRED_MANUAL_CRED_VALIDATION and TLS 1.2 as the lowest version, InitializeSecurityContext
// over the transport, then QueryContextAttributes(SECPKG_ATTR_REMOTE_CERT_CONTEXT) for the chain
// handed to options.verify). Until it is written, every TLS connection fails.
#include "net/tls.h"

namespace kavo::net {

Result<std::unique_ptr<TlsStream>> TlsStream::client(StreamPtr transport, TlsOptions) {
  transport->close();
  return errorf("TLS no disponible");
}

}  // namespace kavo::net
