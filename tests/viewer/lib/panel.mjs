// The node's real panel over a scripted engine (kavo-panel-fixture), steered the way a test needs:
// the status through the file the fixture watches, the viewer password through the administration
// route (as the set-password command does), a stopped service by ending the process.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { disconnected } from "./status.mjs";

const ADMIN_KEY = "5a".repeat(32);

export function fixturePath() {
  const build = process.env.KAVO_BUILD || join(import.meta.dirname, "../../../build");
  return join(build, "linux/tools/panel-fixture/kavo-panel-fixture");
}

export class Panel {
  // password: the viewer password at start, or null for none; joinError, leaveError: every join or
  // leave fails with that text; joinDelayMs: each join waits this long; os: the system the panel
  // says it runs on.
  constructor({ status = disconnected(), password = "correcta1", joinError, leaveError, joinDelayMs, os } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), "kavo-panel-"));
    this.statusFile = join(this.dir, "status.json");
    this.stamp = Date.now() / 1000;
    this.setStatus(status);
    this.flags = ["-status", this.statusFile, "-admin-key", ADMIN_KEY, "-login-delay-ms", "0",
      "-password", password ?? ""];
    if (joinError) this.flags.push("-join-error", joinError);
    if (leaveError) this.flags.push("-leave-error", leaveError);
    if (joinDelayMs) this.flags.push("-join-delay-ms", String(joinDelayMs));
    if (os) this.flags.push("-os", os);
  }

  async start(ui = "127.0.0.1:0") {
    const bin = fixturePath();
    if (!existsSync(bin)) throw new Error(`falta ${bin}: compila el objetivo kavo-panel-fixture`);
    this.proc = spawn(bin, ["-ui", ui, ...this.flags], { stdio: ["ignore", "pipe", "inherit"] });
    const exited = new Promise((resolve) => this.proc.once("exit", resolve));
    this.exited = exited;
    const line = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: this.proc.stdout });
      lines.once("line", resolve);
      exited.then((code) => reject(new Error(`kavo-panel-fixture terminó con ${code}`)));
    });
    const match = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(line);
    if (!match) throw new Error(`respuesta inesperada de kavo-panel-fixture: ${line}`);
    this.port = Number(match[1]);
    this.url = `http://127.0.0.1:${this.port}/`;
    return this;
  }

  // Ends the process, as a stopped service; restart() serves again on the same port.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    await this.exited;
  }

  async restart() {
    await this.start(`127.0.0.1:${this.port}`);
  }

  async close() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // Rewrites the status file; the fixture rereads it when its modification time changes, so each
  // write gets a time of its own however fast they follow each other.
  setStatus(status) {
    writeFileSync(this.statusFile, JSON.stringify(status));
    this.stamp += 1;
    utimesSync(this.statusFile, this.stamp, this.stamp);
  }

  // Sets the viewer password as the command line does; every viewer session ends.
  async setPassword(password) {
    const res = await this.admin("/api/admin/password", { password });
    if (!res.ok) throw new Error(`no se pudo poner la contraseña: ${res.status}`);
  }

  // Ends every viewer session (by setting the same password again).
  dropSessions(password = "correcta1") {
    return this.setPassword(password);
  }

  async api(path, body, headers = {}) {
    return fetch(new URL(path, this.url), {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-KAVO": "1", "Content-Type": "application/json", ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  admin(path, body) {
    return this.api(path, body, { "X-KAVO-Admin": ADMIN_KEY });
  }
}
