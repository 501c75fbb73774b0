#pragma once
// An HTTP/1.1 client over TCP or TLS: keep-alive connections reused per host, proxies from the
// environment (CONNECT for https, absolute-form requests for http), time limits per phase and per
// request, a cap on answer bodies, gzip answers, cancellation from another thread, and the upgrade to a raw
// two-way stream (101 Switching Protocols).
//
// Errors read "<METHOD> <url>: <cause>", the cause in the user's words (connection refused,
// time-out, TLS failure, body too large); a cancelled request wraps errCancelled.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/http_proxy.h"
#include "net/http_server.h"  // HttpFields, BodyOverLimit
#include "net/stream.h"
#include "net/tls.h"

namespace kavo::net {

// The request was cancelled through its stop token (test it with errorIs).
inline const Error errCancelled{"solicitud cancelada"};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpFields headers;  // Host and Content-Length are set by the client
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  HttpFields headers;
  std::string body;
  bool bodyTruncated = false;  // cut at the limit (BodyOverLimit::truncate)
  // With tolerateBodyErrors: why reading the body stopped early (the body holds what came).
  std::optional<Error> bodyError;

  std::string statusLine() const;  // "404 Not Found"
};

using Duration = std::chrono::milliseconds;

struct HttpClientOptions {
  Duration requestTimeout{0};         // whole request, body included; 0: none
  Duration connectTimeout{0};         // TCP connect (to the server or the proxy); 0: none
  Duration tlsHandshakeTimeout{0};    // TLS handshake and certificate check; 0: none
  Duration responseHeaderTimeout{0};  // from the request written to the answer's headers; 0: none
  std::chrono::seconds tcpKeepAlive{30};

  size_t maxBodyBytes = 1 << 20;                    // of the decoded body when it came compressed
  BodyOverLimit overLimit = BodyOverLimit::reject;  // reject: the request fails
  bool tolerateBodyErrors = false;                  // a failure while reading the body keeps what was read
  // Asks for gzip answers (Accept-Encoding, unless the request sets its own) and inflates those
  // that come so as they arrive, never past maxBodyBytes: the body handed back is the decoded one,
  // the headers (Content-Encoding among them) as they came. Upgrades never ask.
  bool acceptGzip = false;

  CertVerifier verify;                       // empty: verifyWithFallback against defaultTrust()
  ProxyFunc proxy = proxyFromEnvironment();  // empty: never a proxy

  size_t maxIdlePerHost = 2;
  Duration idleTimeout{90'000};  // idle connections older than this are not reused
};

// What upgrade() gives: the answer and, for a 101, the stream (otherwise null, and the body
// holds at most the asked number of bytes).
struct HttpUpgrade {
  HttpResponse response;
  StreamPtr stream;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Safe to call from several threads at once.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {});

  // Sends the request (normally with "Connection: Upgrade" and "Upgrade: <protocol>") and reads
  // the answer's headers. On 101 the connection becomes the returned stream, with any bytes that
  // came after the headers read first; the stream has no deadlines. Otherwise up to
  // `refusalBodyBytes` of the body are read (errors ignored) and the connection is closed.
  Result<HttpUpgrade> upgrade(const HttpRequest& request, size_t refusalBodyBytes, std::stop_token stop = {});

  // Closes the idle connections kept for reuse.
  void closeIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::net
