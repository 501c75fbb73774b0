// Status records as the panel serves them, for the tests to hand to the panel.

export function disconnected() {
  return { state: "desconectado", server: "", network: "", name: "portatil", ip: "", online: 0, peers: [] };
}

export function connected(fields = {}) {
  return {
    state: "conectado",
    server: "https://coord.example.test",
    network: "casa",
    name: "portatil",
    ip: "100.64.0.1",
    public_ep: "127.0.0.1:41641",
    transport: "udp",
    online: 0,
    peers: [],
    ...fields,
  };
}

// A peer row with the fields the status gives every peer; `fields` overrides them.
export function peer(id, fields = {}) {
  return {
    id,
    name: `equipo-${id}`,
    os: "linux",
    ip: `100.64.0.${id + 1}`,
    online: true,
    path: "relay",
    rtt_ms: 0,
    last_handshake: 0,
    rx_bytes: 0,
    tx_bytes: 0,
    ...fields,
  };
}

export function withPeers(peers, fields = {}) {
  return connected({ ...fields, online: peers.filter((p) => p.online).length, peers });
}
