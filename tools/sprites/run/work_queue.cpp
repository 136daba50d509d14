/*
 * Runs queued tasks on a fixed set of threads and hands their reports back to the thread that
 * calls add and take. add puts entries in waiting_, indexed by video in byVideo_. A worker takes
 * the first entry whose folder is not in atWork_, runs it without the lock, then appends its
 * report to finished_ and writes a byte to the pipe. take drains the pipe and swaps out finished_.
 * lock_ guards all shared state, and changed_ wakes workers on a new entry, a finished task or
 * stopping.
 */
#include "run/work_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

namespace sprites {

WorkQueue::WorkQueue(size_t threads) {
  // Non-blocking, so take's drain loop ends once the pipe is empty and a worker's write returns
  // rather than blocks when the pipe is full.
  if (::pipe2(ready_, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    waiting_.clear();
    byVideo_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  ::close(ready_[0]);
  ::close(ready_[1]);
}

uint64_t WorkQueue::add(const std::string& video, const std::string& folder, Task task) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (const auto same = byVideo_.find(video); same != byVideo_.end()) {
    same->second->folder = folder;
    same->second->task = std::move(task);
    return same->second->ticket;
  }
  waiting_.push_back({nextTicket_, video, folder, std::move(task)});
  // A std::list iterator stays valid while other entries are added or erased, so byVideo_ can
  // point into waiting_.
  byVideo_[video] = std::prev(waiting_.end());
  changed_.notify_one();
  return nextTicket_++;
}

std::vector<WorkQueue::Finished> WorkQueue::take() {
  char drain[256];
  // The pipe is drained before finished_ is swapped, so a report that lands in between keeps its
  // byte and is taken on the next call.
  while (::read(ready_[0], drain, sizeof drain) > 0) {
  }
  const std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(finished_, {});
}

bool WorkQueue::idle() {
  const std::lock_guard<std::mutex> hold(lock_);
  return waiting_.empty() && atWork_.empty();
}

void WorkQueue::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // The first task whose folder no other thread is working on.
    auto next = waiting_.end();
    // next is searched again on every wake, because entries or atWork_ may have changed while the
    // lock was released.
    changed_.wait(hold, [&] {
      next = std::find_if(waiting_.begin(), waiting_.end(),
                          [this](const Entry& e) { return !atWork_.count(e.folder); });
      return stopping_ || next != waiting_.end();
    });
    if (stopping_) return;
    Entry entry = std::move(*next);
    // Unindexed before running, so a later add for this video queues a new task instead of
    // replacing the one at work.
    byVideo_.erase(entry.video);
    waiting_.erase(next);
    atWork_.insert(entry.folder);
    // The task runs unlocked so add, take and other workers can proceed meanwhile.
    hold.unlock();
    FileReport report = entry.task();
    hold.lock();
    atWork_.erase(entry.folder);
    finished_.push_back({entry.ticket, std::move(entry.video), std::move(report)});
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(ready_[1], &one, 1);  // full: a byte waits already
    changed_.notify_all();  // a task of the same folder may wait for this one
  }
}

}  // namespace sprites
