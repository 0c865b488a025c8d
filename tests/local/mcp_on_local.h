// The real binary against the real local service: one service for the
// suite, a server process of its own (so a session of its own) for every
// test.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "local/local_service.h"
#include "support/mcp_process.h"

namespace zz::test {

class McpOnLocalTest : public LocalServiceSuite {
 protected:
  void SetUp() override { mcp_ = startSession(svc_->url(), svc_->key()); }

  // Real commands and jobs take their time on a loaded machine.
  ToolCallResult call(const std::string& tool, bj::object args = {}) {
    return mcp_->callTool(tool, std::move(args), std::chrono::seconds(120));
  }
  // The text of a call that must succeed.
  std::string ok(const std::string& tool, bj::object args = {}) {
    auto r = call(tool, std::move(args));
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
    return r.text;
  }

  std::unique_ptr<McpProcess> mcp_;
};

}  // namespace zz::test
