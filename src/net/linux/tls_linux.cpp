// TLS client streams with OpenSSL over memory BIOs, so the transport can be any Stream and its
// deadlines and close apply unchanged.
//
// Locks: sslMu_ guards the SSL object and its two BIOs. writeMu_ is held from taking the
// encrypted bytes out of the outgoing BIO until they are written to the transport, so records
// reach the wire in the order OpenSSL made them; it is always taken before sslMu_, and it guards
// records_. The transport is read and written without sslMu_, so a blocked read never stalls a
// write.
//
// Large pieces both ways: a read takes up to kReadChunk from the transport and returns every
// record already received, and a write of many frames becomes a few full records and one write of
// the transport. The buffers for both are kept, so a busy stream allocates nothing per call.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "net/addr.h"
#include "net/tls.h"

namespace kavo::net {
namespace {

constexpr size_t kReadChunk = 64 * 1024;  // several TLS records

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "error de TLS";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);  // checked by our verifier after the handshake
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
    return c;
  }();
  return ctx;
}

class OpenSslStream final : public TlsStream {
 public:
  explicit OpenSslStream(StreamPtr transport) : transport_(std::move(transport)) {
    ssl_ = SSL_new(clientContext());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // the SSL object owns both BIOs from here
  }
  ~OpenSslStream() override {
    (void)transport_->close();  // the stream ends here; nobody is left to hear of a failure
    SSL_free(ssl_);
  }

  Result<void> handshake(const TlsOptions& options) {
    bool literal = static_cast<bool>(Addr::parse(options.serverName));
    if (!literal && !options.serverName.empty()) SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
    SSL_set_connect_state(ssl_);
    transport_->setDeadline(options.handshakeDeadline);
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      if (auto flushed = flush(); !flushed) return flushed.error();
      if (rc == 1) break;
      if (err != SSL_ERROR_WANT_READ) return errorf("TLS: {}", sslErrorText());
      if (auto filled = fill(); !filled) {
        if (errorIs(filled.error(), errEof())) return errorf("TLS: el servidor cerró la conexión");
        return errorf("TLS: {}", filled.error());
      }
    }
    collectPeerChain();
    const CertVerifier& verify = options.verify;
    auto checked = verify ? verify(chain_, options.serverName)
                          : verifyWithFallback(chain_, options.serverName, defaultTrust());
    if (!checked) return errorf("TLS: {}", checked.error());
    transport_->setDeadline(kNoDeadline);
    return ok();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      size_t got = 0;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard lock(sslMu_);
        while (got < buf.size()) {
          size_t n = 0;
          if (SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &n) != 1) {
            err = SSL_get_error(ssl_, 0);
            break;
          }
          got += n;
        }
      }
      // Reading may have produced records to send (a key update answer, a close alert).
      if (auto flushed = flush(); !flushed) return flushed.error();
      if (got > 0) {
        // An end or a failure after these bytes shows on the next call; the thread's error queue
        // must not keep its entry meanwhile, or another connection's check would read it.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_NONE) ERR_clear_error();
        return got;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return errEof();
      if (err != SSL_ERROR_WANT_READ) return errorf("TLS: {}", sslErrorText());
      if (auto filled = fill(); !filled) return filled.error();
    }
  }

  Result<void> write(ByteView data) override {
    std::lock_guard writing(writeMu_);
    {
      std::lock_guard lock(sslMu_);
      // The outgoing BIO grows as needed, so a write completes in one call.
      if (!data.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1)
          return errorf("TLS: {}", sslErrorText());
      }
      takeOutgoing();
    }
    return transport_->write(records_);
  }

  void setReadDeadline(Deadline d) override { transport_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { transport_->setWriteDeadline(d); }
  Result<void> close() override { return transport_->close(); }

  const CertChain& peerCertificates() const override { return chain_; }
  std::string version() const override { return SSL_get_version(ssl_); }

 private:
  // Moves what OpenSSL queued for the wire into records_; writeMu_ and sslMu_ must be held.
  void takeOutgoing() {
    records_.resize(BIO_ctrl_pending(out_));  // within the capacity kept from earlier writes
    if (!records_.empty()) BIO_read(out_, records_.data(), static_cast<int>(records_.size()));
  }

  Result<void> flush() {
    std::lock_guard writing(writeMu_);
    {
      std::lock_guard lock(sslMu_);
      takeOutgoing();
    }
    if (records_.empty()) return ok();
    return transport_->write(records_);
  }

  // Reads what the transport has and hands it to OpenSSL. Only the reading thread (or the
  // handshake) calls it, so readChunk_ needs no lock.
  Result<void> fill() {
    if (readChunk_.empty()) readChunk_.resize(kReadChunk);
    auto n = transport_->read(readChunk_);
    if (!n) return n.error();
    std::lock_guard lock(sslMu_);
    BIO_write(in_, readChunk_.data(), static_cast<int>(*n));
    return ok();
  }

  void collectPeerChain() {
    std::lock_guard lock(sslMu_);
    // On the client side the list starts with the server's own certificate.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; sent && i < sk_X509_num(sent); i++) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(sent, i), &der);
      if (len > 0) chain_.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
  }

  StreamPtr transport_;
  std::mutex writeMu_;  // see the file comment
  std::mutex sslMu_;    // guards ssl_, in_, out_
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  CertChain chain_;  // written once, during the handshake
  Bytes records_;    // encrypted bytes on their way to the transport; guarded by writeMu_
  Bytes readChunk_;  // the reading thread's buffer for the transport's bytes
};

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::client(StreamPtr transport, TlsOptions options) {
  auto stream = std::make_unique<OpenSslStream>(std::move(transport));
  if (auto done = stream->handshake(options); !done) return done.error();
  return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace kavo::net
