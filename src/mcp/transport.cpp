#include "mcp/transport.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/block.h"

namespace zz::mcp {

namespace {

// Each line is decoded on a worker thread, and valid JSON at the nesting
// limit still makes the parser recurse that deep: about 1.5 MB of stack in
// a plain build and well over the usual 8 MB default under AddressSanitizer.
// A thread started the ordinary way inherits the stack size from the
// process's stack limit, which the host may have set low, so workers get
// their own.  The stack is reserved address space, touched only as deep as
// a call goes, so a generous size costs little real memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZZ_BIG_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZZ_BIG_FRAMES 1
#endif
#endif
#ifdef ZZ_BIG_FRAMES
constexpr std::size_t kWorkerStack = std::size_t{128} << 20;
#else
constexpr std::size_t kWorkerStack = std::size_t{16} << 20;
#endif

// Starts fn on a detached thread with a stack of kWorkerStack bytes; false
// when the system refuses a new thread.
bool startWorkerThread(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t id;
  int rc = pthread_create(
      &id, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the new thread owns it now
  return true;
}

// Writes responses as whole lines.  Once a write has failed (the host
// closed our stdout) the failure is kept and later responses are dropped.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void writeLine(std::string& text) {
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  bool failed_ = false;
};

// Unicode white space at the ends of a line: the ASCII spaces and controls
// \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::size_t len : {2u, 3u}) {
    if (s.size() >= len && spaceAtStart(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

// One input line, owned by the thread that handles it.  A short line is
// copied out of the reader's buffer; a long one takes the whole buffer
// along, so a message of many megabytes is never copied here.
struct Line {
  util::Block block;  // the reader's former buffer, for a long line
  std::string copy;   // the line itself, for a short one
  std::string_view text;
};

// Splits the input into lines.  The buffer starts at kLineBufferStart and
// doubles while a line does not fit, up to kLineMax: one message can never
// take more memory than that.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kLineBufferStart) {}

  enum class Got { Line, End, Error };

  // The next line without its line feed (and without one carriage return
  // before it); valid until the next call or take.
  Got next(std::string_view& line, Error& err) {
    for (;;) {
      if (auto nl = static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_))) {
        std::size_t at = static_cast<std::size_t>(nl - buf_.data());
        line = lineAt(start_, at);
        start_ = scan_ = at + 1;
        return Got::Line;
      }
      scan_ = end_;
      if (eof_) {
        if (start_ == end_) return Got::End;
        line = lineAt(start_, end_);
        start_ = scan_ = end_;
        return Got::Line;
      }
      if (!makeRoom(err)) return Got::Error;
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::plain(std::string("read standard input: ") + std::strerror(errno));
        return Got::Error;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }

  // Gives the caller its own copy of text, a part of the line that next
  // returned last.  A line of kHandOver bytes or more takes the buffer
  // itself, and the input read past it moves to a fresh one.
  void take(std::string_view text, Line& out) {
    if (text.size() < kHandOver) {
      out.copy.assign(text);
      out.text = out.copy;
      return;
    }
    std::size_t rest = end_ - start_;
    std::size_t cap = kLineBufferStart;
    while (cap < rest) cap *= 2;
    util::Block fresh(cap);
    if (rest > 0) std::memcpy(fresh.data(), buf_.data() + start_, rest);
    out.block = std::exchange(buf_, std::move(fresh));
    out.text = text;
    scan_ -= start_;
    end_ = rest;
    start_ = 0;
  }

 private:
  // Lines at least this long are handed over with the buffer rather than
  // copied: copying costs more than starting a new buffer from here on.
  static constexpr std::size_t kHandOver = std::size_t{256} << 10;

  std::string_view lineAt(std::size_t from, std::size_t to) const {
    std::string_view s(buf_.data() + from, to - from);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  // Ensures free space after end_: moves the unfinished line to the front,
  // else doubles the buffer; fails when the line has reached kLineMax bytes
  // without a line feed.
  bool makeRoom(Error& err) {
    if (end_ < buf_.size()) return true;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
      return true;
    }
    if (buf_.size() >= kLineMax) {
      err = Error::plain("read standard input: a line of " + std::to_string(kLineMax) +
                         " bytes or more is too long");
      return false;
    }
    buf_.resize(std::min(buf_.size() * 2, kLineMax));
    return true;
  }

  int fd_;
  util::Block buf_;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t scan_ = 0;   // bytes before this hold no line feed
  std::size_t end_ = 0;    // bytes read so far
  bool eof_ = false;
};

// Idle threads beyond what a burst needed leave after this long, so a
// burst of a thousand slow calls does not keep a thousand threads.
constexpr auto kIdleRetire = std::chrono::seconds(10);

// The threads that read and handle lines.  One thread at a time holds the
// reader.  Having read a line, it hands the reader on to an idle thread
// (starting one when none is idle) and handles the line itself, so the
// next reader wakes while this line is being handled rather than before
// it.  No line ever waits for a thread to come free, and no bound on the
// number of threads lets long calls (a wait for jobs) hold later lines.
//
// Threads are detached and share this state, so it stays alive while an
// idle thread is still on its way out after ServeStdio has returned; only
// a thread that holds the reader or handles a line touches anything else.
class LineLoop {
 public:
  LineLoop(const Server& server, Session& session, LineWriter& writer, int in)
      : server_(server), session_(session), writer_(writer), reader_(in) {}

  // Serves until the end of input and until every line read has been
  // answered; the read error that ended the input, if any.
  static Status serve(const std::shared_ptr<LineLoop>& loop) {
    loop->readerFree_ = true;
    // A host may leave us no room for threads at all; lines are then
    // handled on this one.
    if (!startThread(loop)) run(loop);
    std::unique_lock<std::mutex> lock(loop->mu_);
    loop->done_.wait(lock, [&] { return loop->inputEnded_ && loop->busy_ == 0; });
    return loop->result_;
  }

 private:
  static bool startThread(const std::shared_ptr<LineLoop>& loop) {
    return startWorkerThread([loop] { run(loop); });
  }

  static void run(const std::shared_ptr<LineLoop>& loop) {
    LineLoop& st = *loop;
    std::unique_lock<std::mutex> lock(st.mu_);
    while (!st.inputEnded_) {
      if (!st.readerFree_) {
        ++st.idle_;
        bool called = st.wake_.wait_for(lock, kIdleRetire, [&] { return st.readerFree_ || st.inputEnded_; });
        --st.idle_;
        if (!called) break;
        continue;
      }
      st.readerFree_ = false;
      lock.unlock();
      Line line;
      bool got = st.readLine(line);
      lock.lock();
      if (!got) break;
      ++st.busy_;
      st.readerFree_ = true;
      bool wakeIdle = st.idle_ > 0;
      lock.unlock();
      // When no thread can be started the reader stays free for the next
      // thread that finishes its line.
      if (wakeIdle) {
        st.wake_.notify_one();
      } else {
        startThread(loop);
      }
      std::optional<std::string> response = st.server_.Handle(st.session_, line.text);
      if (response) st.writer_.writeLine(*response);
      line = Line{};  // a long line's buffer goes before the next one is read
      lock.lock();
      if (--st.busy_ == 0 && st.inputEnded_) st.done_.notify_all();
    }
  }

  // Reads up to the next non-blank line; false at the end of input, which
  // is then recorded.
  bool readLine(Line& out) {
    for (;;) {
      std::string_view text;
      Error err;
      LineReader::Got got = reader_.next(text, err);
      if (got == LineReader::Got::Line) {
        text = trimSpace(text);
        if (text.empty()) continue;
        reader_.take(text, out);
        return true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      inputEnded_ = true;
      if (got == LineReader::Got::Error) result_ = std::move(err);
      wake_.notify_all();
      done_.notify_all();
      return false;
    }
  }

  const Server& server_;
  Session& session_;
  LineWriter& writer_;
  LineReader reader_;  // used only by the thread that holds it

  std::mutex mu_;
  std::condition_variable wake_;  // idle threads wait here for the reader
  std::condition_variable done_;  // serve waits here for the end
  bool readerFree_ = false;       // no thread holds the reader
  bool inputEnded_ = false;
  std::size_t idle_ = 0;  // threads waiting for the reader
  std::size_t busy_ = 0;  // lines being handled
  Status result_ = okStatus();
};

}  // namespace

Status ServeStdio(const Server& server, std::shared_ptr<client::Client> api, int in, int out) {
  // A host that closes our stdout must make writes fail, not kill us: the
  // failure is then kept by the writer and the calls still finish.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Session> session = Session::New(std::move(api));
  LineWriter writer(out);
  // Every line already read gets its answer before serve returns, whatever
  // ended the input.
  return LineLoop::serve(std::make_shared<LineLoop>(server, *session, writer, in));
}

}  // namespace zz::mcp
