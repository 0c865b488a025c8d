// What the SDK tests share: where the programs are, a local service to call
// tools against, and a raw line-level driver for what the SDK hides.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { randomBytes } from "node:crypto";

export const BINARY = resolve(process.env.ZZ_BINARY ?? new URL("../../build/zuzizuruve-rov", import.meta.url).pathname);
export const LOCAL_BINARY = resolve(
  process.env.ZZ_LOCAL_BINARY ?? new URL("../../build/dororudazov-local", import.meta.url).pathname);

export const VERSIONS = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Waits until something accepts connections on 127.0.0.1:port.
async function waitListening(port, child, deadlineMs = 15000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`local service exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const sock = connect(port, "127.0.0.1");
      sock.on("connect", () => { sock.destroy(); resolve(true); });
      sock.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("local service did not start listening");
}

// Starts dororudazov-local on a free loopback port with a fresh key and
// data directory; stop() ends it and removes the directory.
export async function startLocalService() {
  const port = await freePort();
  const key = randomBytes(16).toString("hex");
  const data = mkdtempSync(join(tmpdir(), "zz-sdk-"));
  const child = spawn(LOCAL_BINARY, ["-listen", `127.0.0.1:${port}`, "-data", data, "-key", key], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  child.on("error", (e) => { stderr += `${LOCAL_BINARY}: ${e.message}\n`; });
  try {
    await waitListening(port, child);
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(`${e.message}\n${stderr}`);
  }
  return {
    url: `http://127.0.0.1:${port}`,
    key,
    env: { ZOROZAVODO_URL: `http://127.0.0.1:${port}`, ZOROZAVODO_API_KEY: key },
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// Spawns the binary and exposes its stdout lines and exit, for checks the SDK
// transport would paper over (stray output, exit on end of input).
export function spawnRaw(env = {}) {
  const child = spawn(BINARY, ["mcp"], {
    env: { PATH: process.env.PATH, ZOROZAVODO_API_KEY: "sdk-test-key", ZOROZAVODO_URL: "http://127.0.0.1:9", ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const lines = [];
  let buf = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, rest: buf })));
  return { child, lines, exited };
}
