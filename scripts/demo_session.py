#!/usr/bin/env python3
"""A scripted assistant session: drives zuzizuruve-rov over stdio as an MCP
host does and prints every call and its result.

Usage: demo_session.py PATH/TO/zuzizuruve-rov
(ZOROZAVODO_URL and ZOROZAVODO_API_KEY name the sandbox service.)
"""
import json
import re
import subprocess
import sys
import textwrap
import urllib.request

LIMIT = 1200  # characters of each result shown


class Session:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        self.next_id = 0

    def request(self, method, params=None):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("zuzizuruve-rov ended unexpectedly")
            reply = json.loads(line)
            if reply.get("id") == self.next_id:
                return reply

    def notify(self, method):
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}) + "\n")
        self.proc.stdin.flush()

    def call(self, tool, **arguments):
        shown = json.dumps(arguments, ensure_ascii=False)
        print(f"→ {tool} {shown if len(shown) < 300 else shown[:300] + '…'}")
        reply = self.request("tools/call", {"name": tool, "arguments": arguments})
        result = reply.get("result", {})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        mark = "← error:" if result.get("isError") else "←"
        body = text if len(text) <= LIMIT else text[:LIMIT] + f"… ({len(text)} characters in all)"
        print(mark)
        print(textwrap.indent(body, "    ") if body else "    (empty)")
        print()
        return text

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def main():
    s = Session(sys.argv[1])
    init = s.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "demo", "version": "1"}})
    info = init["result"]["serverInfo"]
    print(f"→ initialize\n←   {info['name']} {info['version']}, protocol {init['result']['protocolVersion']}\n")
    s.notify("notifications/initialized")
    tools = s.request("tools/list")["result"]["tools"]
    print(f"→ tools/list\n←   {len(tools)} tools: {', '.join(t['name'] for t in tools)}\n")

    # No internet: the sandbox gets a network of its own, so its web server
    # below cannot clash with a port in use on this machine.
    s.call("create_sandbox", timeout_s=600, internet=False)
    s.call("run_code", language="python", code=textwrap.dedent("""\
        import platform, statistics
        data = [3, 1, 4, 1, 5, 9, 2, 6]
        print("python", platform.python_version(), "mean", statistics.mean(data))
        """))
    s.call("write_file", path="/home/user/notes/hello.txt", content="Hello from the demo.\n")
    s.call("read_file", path="/home/user/notes/hello.txt")
    s.call("list_files", path="/home/user/notes")
    s.call("run_command", command="echo start; sleep 10; echo never printed", timeout_s=2)

    # A small web server in the sandbox, published and fetched through the proxy.
    s.call("write_file", path="/root/site/index.html", content="<h1>Served from the sandbox</h1>\n")
    s.call("run_command", command="cd /root/site && nohup python3 -m http.server 8000 >/tmp/http.log 2>&1 & "
                                  "for i in $(seq 50); do python3 -c \"import socket; socket.create_connection(('127.0.0.1', 8000))\" "
                                  "2>/dev/null && break; sleep 0.1; done; echo server up")
    published = s.call("get_public_url", port=8000)
    url = re.search(r"^url: (\S+)$", published, re.M)
    token = re.search(r"^token: (\S+)$", published, re.M)
    if url and token:
        print(f"→ GET {url.group(1)} with X-QEL-Token")
        req = urllib.request.Request(url.group(1), headers={"X-QEL-Token": token.group(1)})
        with urllib.request.urlopen(req, timeout=30) as resp:
            print(f"←   HTTP {resp.status}: {resp.read().decode().strip()}\n")

    s.call("kill_sandbox")

    # A background job: it runs in a sandbox of its own without this
    # connection; wait for it, read its log digest and its result file.
    accepted = s.call("run_job", command="echo computing; python3 -c 'print(sum(range(10**6)))' | tee /dev/stderr; "
                                         "mkdir -p output; echo 'n,sum' > output/result.csv; "
                                         "echo \"1000000,$(python3 -c 'print(sum(range(10**6)))')\" >> output/result.csv",
                      save_artifacts=True, timeout_s=120)
    job = re.search(r"Job (job_\w+)", accepted)
    if job:
        s.call("wait_jobs", job_ids=[job.group(1)], until="all", timeout_s=60)
        s.call("get_job_logs", job_id=job.group(1))
        s.call("download_job_artifact", job_id=job.group(1), name="output/result.csv")

    # Three jobs: the second reads the first one's result file and so waits
    # for it; the third runs beside them.
    batch = s.call("run_batch", name="demo", defaults={"timeout_s": 120, "save_artifacts": True}, jobs=[
        {"command": "mkdir -p output; seq 1 5 > output/numbers.txt"},
        {"command": "awk '{s += $1} END {print \"sum\", s}' input/numbers.txt",
         "inputs": [{"from_index": 0, "name": "output/numbers.txt"}]},
        {"command": "uname -sr"},
    ])
    bat = re.search(r"Batch (bat_\w+)", batch)
    if bat:
        s.call("wait_jobs", batch_ids=[bat.group(1)], until="all", timeout_s=60)
        s.call("get_batch_summary", batch_id=bat.group(1), report=True)
    s.close()


if __name__ == "__main__":
    main()
