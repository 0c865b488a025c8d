#include "mcp/registry.h"

namespace zz::mcp {

// The batch and account tools; none are defined yet.
ToolFamily batchTools() { return {}; }

}  // namespace zz::mcp
