// One input line through the dispatcher, with a service client pointed at
// a loopback port where nothing listens: every call that reaches the
// service fails at once with a connection error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/client.h"
#include "mcp/server.h"
#include "mcp/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zz::mcp::Server server;
  static std::unique_ptr<zz::mcp::Session> session =
      zz::mcp::Session::New(zz::client::Client::New("http://127.0.0.1:9", "fuzz-key"));
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)server.Handle(*session, line);
  return 0;
}
