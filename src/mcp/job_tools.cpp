#include "mcp/registry.h"

namespace zz::mcp {

// The background job tools; none are defined yet.
ToolFamily jobTools() { return {}; }

}  // namespace zz::mcp
