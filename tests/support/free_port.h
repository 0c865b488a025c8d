// A loopback port that nothing listens on.
#pragma once

namespace zz::test {

// The kernel's pick of a free TCP port on 127.0.0.1, closed again at once:
// free right now, though another program may take it later.
int freeLoopbackPort();

}  // namespace zz::test
