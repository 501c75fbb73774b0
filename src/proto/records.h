#pragma once
// The JSON records exchanged with the coordination server, and the error of a refused request.
//
// Every record is written compactly with its keys in the order below and read leniently (see
// base/json.h): unknown keys are ignored, missing ones keep their zero value, letter case of keys
// does not matter.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavo::proto {

// Asks to join a network, or to create it.
struct JoinRequest {
  std::string Network;
  std::string Password;
  bool Create = false;
  std::string PubKey;  // padded standard Base64 of the node's 32-byte public key
  std::string Name;
  std::string OS;

  template <class F>
  void fields(F& f) {
    f("network", Network);
    f("password", Password);
    f("create", Create);
    f("pubkey", PubKey);
    f("name", Name);
    f("os", OS);
  }
  bool operator==(const JoinRequest&) const = default;
};

struct JoinResponse {
  uint32_t NodeID = 0;
  std::string IP;
  std::string Prefix;
  std::string Token;  // 32 hex digits: the 16-byte node token
  int UDPPort = 0;
  std::string Network;

  template <class F>
  void fields(F& f) {
    f("node_id", NodeID);
    f("ip", IP);
    f("prefix", Prefix);
    f("token", Token);
    f("udp_port", UDPPort);
    f("network", Network);
  }
  bool operator==(const JoinResponse&) const = default;
};

// A node of the network as the server describes it.
struct Peer {
  uint32_t ID = 0;
  std::string Name;
  std::string OS;
  std::string IP;
  std::string PubKey;
  std::string PublicEP;               // "a.b.c.d:port" as the server saw the node
  std::vector<std::string> LocalEPs;  // endpoints the node reported on its own networks
  bool Online = false;
  int64_t LastSeen = 0;
  std::string Network;
  bool Support = false;
  std::string Web;
  std::string Disco;  // the node's own probe key, standard Base64; replaces the network's
  std::string Via;

  template <class F>
  void fields(F& f) {
    f("id", ID);
    f("name", Name);
    f("os", OS);
    f("ip", IP);
    f("pubkey", PubKey);
    f("public_ep", PublicEP, json::omitEmpty);
    f("local_eps", LocalEPs, json::omitEmpty);
    f("online", Online);
    f("last_seen", LastSeen);
    f("network", Network, json::omitEmpty);
    f("support", Support, json::omitEmpty);
    f("web", Web, json::omitEmpty);
    f("disco", Disco, json::omitEmpty);
    f("via", Via, json::omitEmpty);
  }
  bool operator==(const Peer&) const = default;
};

struct NetMap {
  std::string Network;
  std::string Prefix;    // "10.77.0.0/16"
  std::string DiscoKey;  // the network's probe key, standard Base64
  int UDPPort = 0;
  // Not 0 when the server takes the authenticated relay messages (proto/relay_auth.h): this node's
  // relay session, which salts the relay key. A node asks for a new one when it connects
  // (kRelaySessionHeader), so that its counters may start again from 0.
  uint32_t RelayAuth = 0;
  Peer Self;
  std::vector<Peer> Peers;

  template <class F>
  void fields(F& f) {
    f("network", Network);
    f("prefix", Prefix);
    f("disco_key", DiscoKey);
    f("udp_port", UDPPort);
    f("relay_auth", RelayAuth, json::omitEmpty);
    f("self", Self);
    f("peers", Peers);
  }
  bool operator==(const NetMap&) const = default;
};

// Sent with a request for the map, "new" asks the server for a new relay session (NetMap::RelayAuth).
// Servers that do not know it ignore it, as any header.
inline constexpr const char* kRelaySessionHeader = "X-Kavo-Relay-Session";

struct EndpointsRequest {
  std::vector<std::string> LocalEndpoints;

  template <class F>
  void fields(F& f) {
    f("local_endpoints", LocalEndpoints);
  }
  bool operator==(const EndpointsRequest&) const = default;
};

// The JSON body of the server's refusal, {"error": "..."}, as it travels on the wire. Not to be
// confused with apiErr below, the client's error value for any answer other than 200 (which takes
// its message from this body when there is one).
struct APIError {
  std::string Error;

  template <class F>
  void fields(F& f) {
    f("error", Error);
  }
  bool operator==(const APIError&) const = default;
};

// The error value (the detail of an Error) for an answer other than 200: the HTTP status code and
// the message, which is also the error's whole text. Found again through any wrapping with
// errorAs<apiErr>. Not a wire record: the body it may come from is APIError above.
struct apiErr {
  int code = 0;
  std::string msg;
};

Error newApiErr(int code, std::string msg);

// The error for an answer with status `code`: the server's "error" text when the body is an
// APIError that has one, else the status line (code, a blank and `reason`).
Error apiErrFromAnswer(int code, std::string_view reason, std::string_view body);

}  // namespace kavo::proto
