// The batch and account tools: what the three files that define them share.
// batch_tools.cpp starts batches (run_batch) and assembles the family in
// catalog order; batch_control.cpp follows and cancels a batch; account_tools.cpp
// reads the budget and the compute classes.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp/args.h"
#include "mcp/result.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "util/expected.h"

namespace zz::mcp {

// The text, or "n/a" when it is empty.
std::string orDash(std::string_view text);

// The `batch_id` property schema of get_batch_summary and cancel_batch.
const json::Object& batchIdProperty();

// "/v1/batches/" + the escaped batch_id + suffix; an error with the text
// "missing parameter: batch_id" when batch_id is missing, empty or not a text.
Expected<std::string> batchPath(const Args& args, std::string_view suffix);

json::Object defRunBatch();
json::Object defBatchSummary();
json::Object defCancelBatch();
json::Object defComputeClasses();
json::Object defBudget();

ToolResult toolRunBatch(const Server& server, Session& session, const Args& args);
ToolResult toolBatchSummary(const Server& server, Session& session, const Args& args);
ToolResult toolCancelBatch(const Server& server, Session& session, const Args& args);
ToolResult toolComputeClasses(const Server& server, Session& session, const Args& args);
ToolResult toolBudget(const Server& server, Session& session, const Args& args);

}  // namespace zz::mcp
