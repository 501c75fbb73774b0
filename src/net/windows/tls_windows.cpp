// TLS client streams with SChannel over any Stream: the handshake tokens and the records are
// moved by hand, so the transport's deadlines and close apply unchanged. SChannel's own
// certificate check is off (manual validation); the chain the server sent goes to our verifier
// before any byte of the caller is sent.
//
// Locks: ctxMu_ guards the security context (SChannel calls on one context are not made
// concurrently). writeMu_ is held from encrypting a record until it is written to the transport,
// so records reach the wire in order; it is always taken before ctxMu_. The transport is read
// and written without ctxMu_, so a blocked read never stalls a write. Only one thread reads, so
// incoming_ and plain_ belong to the reader.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "net/addr.h"
#include "net/tls.h"
#include "net/windows/wintext_windows.h"

namespace kavo::net {
namespace {

constexpr size_t kReadChunk = 16 * 1024 + 512;  // one TLS record and its overhead
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

Error schannelError(SECURITY_STATUS status) {
  return errorf("TLS: error de SChannel 0x{:08x}", static_cast<uint32_t>(status));
}

// Client credentials for TLS 1.2 and 1.3, or 1.2 alone where SChannel refuses 1.3 in this form.
Result<CredHandle> acquireCredentials() {
  for (DWORD protocols :
       {DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), DWORD(SP_PROT_TLS1_2_CLIENT)}) {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = protocols;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle handle;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &cred, nullptr, nullptr, &handle, &expiry);
    if (status == SEC_E_OK) return handle;
    if (protocols == SP_PROT_TLS1_2_CLIENT) return schannelError(status);
  }
  return errorf("TLS: sin credenciales");
}

// What SChannel allocated for an output token, sent and then freed.
struct OutToken {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ~OutToken() {
    if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
  }
  ByteView bytes() const { return {static_cast<const uint8_t*>(buffer.pvBuffer), buffer.cbBuffer}; }
};

class SchannelStream final : public TlsStream {
 public:
  explicit SchannelStream(StreamPtr transport) : transport_(std::move(transport)) {}
  ~SchannelStream() override {
    (void)transport_->close();  // the stream ends here; nobody is left to hear of a failure
    if (haveContext_) DeleteSecurityContext(&ctx_);
    if (haveCred_) FreeCredentialsHandle(&cred_);
  }

  Result<void> handshake(const TlsOptions& options) {
    auto cred = acquireCredentials();
    if (!cred) return cred.error();
    cred_ = *cred;
    haveCred_ = true;
    // No SNI for an IP literal.
    std::wstring target = Addr::parse(options.serverName) ? std::wstring() : widen(options.serverName);
    transport_->setDeadline(options.handshakeDeadline);
    if (auto done = negotiate(target.empty() ? nullptr : target.data()); !done) return done.error();
    if (auto sizes = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_); sizes != SEC_E_OK)
      return schannelError(sizes);
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
      protocol_ = info.dwProtocol;
    if (!(protocol_ & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)))
      return errorf("TLS: versión de TLS demasiado antigua");
    collectPeerChain();
    auto checked = options.verify ? options.verify(chain_, options.serverName)
                                  : verifyWithFallback(chain_, options.serverName, defaultTrust());
    if (!checked) return errorf("TLS: {}", checked.error());
    transport_->setDeadline(kNoDeadline);
    return ok();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    while (plain_.empty()) {
      auto more = decryptOne();
      if (!more) return more.error();
    }
    size_t n = std::min(buf.size(), plain_.size());
    std::memcpy(buf.data(), plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }

  Result<void> write(ByteView data) override {
    std::lock_guard writing(writeMu_);
    Bytes records;
    {
      std::lock_guard lock(ctxMu_);
      for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(data.size() - at, sizes_.cbMaximumMessage);
        size_t start = records.size();
        records.resize(start + sizes_.cbHeader + n + sizes_.cbTrailer);
        uint8_t* p = records.data() + start;
        std::memcpy(p + sizes_.cbHeader, data.data() + at, n);
        SecBuffer parts[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p},
                              {static_cast<ULONG>(n), SECBUFFER_DATA, p + sizes_.cbHeader},
                              {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
        if (SECURITY_STATUS status = EncryptMessage(&ctx_, 0, &desc, 0); status != SEC_E_OK)
          return schannelError(status);
        // The trailer may come out shorter than its maximum.
        records.resize(start + parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
        at += n;
      }
    }
    if (records.empty()) return ok();
    return transport_->write(records);
  }

  void setReadDeadline(Deadline d) override { transport_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { transport_->setWriteDeadline(d); }
  Result<void> close() override { return transport_->close(); }

  const CertChain& peerCertificates() const override { return chain_; }
  std::string version() const override {
    if (protocol_ & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
    if (protocol_ & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
    return "TLS";
  }

 private:
  // Runs InitializeSecurityContext until the handshake is done (also for a renegotiation or a
  // TLS 1.3 post-handshake message, with what is already in incoming_).
  Result<void> negotiate(SEC_WCHAR* target) {
    bool first = !haveContext_;
    for (;;) {
      SecBuffer in[2] = {{static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      OutToken out;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out.buffer};
      ULONG attrs = 0;
      SECURITY_STATUS status;
      {
        std::lock_guard lock(ctxMu_);
        status = InitializeSecurityContextW(&cred_, first ? nullptr : &ctx_, target, kContextFlags, 0, 0,
                                            first ? nullptr : &inDesc, 0, &ctx_, &outDesc, &attrs, nullptr);
      }
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
      first = false;
      if (out.buffer.cbBuffer > 0 && out.buffer.pvBuffer) {
        std::lock_guard writing(writeMu_);
        if (auto sent = transport_->write(out.bytes()); !sent) return errorf("TLS: {}", sent.error());
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto filled = fill(); !filled) return handshakeReadError(filled.error());
        continue;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate: go on without
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return schannelError(status);
      keepExtra(in[1]);
      if (status == SEC_E_OK) return ok();
      if (incoming_.empty()) {
        if (auto filled = fill(); !filled) return handshakeReadError(filled.error());
      }
    }
  }

  static Error handshakeReadError(const Error& cause) {
    if (errorIs(cause, errEof())) return errorf("TLS: el servidor cerró la conexión");
    return errorf("TLS: {}", cause);
  }

  // Keeps in incoming_ only the bytes SChannel did not consume (an EXTRA buffer at the end).
  void keepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= incoming_.size())
      incoming_.erase(incoming_.begin(), incoming_.end() - extra.cbBuffer);
    else
      incoming_.clear();
  }

  // Decrypts one record from incoming_ into plain_, reading from the transport as needed.
  Result<void> decryptOne() {
    for (;;) {
      SECURITY_STATUS status = SEC_E_INCOMPLETE_MESSAGE;
      SecBuffer parts[4] = {{static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      if (!incoming_.empty()) {
        SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
        std::lock_guard lock(ctxMu_);
        status = DecryptMessage(&ctx_, &desc, 0, nullptr);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto filled = fill(); !filled) return filled.error();
        continue;
      }
      if (status == SEC_I_CONTEXT_EXPIRED) return errEof();  // the server's close_notify
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return schannelError(status);
      const SecBuffer* extra = nullptr;
      for (const SecBuffer& part : parts) {
        if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0) {
          auto* p = static_cast<const uint8_t*>(part.pvBuffer);
          plain_.insert(plain_.end(), p, p + part.cbBuffer);
        }
        if (part.BufferType == SECBUFFER_EXTRA) extra = &part;
      }
      if (extra)
        keepExtra(*extra);
      else
        incoming_.clear();
      if (status == SEC_I_RENEGOTIATE) {
        if (auto done = negotiate(nullptr); !done) return done.error();
      }
      return ok();
    }
  }

  Result<void> fill() {
    uint8_t buf[kReadChunk];
    auto n = transport_->read(buf);
    if (!n) return n.error();
    incoming_.insert(incoming_.end(), buf, buf + *n);
    return ok();
  }

  void collectPeerChain() {
    const CERT_CONTEXT* leaf = nullptr;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || !leaf) return;
    chain_.emplace_back(leaf->pbCertEncoded, leaf->pbCertEncoded + leaf->cbCertEncoded);
    // The context's store holds what the server sent along with its own certificate.
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(leaf->hCertStore, c));) {
      if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) continue;
      chain_.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    CertFreeCertificateContext(leaf);
  }

  StreamPtr transport_;
  std::mutex writeMu_;  // see the file comment
  std::mutex ctxMu_;    // guards ctx_
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool haveCred_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};  // written once, during the handshake
  DWORD protocol_ = 0;                 // written once, during the handshake
  Bytes incoming_;                     // encrypted bytes not yet consumed (reader only)
  Bytes plain_;                        // decrypted bytes not yet returned (reader only)
  CertChain chain_;                    // written once, during the handshake
};

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::client(StreamPtr transport, TlsOptions options) {
  auto stream = std::make_unique<SchannelStream>(std::move(transport));
  if (auto done = stream->handshake(options); !done) return done.error();
  return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace kavo::net
