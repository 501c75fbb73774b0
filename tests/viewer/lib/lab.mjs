// Real nodes for browser tests: network namespaces with the reference coordination server
// (kavo-coord) and `kavo run` nodes on real TUN devices, each node's viewer on 127.0.0.1:7781
// inside its own namespace.
//
// Namespaces are named kvt<pid>-…, as the end-to-end tests name theirs, so either suite removes
// what a killed run of the other left behind. Closing the lab stops every process and deletes
// every namespace, which takes the links and TUN devices inside with it.
import { execFileSync, spawn } from "node:child_process";
import { accessSync, closeSync, constants, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const SERVER_IP = "10.99.0.1";
export const API = `http://${SERVER_IP}:8080`;
export const UI = "127.0.0.1:7781";
export const VIEWER_URL = `http://${UI}/`;

const PREFIX = "kvt";
const BINARIES = { kavo: "src/cmd/kavo/kavo", "kavo-coord": "src/cmd/kavo-coord/kavo-coord" };

export function binary(name) {
  const build = process.env.KAVO_BUILD || join(import.meta.dirname, "../../../build");
  return join(build, "linux", BINARIES[name]);
}

// Why this machine cannot make labs, or null when it can. Missing binaries are not a reason to
// skip: World.start fails on them.
export function cannotRun() {
  if (process.getuid?.() !== 0) return "las pruebas con nodos reales necesitan root";
  if (!existsSync("/dev/net/tun")) return "no hay /dev/net/tun";
  return null;
}

function checkBuilt() {
  for (const name of Object.keys(BINARIES)) {
    try {
      accessSync(binary(name), constants.X_OK);
    } catch {
      throw new Error(`falta ${binary(name)}: compila el objetivo ${name} (o define KAVO_BUILD)`);
    }
  }
}

function run(cmd, args, { input, check = true } = {}) {
  try {
    return execFileSync(cmd, args, { input, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"], timeout: 30000 });
  } catch (err) {
    if (!check) return err.stdout ?? "";
    throw new Error(`${cmd} ${args.join(" ")} falló: ${err.stderr || err.message}`);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === "EPERM";
  }
}

// Deleting a namespace does not end the processes inside it, and a daemon would keep it (and its
// TUN device) alive: they go first.
function deleteNamespace(name) {
  for (const pid of run("ip", ["netns", "pids", name], { check: false }).split(/\s+/).filter(Boolean)) {
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {}
  }
  run("ip", ["netns", "delete", name], { check: false });
}

function removeStaleNamespaces() {
  for (const line of run("ip", ["netns", "list"], { check: false }).split("\n")) {
    const name = line.split(" ")[0];
    const m = new RegExp(`^${PREFIX}(\\d+)-`).exec(name);
    if (m && Number(m[1]) !== process.pid && !alive(Number(m[1]))) deleteNamespace(name);
  }
}

export async function waitUntil(predicate, timeoutMs, what, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`tiempo agotado (${timeoutMs} ms) esperando ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

class Process {
  constructor(name, child, logPath) {
    this.name = name;
    this.child = child;
    this.logPath = logPath;
    this.exited = new Promise((resolve) => child.once("exit", resolve));
  }

  log() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, "utf8") : "";
  }

  waitLog(pattern, timeoutMs = 15000) {
    return waitUntil(() => pattern.exec(this.log()), timeoutMs, `${pattern} en el registro de ${this.name}`);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGTERM");
    const killer = setTimeout(() => this.child.kill("SIGKILL"), 3000);
    await this.exited;
    clearTimeout(killer);
  }
}

export class Namespace {
  constructor(lab, name, label) {
    this.lab = lab;
    this.name = name;
    this.label = label;
  }

  argv(cmd) {
    return ["netns", "exec", this.name, ...cmd.map(String)];
  }

  // Runs a command inside the namespace and returns its standard output.
  run(cmd, options) {
    return run("ip", this.argv(cmd), options);
  }

  // Starts a long-running command; the lab stops it when it closes.
  spawn(cmd, logName) {
    const logPath = join(this.lab.dir, `${this.label}-${logName}-${this.lab.processes.length}.log`);
    const fd = openSync(logPath, "w");
    const child = spawn("ip", this.argv(cmd), { stdio: ["ignore", fd, fd] });
    closeSync(fd); // the child has its own copy
    const proc = new Process(`${this.label}/${logName}`, child, logPath);
    this.lab.processes.push(proc);
    return proc;
  }
}

export class Lab {
  static runs = 0;

  constructor() {
    removeStaleNamespaces();
    this.id = `${PREFIX}${process.pid}-v${Lab.runs++}`;
    this.dir = mkdtempSync(join(tmpdir(), "kavo-lab-"));
    this.namespaces = [];
    this.processes = [];
  }

  namespace(label) {
    const ns = new Namespace(this, `${this.id}.${this.namespaces.length}-${label}`, label);
    run("ip", ["netns", "add", ns.name]);
    this.namespaces.push(ns);
    ns.run(["ip", "link", "set", "lo", "up"]);
    return ns;
  }

  // Joins `node` to the bridge in `sw` with a veth pair; the node's end is eth0 with `cidr`.
  attach(node, sw, bridge, cidr) {
    const port = `p${this.namespaces.indexOf(node)}`;
    run("ip", ["link", "add", "name", "eth0", "netns", node.name, "type", "veth", "peer", "name", port, "netns", sw.name]);
    node.run(["ip", "addr", "add", cidr, "dev", "eth0"]);
    node.run(["ip", "link", "set", "eth0", "up"]);
    sw.run(["ip", "link", "set", port, "master", bridge]);
    sw.run(["ip", "link", "set", port, "up"]);
  }

  // The last lines of every process's log, for a failing test's report.
  logs(lines = 40) {
    return this.processes
      .map((p) => `--- ${p.name}\n${p.log().split("\n").slice(-lines).join("\n")}`)
      .join("\n");
  }

  async close() {
    for (const proc of [...this.processes].reverse()) await proc.stop();
    for (const ns of [...this.namespaces].reverse()) deleteNamespace(ns.name);
    this.namespaces = [];
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A `kavo run` node in a namespace of its own on the server's switch.
export class Node {
  constructor(lab, ns, name, ip) {
    this.lab = lab;
    this.ns = ns;
    this.name = name;
    this.ip = ip;
    this.state = join(lab.dir, `state-${ns.label}`);
    // TUN devices live in the namespace, but a name unique to the run also keeps apart anything
    // named after the interface outside it.
    this.ifname = `kv${process.pid % 100000}${lab.namespaces.length}`;
  }

  common() {
    return ["-state", this.state, "-ui", UI];
  }

  kavo(args, options) {
    return this.ns.run([binary("kavo"), ...args], options);
  }

  // Sets the viewer password as an administrator does: offline before the first start, through
  // the running node's panel afterwards.
  setPassword(password) {
    this.kavo(["set-password", ...this.common(), "-password-stdin"], { input: `${password}\n` });
  }

  async start({ network, password, create = false } = {}) {
    const args = [binary("kavo"), "run", ...this.common(), "-if", this.ifname, "-nobrowser", "-server", API,
      "-name", this.name];
    if (network) args.push("-network", network, "-password", password);
    if (create) args.push("-create");
    this.proc = this.ns.spawn(args, `kavo-${this.ns.label}`);
    await this.proc.waitLog(/visor en http:\/\/127\.0\.0\.1:7781\//);
  }

  status() {
    const out = this.kavo(["status", "-json", ...this.common()], { check: false });
    try {
      return JSON.parse(out);
    } catch {
      return {};
    }
  }

  waitConnected(timeoutMs = 20000) {
    return waitUntil(() => {
      const s = this.status();
      return s.state === "conectado" ? s : null;
    }, timeoutMs, `que ${this.name} se conecte`);
  }

  config() {
    return JSON.parse(readFileSync(join(this.state, "config.json"), "utf8"));
  }
}

// The switch with the coordination server on it, and the nodes hanging off it.
export class World {
  constructor(lab) {
    this.lab = lab;
    this.nodes = [];
  }

  async start() {
    checkBuilt();
    this.sw = this.lab.namespace("srv");
    this.sw.run(["ip", "link", "add", "br0", "type", "bridge"]);
    this.sw.run(["ip", "addr", "add", `${SERVER_IP}/24`, "dev", "br0"]);
    this.sw.run(["ip", "link", "set", "br0", "up"]);
    this.server = this.sw.spawn([binary("kavo-coord"), "-http", `${SERVER_IP}:8080`, "-udp", `${SERVER_IP}:8081`],
      "kavo-coord");
    await this.server.waitLog(/kavo-coord: API HTTP/);
    return this;
  }

  node(label, name = label) {
    const ns = this.lab.namespace(label);
    const ip = `10.99.0.${this.nodes.length + 2}`;
    this.lab.attach(ns, this.sw, "br0", `${ip}/24`);
    const node = new Node(this.lab, ns, name, ip);
    this.nodes.push(node);
    return node;
  }

  // The server's own answer to GET /api/netmap for `token`: status code and body. The token goes
  // to curl on its standard input, never on a command line.
  netmap(token) {
    const out = this.sw.run(["curl", "-s", "--max-time", "5", "-w", "\n%{http_code}", "-H", "@-", `${API}/api/netmap`],
      { input: `Authorization: Bearer ${token}\n` });
    const at = out.lastIndexOf("\n");
    return { status: Number(out.slice(at + 1)), body: out.slice(0, at) };
  }
}
