// A line nested right up to the JSON limit is decoded on a task thread, and
// the parser recurses as deep as the nesting.  The binary is started with
// a small stack limit (which is what an ordinary thread would inherit as
// its stack size), so a task thread that relies on the inherited default
// crashes here instead of only under a sanitizer's larger frames.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>

#include "support/fake_service.h"
#include "support/mcp_process.h"

namespace zz::test {
namespace {

namespace bj = boost::json;

constexpr std::size_t kLimit = 10000;        // deepest nesting a line may have
constexpr rlim_t kSmallStack = 256 * 1024;   // far below what the limit needs

// A tools/call line whose arguments hold one member nested so that the
// whole line reaches `depth` levels (line, params and arguments are the
// first three).
std::string callLine(int id, std::size_t depth) {
  std::size_t lists = depth - 3;
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"list_templates","arguments":{"x":)" +
         std::string(lists, '[') + std::string(lists, ']') + "}}}\n";
}

class DeepNestingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("GET", "/v1/templates", 200, R"([{"name":"base","description":"Debian"}])");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = kSmallStack;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
    mcp_ = std::make_unique<McpProcess>(
        std::vector<std::string>{"mcp"},
        std::map<std::string, std::string>{{"ZOROZAVODO_URL", fake_.url()}, {"ZOROZAVODO_API_KEY", "k"}});
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
    mcp_->initialize();
  }

  // Writes the line and waits for the response with this id.
  bj::value roundTrip(int id, std::size_t depth) {
    mcp_->write(callLine(id, depth));
    return mcp_->awaitResponse(id);
  }

  FakeService fake_;
  std::unique_ptr<McpProcess> mcp_;
};

TEST_F(DeepNestingTest, LineAtTheLimitIsAnsweredLikeAShallowOne) {
  bj::value shallow = roundTrip(1000001, 4);
  ASSERT_TRUE(shallow.is_object()) << mcp_->stderrText();
  ASSERT_TRUE(shallow.as_object().contains("result")) << bj::serialize(shallow);

  bj::value deep = roundTrip(1000002, kLimit);
  ASSERT_TRUE(deep.is_object()) << "no answer; stderr: " << mcp_->stderrText();
  ASSERT_TRUE(deep.as_object().contains("result")) << bj::serialize(deep);
  EXPECT_EQ(bj::serialize(deep.at("result")), bj::serialize(shallow.at("result")));

  // The process is still there for the next line.
  EXPECT_TRUE(mcp_->request("ping").is_object());
}

TEST_F(DeepNestingTest, LineBeyondTheLimitIsAParseError) {
  mcp_->write(callLine(1000003, kLimit + 1));
  ASSERT_TRUE(mcp_->waitForLines(2)) << mcp_->stderrText();  // initialize, then this
  bj::value reply = bj::parse(mcp_->lines().back());
  EXPECT_TRUE(reply.at("id").is_null());
  EXPECT_EQ(reply.at("error").at("code").as_int64(), -32700);
  EXPECT_TRUE(mcp_->request("ping").is_object());
}

}  // namespace
}  // namespace zz::test
