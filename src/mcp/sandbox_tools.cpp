#include "mcp/registry.h"

namespace zz::mcp {

// The interactive sandbox tools; none are defined yet.
ToolFamily sandboxTools() { return {}; }

}  // namespace zz::mcp
