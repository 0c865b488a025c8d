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

// Idle workers beyond what a burst needed leave after this long, so a
// burst of a thousand slow calls does not keep a thousand threads.
constexpr auto kIdleRetire = std::chrono::seconds(10);
// Up to this many workers start the moment queued work finds none waiting.
constexpr std::size_t kEagerWorkers = 8;
// Beyond that, when the queue has not moved for this long, new workers
// start: one, then twice as many each further period while it stays stuck.
constexpr auto kStall = std::chrono::milliseconds(1);

// The threads that read the input and run the calls.
//
// Reading is a role that one worker at a time holds (the reader).  The
// reader answers what it can from memory itself (everything but a tool
// call), so a ping never waits for a thread to wake.  A tool call goes to
// the queue for another worker while the reader reads on, except when it
// is the only one: a host making one call at a time.  That call the reader
// makes itself, after handing the role to another worker, whose wake-up
// then overlaps the call instead of standing between the line and its
// answer.  Only the reader ever sees the end of the input; once it has,
// nobody takes the role again.
//
// There is no upper bound on how many calls run at once: a bound would let
// long calls (a wait for jobs) hold every later line for good.  Queued work
// goes to a waiting worker, else to a new worker while there are fewer than
// kEagerWorkers, else it waits for the watcher, which starts more workers
// whenever the queue has not moved for kStall (every worker is inside a
// long call).  The reader role never waits for the watcher.  Starting a
// thread for every call would cost more than a short call itself.
//
// The pool joins every thread it started before it goes away (the watcher
// joins workers that retire meanwhile).  A thread still on its way out
// when the process exits races with the libraries' exit-time cleanup: the
// first tool call initialises OpenSSL on a worker, and that worker's
// thread-exit handler takes a lock that OpenSSL's atexit handler frees.
class Workers {
 public:
  Workers() : st_(std::make_unique<State>()) {
    try {
      watcher_ = std::thread([st = st_.get()] { watch(st); });
    } catch (const std::system_error&) {
      // Without a watcher, queued work only gets workers started eagerly.
      st_->noWatcher = true;
    }
  }
  ~Workers() {
    std::vector<pthread_t> left;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      st_->stopping = true;
      st_->work.notify_all();
      st_->watcher.notify_all();
      st_->gone.wait(lock, [&] { return st_->workers == 0; });
      left = std::move(st_->retired);
    }
    if (watcher_.joinable()) watcher_.join();
    joinAll(left);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts reading.  read is the reader role's body: it reads until it
  // either hands the role on (handOffIfIdle) or sees the end of the input
  // (endInput), then returns.  Fails only when not even one thread can be
  // started.
  Status start(std::function<void()> read) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->read = std::move(read);
    st_->vacant = true;
    findTaker(st_.get());
    if (st_->workers == 0) return Error::plain("cannot start a thread to read standard input");
    return okStatus();
  }

  // Called by the reader: the task runs on another worker.
  void submit(std::function<void()> task) {
    std::vector<pthread_t> reap;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->queue.push_back(std::move(task));
      ++st_->pending;
      findTaker(st_.get());
      // With no watcher to join retired workers, their stacks are freed here.
      if (st_->noWatcher) reap = std::exchange(st_->retired, {});
    }
    joinAll(reap);
  }

  // Called by the reader to make a call itself: when no other call is in
  // progress, another worker takes the role and true is returned; the call
  // then counts as pending until handled().  While calls are in progress
  // the input keeps coming, and moving the role for every line would put a
  // thread's wake-up before each next line is read: those calls are
  // submitted instead.
  bool handOffIfIdle() {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->pending > 0) return false;
    st_->vacant = true;
    ++st_->pending;
    findTaker(st_.get());
    return true;
  }
  void handled() {
    std::lock_guard<std::mutex> lock(st_->mu);
    finishOne(st_.get());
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
    st_->done.wait(lock, [&] { return st_->ended && st_->pending == 0; });
    return std::move(st_->why);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work, done, watcher, gone;
    std::deque<std::function<void()>> queue;
    std::function<void()> read;      // the reader role
    std::vector<pthread_t> retired;  // workers that have left, not yet joined
    std::size_t workers = 0;         // alive
    std::size_t waiting = 0;         // idle, blocked waiting for work
    std::size_t pending = 0;         // calls queued or running
    std::uint64_t taken = 0;         // tasks taken from the queue so far
    bool vacant = false;             // the reader role waits for a worker
    bool ended = false;              // the reader has seen the end of the input
    Status why = okStatus();         // how it ended
    bool stopping = false;
    bool noWatcher = false;
  };

  // Called with mu held after work was added.  Each queued task and a
  // vacant reader role need a waiting worker each; workers that were woken
  // but have not taken their work yet still count as waiting.  When no
  // thread can be started the work waits for the next worker that comes
  // free (for the role: the one that just handed it off, at the latest).
  static void findTaker(State* st) {
    std::size_t wanted = st->queue.size() + (st->vacant ? 1 : 0);
    if (st->waiting >= wanted) {
      st->work.notify_one();
    } else if (st->vacant || st->workers < kEagerWorkers || st->noWatcher) {
      spawn(st);
    } else {
      st->watcher.notify_one();
    }
  }

  static void finishOne(State* st) {
    if (--st->pending == 0 && st->ended) st->done.notify_all();
  }

  static void spawn(State* st) {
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
      if (!st->queue.empty()) {
        auto task = std::move(st->queue.front());
        st->queue.pop_front();
        ++st->taken;
        lock.unlock();
        task();
        task = nullptr;  // the task's captures die outside the lock
        lock.lock();
        finishOne(st);
        continue;
      }
      if (st->stopping) break;
      ++st->waiting;
      bool got = st->work.wait_for(lock, kIdleRetire,
                                   [&] { return st->vacant || !st->queue.empty() || st->stopping; });
      --st->waiting;
      if (!got) break;  // idle too long, and nothing to do
    }
    // The last touch of the state: once workers drops to zero with
    // stopping set, the pool may be destroyed.
    st->retired.push_back(pthread_self());
    --st->workers;
    st->watcher.notify_one();
    st->gone.notify_all();
  }

  static void watch(State* st) {
    std::unique_lock<std::mutex> lock(st->mu);
    std::size_t burst = 1;
    while (!st->stopping) {
      if (!st->retired.empty()) {
        std::vector<pthread_t> reap = std::exchange(st->retired, {});
        lock.unlock();
        joinAll(reap);
        lock.lock();
        continue;
      }
      if (st->queue.empty()) {
        burst = 1;
        st->watcher.wait(lock, [&] { return !st->queue.empty() || !st->retired.empty() || st->stopping; });
        continue;
      }
      std::uint64_t seen = st->taken;
      st->watcher.wait_for(lock, kStall, [&] { return st->stopping; });
      if (st->stopping || st->queue.empty()) continue;
      if (st->taken != seen) {
        burst = 1;
        continue;
      }
      // Nothing moved: the workers are all inside long calls (or starved of
      // CPU, which is why growth starts small and doubles while the stall
      // lasts).
      std::size_t want = std::min(burst, st->queue.size() - std::min(st->waiting, st->queue.size()));
      for (std::size_t k = 0; k < want; ++k) spawn(st);
      burst *= 2;
    }
  }

  std::unique_ptr<State> st_;
  std::thread watcher_;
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

// A line at least this long is a long line: it takes the reader's buffer
// along rather than being copied (copying costs more than starting a new
// buffer from here on), and as even parsing it takes a while, all of its
// work goes to another worker while the reader reads on.
constexpr std::size_t kLongLine = std::size_t{256} << 10;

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

  // Whether bytes past the last line returned have been read already.
  bool buffered() const { return end_ > start_; }

  // Gives the caller its own copy of text, a part of the line that next
  // returned last.  A line of kLongLine bytes or more takes the buffer
  // itself, and the input read past it moves to a fresh one.
  void take(std::string_view text, Line& out) {
    if (text.size() < kLongLine) {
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
      // The line gets a copy (or the buffer) of its own: a call may run
      // while the reader reuses its buffer.
      auto line = std::make_shared<Line>();
      reader.take(text, *line);
      if (line->text.size() >= kLongLine) {
        // Even reading it takes a while: all of it happens elsewhere.
        workers.submit([&server, &writer, s = session.get(), line] {
          std::optional<std::string> response = server.Handle(*s, line->text);
          if (response) writer.writeLine(*response);
        });
        continue;
      }
      Request req = server.Read(line->text);
      if (!req.call) {
        if (req.response) writer.writeLine(*req.response);
        continue;
      }
      auto call = [&server, &writer, s = session.get(), line, c = std::move(*req.call)] {
        std::string response = server.Call(*s, c);
        writer.writeLine(response);
      };
      if (reader.buffered() || !workers.handOffIfIdle()) {
        workers.submit(std::move(call));
        continue;
      }
      call();
      workers.handled();
      return;  // another worker reads now
    }
  });
  if (!started.ok()) return started;
  // Every line already read gets its answer before we return, whatever
  // ended the input.
  return workers.waitForEnd();
}

}  // namespace zz::mcp
