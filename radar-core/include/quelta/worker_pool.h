// WorkerPool: a small data-parallel pool for independent items.
//
// Contract:
//  * for_each_run(n, grain, fn) calls fn(begin, end) over contiguous runs that
//    cover [0, n) exactly once, and returns when every run is done. Runs are
//    at least `grain` items (except the last); with n <= grain, or a pool of
//    one worker, everything runs inline on the calling thread.
//  * The calling thread takes part in the work; callers write only their own
//    output positions, so results do not depend on scheduling.
//  * No thread is created per call. A thread that cannot be started leaves
//    its share to the calling thread; nothing fails.
//  * The process-wide pool (shared()) is created on first use, is never
//    joined from a static destructor, and is recreated in a child process
//    after fork() (checked by process id), so a child never waits on threads
//    it does not have.
//  * fn must not throw; an exception escaping fn terminates the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quelta {

class WorkerPool {
 public:
  // A pool with `workers` threads in all, the calling thread counted
  // (workers <= 1: no extra threads).
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t workers() const;
  void for_each_run(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& fn);

  // The process-wide pool (hardware concurrency workers).
  static WorkerPool& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelta
