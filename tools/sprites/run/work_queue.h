// The work of a watching gridwright-sprites: files made (or their outputs removed) a few side by
// side, for as long as the watch runs, in the order they were queued. Each task is for one video
// and one output folder: tasks of one folder never run at once, and a task for a video that
// already has one waiting takes the waiting one's place, so nothing is done twice.
//
// add, take and idle are for the watch's thread; tasks run on the queue's own threads. Nothing
// here throws except std::bad_alloc and std::system_error when a thread cannot be started; a
// task must not throw.

#ifndef GRIDWRIGHT_TOOLS_WORK_QUEUE_H_
#define GRIDWRIGHT_TOOLS_WORK_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "run/file_queue.h"

namespace sprites {

class WorkQueue {
 public:
  using Task = std::function<FileReport()>;

  // A task's report, with the ticket that add() gave it and its video.
  struct Finished {
    uint64_t ticket = 0;
    std::string video;
    FileReport report;
  };

  explicit WorkQueue(size_t threads);
  // Begins nothing more and waits for the tasks at work; those waiting are dropped.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `task` for the video `video` and the output folder `folder`; returns its ticket. A
  // task for `video` that has not begun is replaced (its ticket and place kept); a task of
  // `folder` at work is followed.
  uint64_t add(const std::string& video, const std::string& folder, Task task);

  // The reports of the tasks finished since the last call, in the order they finished.
  std::vector<Finished> take();

  // Readable while reports wait to be taken; for poll().
  int readyFd() const { return ready_[0]; }

  // Nothing waits and nothing is at work.
  bool idle();

 private:
  struct Entry {
    uint64_t ticket;
    std::string video, folder;
    Task task;
  };

  void work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::list<Entry> waiting_;
  // The waiting task of each video: a first pass queues a whole library.
  std::unordered_map<std::string, std::list<Entry>::iterator> byVideo_;
  std::set<std::string> atWork_;
  std::vector<Finished> finished_;
  uint64_t nextTicket_ = 1;
  bool stopping_ = false;
  int ready_[2] = {-1, -1};  // a pipe: a byte for each report not yet taken
  std::vector<std::thread> threads_;
};

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_WORK_QUEUE_H_
