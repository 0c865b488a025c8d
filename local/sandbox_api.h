// The sandbox endpoints of the REST API under /v1: templates, sandboxes
// and, per sandbox, timeout, url, exec, files and ls.
#pragma once

#include <string>

#include "config.h"
#include "sandbox.h"

namespace httplib {
class Server;
}

namespace zz::local {

// publicBase is the service's URL as callers reach it (for port URLs).
void installSandboxApi(httplib::Server& svr, SandboxRegistry& reg, const Config& config, const std::string& publicBase);

}  // namespace zz::local
