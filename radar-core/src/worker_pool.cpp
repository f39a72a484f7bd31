// WorkerPool: a fork-join pool of long-lived threads.
//
// One round at a time: the caller publishes the round (the function, the
// item count and the run length), wakes the workers and takes runs itself.
// When no run is left to take it closes the round and waits only for the
// workers that entered it; a worker that wakes after the close stays out, so
// a thread the system is slow to schedule never delays the caller. Runs are
// handed out by an atomic counter, so a run is never done twice and each run
// always covers the same items whatever thread takes it.
#include "quelta/worker_pool.h"

#ifdef _WIN32
#include <process.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quelta {

namespace {

// The id of the running process, which changes in a child after fork().
// Windows has no fork(): a process there only ever sees its own id.
std::uint64_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

// While alive, the calling thread takes no asynchronous signal (Ctrl-C,
// SIGTERM, ...), and a thread it starts inherits that. Pool workers are
// started under it so that such signals go to the program's own threads:
// Python, for one, runs its handlers in its main thread and learns of a
// signal there only when a blocking call of that thread is interrupted, so a
// Ctrl-C taken by a pool worker would leave the main thread waiting on its
// input. Faults (SIGSEGV, SIGBUS, ...) stay open so a crash in a worker is
// still reported where it happens. Windows has no such signals.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
#ifndef _WIN32
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, fault);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
#endif
  }
  ~AsyncSignalsBlocked() {
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
#endif
  }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
#ifndef _WIN32
  sigset_t saved_;
#endif
};

}  // namespace

using RunFn = std::function<void(std::size_t, std::size_t)>;

struct WorkerPool::Impl {
  explicit Impl(std::size_t workers);
  ~Impl();

  void worker_loop();
  // Takes runs of the current round until none is left.
  void take_runs();
  void run_round(std::size_t n, std::size_t grain, const RunFn& fn);

  std::uint64_t owner = process_id();
  std::vector<std::thread> threads;

  std::mutex round_lock;  // one round at a time; a busy pool runs callers inline

  std::mutex m;
  std::condition_variable wake;
  std::condition_variable finished;
  std::uint64_t generation = 0;
  bool round_open = false;
  std::size_t inside = 0;  // workers inside the current round
  bool stopping = false;

  // The current round (written under `m` before the generation changes).
  const RunFn* fn = nullptr;
  std::size_t n = 0;
  std::size_t grain = 1;
  std::size_t runs = 0;
  std::atomic<std::size_t> next_run{0};
};

WorkerPool::Impl::Impl(std::size_t workers) {
  const std::size_t extra = workers > 1 ? workers - 1 : 0;
  threads.reserve(extra);
  const AsyncSignalsBlocked workers_take_no_signals;
  for (std::size_t i = 0; i < extra; ++i) {
    try {
      threads.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      break;  // the threads that did start share the work; the caller takes the rest
    }
  }
}

WorkerPool::Impl::~Impl() {
  if (owner != process_id()) {
    // A forked child has none of these threads: they can be neither joined
    // nor signalled, so their handles are left behind on purpose.
    new std::vector<std::thread>(std::move(threads));
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m);
    stopping = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::Impl::take_runs() {
  for (;;) {
    const std::size_t r = next_run.fetch_add(1, std::memory_order_relaxed);
    if (r >= runs) return;
    const std::size_t begin = r * grain;
    const std::size_t end = begin + grain < n ? begin + grain : n;
    (*fn)(begin, end);
  }
}

void WorkerPool::Impl::worker_loop() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(m);
  for (;;) {
    wake.wait(lk, [&] { return stopping || (round_open && generation != seen); });
    if (stopping) return;
    seen = generation;
    ++inside;
    lk.unlock();
    take_runs();
    lk.lock();
    if (--inside == 0 && !round_open) finished.notify_one();
  }
}

void WorkerPool::Impl::run_round(std::size_t count, std::size_t run_length, const RunFn& f) {
  {
    std::lock_guard<std::mutex> lk(m);
    fn = &f;
    n = count;
    grain = run_length;
    runs = (count + run_length - 1) / run_length;
    next_run.store(0, std::memory_order_relaxed);
    round_open = true;
    ++generation;
  }
  wake.notify_all();
  take_runs();
  std::unique_lock<std::mutex> lk(m);
  round_open = false;
  finished.wait(lk, [&] { return inside == 0; });
  fn = nullptr;
}

WorkerPool::WorkerPool(std::size_t workers) : impl_(new Impl(workers)) {}

WorkerPool::~WorkerPool() = default;

std::size_t WorkerPool::workers() const { return impl_->threads.size() + 1; }

void WorkerPool::for_each_run(std::size_t n, std::size_t grain, const RunFn& fn) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  Impl& impl = *impl_;
  if (n <= grain || impl.threads.empty()) {
    fn(0, n);
    return;
  }
  // A pool busy with another round (a nested or concurrent call), or a pool
  // inherited through fork() whose threads are gone, works inline.
  std::unique_lock<std::mutex> round(impl.round_lock, std::try_to_lock);
  if (!round.owns_lock() || impl.owner != process_id()) {
    fn(0, n);
    return;
  }
  impl.run_round(n, grain, fn);
}

namespace {

std::size_t default_workers() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

}  // namespace

// Created on first use and never destroyed: joining threads from a static
// destructor can hang at exit. A child process after fork() gets a pool of
// its own; the parent's (whose threads the child does not have) is left
// behind.
WorkerPool& WorkerPool::shared() {
  static std::mutex creation;
  static WorkerPool* pool = nullptr;
  static std::uint64_t pool_pid = 0;
  std::lock_guard<std::mutex> lk(creation);
  const std::uint64_t now = process_id();
  if (pool == nullptr || pool_pid != now) {
    pool = new WorkerPool(default_workers());
    pool_pid = now;
  }
  return *pool;
}

}  // namespace quelta
