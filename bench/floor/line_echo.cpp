// The floor under bench_stdio_bench: a program that does nothing but read
// lines and answer each with a fixed result carrying its id.  Driven by
//
//   ZZ_BENCH_PROGRAM=build/bench/bench_line_echo build/bench/bench_stdio_bench
//
// it measures what the pipes and the machine cost on their own, which the
// server's figures can then be read against.
#include <unistd.h>

#include <string>
#include <string_view>

int main() {
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      std::string_view id = "null";
      if (std::size_t at = line.find("\"id\":"); at != std::string_view::npos) {
        std::size_t end = line.find_first_of(",}", at + 5);
        id = line.substr(at + 5, end == std::string_view::npos ? std::string_view::npos : end - at - 5);
      }
      std::string out = R"({"jsonrpc":"2.0","id":)";
      out.append(id);
      out += R"(,"result":{}})";
      out += '\n';
      if (::write(1, out.data(), out.size()) < 0) return 1;
    }
    buf.erase(0, start);
  }
}
