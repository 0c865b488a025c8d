// The MCP Inspector's command-line mode run against the binary, as a user
// checking a server by hand would.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { BINARY, startLocalService } from "./harness.mjs";

const INSPECTOR_DIR = fileURLToPath(new URL("node_modules/@modelcontextprotocol/inspector-cli/build/", import.meta.url));
const INSPECTOR = `${INSPECTOR_DIR}index.js`;

function inspect(service, ...methodArgs) {
  const args = [INSPECTOR, BINARY, "mcp", "-url", service.url, "-key", service.key, ...methodArgs];
  return new Promise((resolve, reject) => {
    // The CLI looks for its own package.json relative to the working directory.
    const options = { cwd: INSPECTOR_DIR, timeout: 60000, maxBuffer: 16 << 20 };
    execFile(process.execPath, args, options, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

let service;
before(async () => {
  service = await startLocalService();
});
after(async () => {
  await service?.stop();
});

test("inspector lists the tools", async () => {
  const { tools } = await inspect(service, "--method", "tools/list");
  assert.ok(Array.isArray(tools) && tools.length > 0);
  assert.ok(tools.some((t) => t.name === "run_command"));
});

test("inspector calls a tool against the local service", async () => {
  const result = await inspect(service, "--method", "tools/call", "--tool-name", "list_templates");
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.match(result.content[0].text, /base/);
});
