// Drives the real zuzizuruve-rov binary over pipes, as an MCP host does.
//
// The process is started with the given arguments and environment (nothing
// inherited but PATH), stdin and stdout are pipes, stderr is captured into a
// buffer.  A reader thread collects stdout lines; request() matches replies
// by id, so tests may have many requests in flight.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace zz::test {

struct ToolCallResult {
  std::string text;     // content[0].text
  bool isError = false; // isError
  boost::json::value raw;  // the whole result object
};

class McpProcess {
 public:
  // Starts ZZ_BINARY.  env entries replace or add variables; PATH is kept.
  // startSession below starts it the way a typical test needs.
  McpProcess(std::vector<std::string> args, std::map<std::string, std::string> env);
  ~McpProcess();  // closes stdin, kills the process if it has not exited within 5 s
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Writes text as is (the caller supplies any "\n").
  void write(const std::string& text);
  // Writes one JSON-RPC request with a fresh integer id and waits for the
  // response with that id; returns the whole response object, or a null
  // value (and ADD_FAILURE) on timeout.
  boost::json::value request(const std::string& method, boost::json::value params = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends the request without waiting; returns its id for awaitResponse.
  long long send(const std::string& method, boost::json::value params = nullptr);
  boost::json::value awaitResponse(long long id,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // initialize (protocolVersion 2025-06-18) and the initialized notification.
  boost::json::value initialize();
  // tools/call; the result object read into ToolCallResult.
  ToolCallResult callTool(const std::string& name, boost::json::value arguments = boost::json::object{},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every stdout line received so far (raw text, without "\n").
  std::vector<std::string> lines() const;
  // Waits until `count` stdout lines have arrived.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string stderrText() const;

  void closeStdin();
  // Waits for the process to exit; its exit status, or nullopt on timeout
  // (then the process is still running).  A signal death gives 128+signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a whole tools/call response awaited by id ("" when it has
// none).
std::string toolTextOf(const boost::json::value& response);

// The binary started as a host starts it, with the service's URL and API
// key in the environment, and its session initialized.
std::unique_ptr<McpProcess> startSession(const std::string& url, const std::string& key = "test-key",
                                         std::vector<std::string> args = {"mcp"});

// Runs the binary to completion with the given arguments, environment and
// stdin text; for start-up tests (flags, -version, -help, exit statuses).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runBinary(std::vector<std::string> args, std::map<std::string, std::string> env,
                    const std::string& stdinText = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zz::test
