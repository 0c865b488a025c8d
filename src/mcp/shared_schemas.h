// Property schemas that more than one tool family uses.  Each is built once
// and copied into the definitions that show it.
#pragma once

#include "json/json.h"

namespace zz::mcp {

// `optimize_for` of create_sandbox and run_job.
const json::Object& optimizeForProperty();

}  // namespace zz::mcp
