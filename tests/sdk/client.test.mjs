// The binary driven by the official TypeScript SDK client over stdio: what a
// real host sees, validated by the SDK's own schemas.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import {
  CallToolResultSchema,
  InitializeResultSchema,
  JSONRPCMessageSchema,
  ListToolsResultSchema,
} from "@modelcontextprotocol/sdk/types.js";
import Ajv2020 from "ajv/dist/2020.js";
import { BINARY, VERSIONS, spawnRaw, startLocalService } from "./harness.mjs";

function transport(env = {}) {
  return new StdioClientTransport({
    command: BINARY,
    args: ["mcp"],
    env: { PATH: process.env.PATH, ZOROZAVODO_API_KEY: "sdk-test-key", ZOROZAVODO_URL: "http://127.0.0.1:9", ...env },
    stderr: "pipe",
  });
}

async function connected(env) {
  const client = new Client({ name: "zz-sdk-test", version: "1.0.0" });
  await client.connect(transport(env));
  return client;
}

// Sends one raw request over an SDK transport and returns the response.
function rawRequest(t, message) {
  return new Promise((resolve, reject) => {
    t.onmessage = (m) => (m.id === message.id ? resolve(m) : undefined);
    t.onerror = reject;
    t.send(message).catch(reject);
  });
}

for (const [requested, expected] of [...VERSIONS.map((v) => [v, v]), ["2099-01-01", "2025-06-18"]]) {
  test(`initialize with ${requested} answers ${expected}`, async () => {
    const t = transport();
    await t.start();
    try {
      const res = await rawRequest(t, {
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: requested, capabilities: {}, clientInfo: { name: "zz", version: "1" } },
      });
      const result = InitializeResultSchema.parse(res.result);
      assert.equal(result.protocolVersion, expected);
      assert.equal(result.serverInfo.name, "zorozavodo");
      assert.deepEqual(result.capabilities, { tools: { listChanged: false } });
    } finally {
      await t.close();
    }
  });
}

test("the SDK client connects, pings and lists tools through its own validation", async () => {
  const client = await connected();
  try {
    assert.equal(client.getServerVersion().name, "zorozavodo");
    assert.deepEqual(await client.ping(), {});
    const { tools } = await client.listTools();
    ListToolsResultSchema.parse({ tools });
    assert.equal(tools.length, 26);
    const names = tools.map((tool) => tool.name);
    assert.equal(new Set(names).size, names.length, "tool names are unique");
    for (const tool of tools) {
      assert.equal(typeof tool.annotations?.readOnlyHint, "boolean", `${tool.name} readOnlyHint`);
    }
  } finally {
    await client.close();
  }
});

test("every inputSchema compiles under JSON Schema draft 2020-12", async () => {
  const client = await connected();
  try {
    const { tools } = await client.listTools();
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const tool of tools) {
      assert.doesNotThrow(() => ajv.compile(tool.inputSchema), `${tool.name}`);
      assert.equal(tool.inputSchema.type, "object", tool.name);
    }
  } finally {
    await client.close();
  }
});

test("an unknown tool is a tool result with isError, not a protocol error", async () => {
  const client = await connected();
  try {
    const result = await client.callTool({ name: "no_such_tool", arguments: {} }, CallToolResultSchema);
    assert.equal(result.isError, true);
    assert.equal(result.content[0].type, "text");
    assert.equal(result.content[0].text, "Unknown tool no_such_tool");
  } finally {
    await client.close();
  }
});

test("prompts/list and resources/list answer empty lists", async () => {
  const client = await connected();
  try {
    // The server announces neither capability; ask anyway, as some hosts do.
    const t = client.transport;
    assert.deepEqual((await rawRequest(t, { jsonrpc: "2.0", id: 91, method: "prompts/list" })).result, { prompts: [] });
    assert.deepEqual((await rawRequest(t, { jsonrpc: "2.0", id: 92, method: "resources/list" })).result, {
      resources: [],
    });
  } finally {
    await client.close();
  }
});

test("stdout carries JSON-RPC only and the process exits when stdin closes", async () => {
  const { child, lines, exited } = spawnRaw();
  const requests = [
    { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18" } },
    { jsonrpc: "2.0", method: "notifications/initialized" },
    { jsonrpc: "2.0", id: 2, method: "tools/list" },
    { jsonrpc: "2.0", id: 3, method: "ping" },
    { jsonrpc: "2.0", id: 4, method: "nope" },
    { jsonrpc: "2.0", id: 5, method: "tools/call", params: { name: "no_such_tool" } },
  ];
  child.stdin.end(requests.map((r) => JSON.stringify(r) + "\n").join("") + "not json\n");
  const { code, rest } = await exited;
  assert.equal(code, 0);
  assert.equal(rest, "", "output ends with a complete line");
  assert.equal(lines.length, 6, "one line per request plus the parse error, none for the notification");
  const ids = [];
  for (const line of lines) {
    const msg = JSON.parse(line);
    assert.equal(msg.jsonrpc, "2.0");
    if (msg.id === null) {
      // JSON-RPC answers an unreadable line with id null, which the SDK's
      // message schema (made for messages it sends itself) does not model.
      assert.equal(msg.error.code, -32700);
    } else {
      JSONRPCMessageSchema.parse(msg);
    }
    ids.push(msg.id);
  }
  assert.deepEqual(ids.filter((id) => id !== null).sort(), [1, 2, 3, 4, 5]);
});

// Real tool calls end to end: the SDK client, the binary and the local
// sandbox service, all on this machine.
describe("against the local service", () => {
  let service;
  before(async () => {
    service = await startLocalService();
  });
  after(async () => {
    await service?.stop();
  });

  test("tool calls against the local service pass the SDK's result validation", async () => {
    const client = await connected(service.env);
    try {
      const call = (name, args) => client.callTool({ name, arguments: args }, CallToolResultSchema);
      const templates = await call("list_templates", {});
      assert.equal(templates.isError, false, templates.content[0].text);
      assert.match(templates.content[0].text, /base/);

      const created = await call("create_sandbox", {});
      assert.equal(created.isError, false, created.content[0].text);
      const id = /sb_[A-Za-z0-9_-]+/.exec(created.content[0].text)?.[0];
      assert.ok(id, created.content[0].text);

      const ran = await call("run_command", { command: "echo hello from $((6*7))" });
      assert.equal(ran.isError, false, ran.content[0].text);
      assert.match(ran.content[0].text, /hello from 42/);

      const killed = await call("kill_sandbox", { sandbox_id: id });
      assert.equal(killed.isError, false, killed.content[0].text);
    } finally {
      await client.close();
    }
  });
});
