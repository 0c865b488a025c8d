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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Starts fn on a thread with a stack of kWorkerStack bytes; false when the
// system refuses a new thread.  The thread is joinable: whoever keeps `id`
// must join it.
bool startWorkerThread(std::function<void()> fn, pthread_t& id) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWorkerStack);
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

void joinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

// Idle workers leave after this long, so a burst of a thousand slow calls
// does not keep a thousand threads.
constexpr auto kIdleRetire = std::chrono::seconds(10);

// The threads that read the input and answer it.
//
// Reading is a role that one worker at a time holds (the reader).  The
// reader answers each line itself: every method but a tool call is
// answered from memory in microseconds, so a ping never waits for a
// thread to wake.  Before anything that may take long (a tool call, or
// parsing a line of megabytes) it hands the role to a waiting worker, or
// to a new one when none waits, and goes on with that line; the other
// worker's wake-up overlaps the call instead of standing between the line
// and its answer.  So there is no limit on how many calls run at once that
// could hold a later line behind a long call (a wait for jobs), and
// threads are started only when all others are inside calls.  Only the
// reader ever sees the end of the input; once it has, nobody takes the
// role again.
//
// The pool joins every thread it started before it goes away (the reaper
// joins workers that retire meanwhile).  A thread still on its way out
// when the process exits races with the libraries' exit-time cleanup: the
// first tool call initialises OpenSSL on a worker, and that worker's
// thread-exit handler takes a lock that OpenSSL's atexit handler frees.
class Workers {
 public:
  Workers() : st_(std::make_unique<State>()) {
    try {
      reaper_ = std::thread([st = st_.get()] { reap(st); });
    } catch (const std::system_error&) {
      // Without a reaper, retired workers are joined at the end.
    }
  }
  ~Workers() {
    std::vector<pthread_t> left;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      st_->stopping = true;
      st_->work.notify_all();
      st_->reaper.notify_all();
      st_->gone.wait(lock, [&] { return st_->workers == 0; });
      left = std::move(st_->retired);
    }
    if (reaper_.joinable()) reaper_.join();
    joinAll(left);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts reading.  read is the reader role's body: it reads until it
  // either hands the role on (handOff) or sees the end of the input
  // (endInput), then returns.
  // Fails only when not even one thread can be started.
  Status start(std::function<void()> read) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->read = std::move(read);
    offerRole(st_.get());
    if (st_->workers == 0) return Error::plain("cannot start a thread to read standard input");
    return okStatus();
  }

  // Called by the reader before it spends long on a line: another worker
  // takes the role.  The line counts as in progress until handled().
  void handOff() {
    std::lock_guard<std::mutex> lock(st_->mu);
    ++st_->inProgress;
    offerRole(st_.get());
  }
  void handled() {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (--st_->inProgress == 0 && st_->ended) st_->done.notify_all();
  }

  // Called by the reader at the end of the input or on a read error.
  void endInput(Status why) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->ended = true;
    st_->why = std::move(why);
    st_->done.notify_all();
  }

  // Blocks until the input has ended and every line read has been
  // answered; how the input ended.
  Status waitForEnd() {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->done.wait(lock, [&] { return st_->ended && st_->inProgress == 0; });
    return std::move(st_->why);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work, done, reaper, gone;
    std::function<void()> read;      // the reader role
    std::vector<pthread_t> retired;  // workers that have left, not yet joined
    std::size_t workers = 0;         // alive
    std::size_t waiting = 0;         // idle, blocked waiting for the role
    std::size_t inProgress = 0;      // lines handed off and not yet answered
    bool vacant = false;             // the reader role waits for a worker
    bool ended = false;              // the reader has seen the end of the input
    Status why = okStatus();         // how it ended
    bool stopping = false;
  };

  // Called with mu held.  A worker that was woken but has not taken the
  // role yet still counts as waiting, which is enough: there is one role.
  // When no thread can be started the role waits for the next worker that
  // comes free (the one that just handed it off, at the latest).
  static void offerRole(State* st) {
    st->vacant = true;
    if (st->waiting > 0) {
      st->work.notify_one();
      return;
    }
    pthread_t id;
    if (startWorkerThread([st] { work(st); }, id)) ++st->workers;
  }

  static void work(State* st) {
    std::unique_lock<std::mutex> lock(st->mu);
    for (;;) {
      if (st->vacant) {
        st->vacant = false;
        lock.unlock();
        st->read();
        lock.lock();
        continue;
      }
      if (st->stopping) break;
      ++st->waiting;
      bool got = st->work.wait_for(lock, kIdleRetire, [&] { return st->vacant || st->stopping; });
      --st->waiting;
      if (!got) break;  // idle too long
    }
    // The last touch of the state: once workers drops to zero with
    // stopping set, the pool may be destroyed.
    st->retired.push_back(pthread_self());
    --st->workers;
    st->reaper.notify_one();
    st->gone.notify_all();
  }

  static void reap(State* st) {
    std::unique_lock<std::mutex> lock(st->mu);
    while (!st->stopping) {
      st->reaper.wait(lock, [&] { return !st->retired.empty() || st->stopping; });
      std::vector<pthread_t> gone = std::exchange(st->retired, {});
      lock.unlock();
      joinAll(gone);
      lock.lock();
    }
  }

  std::unique_ptr<State> st_;
  std::thread reaper_;
};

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

// A line this long takes a while to parse, so the reader hands its role on
// before it starts on it.
constexpr std::size_t kParseElsewhere = std::size_t{256} << 10;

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

}  // namespace

Status ServeStdio(const Server& server, std::shared_ptr<client::Client> api, int in, int out) {
  // A host that closes our stdout must make writes fail, not kill us: the
  // failure is then kept by the writer and the calls still finish.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Session> session = Session::New(std::move(api));
  LineWriter writer(out);
  LineReader reader(in);
  // Declared last: its destructor joins every thread before what they use
  // goes away.
  Workers workers;
  // The reader role: only the worker holding it touches the reader.
  Status started = workers.start([&] {
    for (;;) {
      std::string_view text;
      Error err;
      LineReader::Got got = reader.next(text, err);
      if (got == LineReader::Got::End) return workers.endInput(okStatus());
      if (got == LineReader::Got::Error) return workers.endInput(std::move(err));
      text = trimSpace(text);
      if (text.empty()) continue;
      // The line gets a copy (or the buffer) of its own, as the next
      // reader will reuse the buffer.
      Line line;
      reader.take(text, line);
      bool handedOff = false;
      auto handOff = [&] {
        if (handedOff) return;
        workers.handOff();
        handedOff = true;
      };
      if (line.text.size() >= kParseElsewhere) handOff();
      std::optional<std::string> response = server.Handle(*session, line.text, handOff);
      if (response) writer.writeLine(*response);
      if (handedOff) {
        workers.handled();
        return;  // another worker reads now
      }
    }
  });
  if (!started.ok()) return started;
  // Every line already read gets its answer before we return, whatever
  // ended the input.
  return workers.waitForEnd();
}

}  // namespace zz::mcp
