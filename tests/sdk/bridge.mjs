// A test-only bridge: serves MCP over Streamable HTTP and passes every
// message through, unchanged, to a zuzizuruve-rov child process over stdio.
// The conformance suite speaks only HTTP; this lets it examine the binary's
// own answers.  One child per HTTP session.
//
//   node bridge.mjs <port> <binary> [args...]
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [port, command, ...args] = process.argv.slice(2);
const sessions = new Map();

async function openSession() {
  const child = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
  const http = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => sessions.set(id, http),
  });
  http.onmessage = (msg) => child.send(msg).catch((e) => console.error("bridge → child:", e.message));
  child.onmessage = (msg) => http.send(msg).catch((e) => console.error("bridge ← child:", e.message));
  http.onclose = () => {
    if (http.sessionId) sessions.delete(http.sessionId);
    child.close();
  };
  await child.start();
  await http.start();
  return http;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (body += d));
    req.on("end", () => resolve(body));
    req.on("error", reject);
  });
}

createServer(async (req, res) => {
  try {
    const id = req.headers["mcp-session-id"];
    let body;
    if (req.method === "POST") {
      const text = await readBody(req);
      try {
        body = JSON.parse(text);
      } catch {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }));
        return;
      }
    }
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id || req.method !== "POST" || body?.method !== "initialize") {
        res.writeHead(id ? 404 : 400, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32000, message: "no such session" } }));
        return;
      }
      transport = await openSession();
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e?.message ?? e));
  }
}).listen(Number(port), "127.0.0.1", () => console.error(`bridge listening on 127.0.0.1:${port}`));
