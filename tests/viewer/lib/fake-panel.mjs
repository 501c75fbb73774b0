// A scripted stand-in for the node's panel: the same routes, guards and answers as the real one,
// over a status and a viewer password that the test sets. It serves the page from the source tree
// with the panel's own headers, so the page meets the same content security policy.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const pagePath = fileURLToPath(new URL("../../../src/client/viewer/index.html", import.meta.url));

export const PAGE_HEADERS = {
  "Content-Type": "text/html; charset=utf-8",
  "Content-Security-Policy":
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'",
  "X-Frame-Options": "DENY",
  "Referrer-Policy": "no-referrer",
};

const FAIL_LIMIT = 5;

export class FakePanel {
  constructor({ status = disconnected(), password = "correcta1" } = {}) {
    this.status = status;
    this.password = password; // null: no viewer password yet
    this.sessions = new Set();
    this.fails = 0;
    this.joinError = null;
    this.joinDelayMs = 0;
    this.leaveError = null;
    this.requests = []; // "METHOD path body" of every API call, for assertions
    this.page = readFileSync(pagePath);
    this.server = createServer((req, res) => this.handle(req, res));
  }

  async start(port = 0) {
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}/`;
    return this;
  }

  // Stops answering, as a stopped service does; restart() listens on the same port again.
  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async restart() {
    this.server = createServer((req, res) => this.handle(req, res));
    await this.start(this.port);
  }

  dropSessions() {
    this.sessions.clear();
  }

  apiCalls(path) {
    return this.requests.filter((r) => r.path === path);
  }

  async handle(req, res) {
    const body = await readBody(req);
    const url = new URL(req.url, "http://x");
    if (req.headers.host !== `127.0.0.1:${this.port}` && req.headers.host !== `localhost:${this.port}`) {
      return plain(res, 403, "host no permitido");
    }
    if (url.pathname.startsWith("/api/") && req.headers["x-kavo"] !== "1") return plain(res, 403, "prohibido");
    res.setHeader("Cache-Control", "no-store");
    if (req.method === "GET" && url.pathname === "/") {
      res.writeHead(200, PAGE_HEADERS);
      return res.end(this.page);
    }
    if (!url.pathname.startsWith("/api/")) return plain(res, 404, "404 page not found");
    this.requests.push({ method: req.method, path: url.pathname, body: body ? JSON.parse(body) : null });
    const route = this.routes()[`${req.method} ${url.pathname}`];
    if (!route) return plain(res, 405, "Method Not Allowed");
    const [code, value, cookie] = await route(body ? JSON.parse(body) : null, sessionOf(req));
    if (cookie !== undefined) {
      res.setHeader("Set-Cookie", `kavo_session=${cookie}; Path=/; HttpOnly; SameSite=Strict${cookie ? "" : "; Max-Age=0"}`);
    }
    res.writeHead(code, { "Content-Type": "application/json; charset=utf-8" });
    res.end(JSON.stringify(value) + "\n");
  }

  routes() {
    const ok = { ok: true };
    const guarded = (fn) => (body, session) =>
      this.sessions.has(session) ? fn(body, session) : [401, { error: "Introduce la contraseña del visor" }];
    const newSession = () => {
      const token = randomBytes(32).toString("hex");
      this.sessions.add(token);
      return token;
    };
    return {
      "GET /api/state": (_, session) => [
        200,
        { logged_in: this.sessions.has(session), needs_setup: this.password === null, version: "0.5.2" },
      ],
      "POST /api/login": (body) => {
        if (this.password === null) return [409, { error: "Todavía no hay contraseña del visor." }];
        if (this.fails >= FAIL_LIMIT) return [429, { error: "Demasiados intentos. Espera 5 minutos." }];
        if (body.password !== this.password) {
          this.fails++;
          return [401, { error: "Contraseña incorrecta" }];
        }
        return [200, ok, newSession()];
      },
      "POST /api/logout": (_, session) => {
        this.sessions.delete(session);
        return [200, ok, ""];
      },
      "GET /api/status": guarded(() => [200, this.status]),
      "POST /api/join": guarded(async (body) => {
        await sleep(this.joinDelayMs);
        if (this.joinError) return [400, { error: this.joinError }];
        this.status = connected({ network: body.network });
        return [200, this.status];
      }),
      "POST /api/leave": guarded(() => {
        if (this.leaveError) return [500, { error: this.leaveError }];
        this.status = disconnected();
        return [200, this.status];
      }),
      "POST /api/password": guarded((body) => {
        if (body.current !== this.password) {
          this.fails++;
          return [401, { error: "La contraseña actual no es correcta" }];
        }
        if (body.new.length < 6) return [400, { error: "la contraseña debe tener al menos 6 caracteres" }];
        this.password = body.new;
        this.dropSessions();
        return [200, ok, newSession()];
      }),
    };
  }
}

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

function sessionOf(req) {
  const match = /(?:^|;\s*)kavo_session=([^;]*)/.exec(req.headers.cookie || "");
  return match ? match[1] : "";
}

function readBody(req) {
  return new Promise((resolve) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (text += chunk));
    req.on("end", () => resolve(text));
  });
}

function plain(res, code, text) {
  res.writeHead(code, { "Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff" });
  res.end(text + "\n");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
