// The stdio transport.
//
// ServeStdio reads newline-delimited JSON-RPC from fd `in` and gives every
// non-empty line to Server::Handle.  Lines are read and answered by worker
// threads: a tool call or a long line runs on a thread of its own while
// another goes on reading, so no limit can hold a later line behind a long
// call.  Responses are written whole, one write(2) per line under one lock,
// so they never interleave; they may leave in another order than the
// requests came.  A failed write is remembered and every later response is
// dropped.  At end of input it waits for every line read to be answered,
// and for every thread it started to end, before returning.
#pragma once

#include <memory>

#include "client/client.h"
#include "mcp/server.h"
#include "util/expected.h"

namespace zz::mcp {

inline constexpr std::size_t kLineBufferStart = 1u << 20;  // 1 MiB
inline constexpr std::size_t kLineMax = 64u << 20;         // 64 MiB

// Returns ok at a clean end of input, else the read error (including a
// line of kLineMax bytes or more).
Status ServeStdio(const Server& server, std::shared_ptr<client::Client> api, int in, int out);

}  // namespace zz::mcp
