// A fixture for suites of tool calls against the fake service: one fake
// service and one server process serve the whole suite, since starting the
// binary for every test would cost more than the tests; every test starts
// with no recorded requests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/mcp_process.h"

namespace zz::test {

class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { fake_->clearRequests(); }

  // tools/call with the arguments given as JSON text.
  static ToolCallResult call(const std::string& tool, const std::string& argsJson);
  // The one request a call made; fails when there was not exactly one.
  static RecordedRequest only();

  static std::unique_ptr<FakeService> fake_;
  static std::unique_ptr<McpProcess> mcp_;  // talks to fake_, so goes first
};

}  // namespace zz::test
