#include "quelta/worker_pool.h"
namespace quelta {
struct WorkerPool::Impl { std::size_t workers; };
WorkerPool::WorkerPool(std::size_t workers) : impl_(new Impl{workers}) {}
WorkerPool::~WorkerPool() = default;
std::size_t WorkerPool::workers() const { return impl_->workers; }
void WorkerPool::for_each_run(std::size_t n, std::size_t, const std::function<void(std::size_t, std::size_t)>& fn) { if (n) fn(0, n); }
WorkerPool& WorkerPool::shared() { static WorkerPool* p = new WorkerPool(1); return *p; }
}  // namespace quelta
