/*
 * Starts one fake service and one session pointed at its URL for the whole suite and tears them
 * down in reverse order.
 */
#include "support/shared_server.h"

#include <boost/json.hpp>

namespace zz::test {

std::unique_ptr<FakeService> SharedServerTest::fake_;
std::unique_ptr<McpProcess> SharedServerTest::mcp_;

void SharedServerTest::SetUpTestSuite() {
  fake_ = std::make_unique<FakeService>();
  mcp_ = startSession(fake_->url());
}

void SharedServerTest::TearDownTestSuite() {
  // The process is stopped while the fake service can still answer it.
  mcp_.reset();
  fake_.reset();
}

ToolCallResult SharedServerTest::call(const std::string& tool, const std::string& argsJson) {
  return mcp_->callTool(tool, boost::json::parse(argsJson));
}

RecordedRequest SharedServerTest::only() {
  auto reqs = fake_->requests();
  EXPECT_EQ(reqs.size(), 1u);
  // Gives the last request even when there were several, and an empty record when there were none.
  return reqs.empty() ? RecordedRequest{} : reqs.back();
}

}  // namespace zz::test
