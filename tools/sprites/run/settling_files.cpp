/*
 * Keeps a sorted map from each waited-for path to its Waiting entry, and moves each entry's due
 * time as events and looks arrive. written, closed and touched all go through restart, which sets
 * the due time one settle period past now; found is for walked files and may make a file due at
 * once. settled is polled at or after nextDue: it rereads each due file's stamp and asks the
 * kernel about writers, then either returns the file and drops it or sets a new due time.
 */
#include "run/settling_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "run/folder_watch.h"
#include "write/output_files.h"

namespace sprites {

namespace fs = std::filesystem;

namespace {

// Wall-clock time, not the steady clock: found() compares it with a file's modification time,
// which the file system keeps in real time.
int64_t wallNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Takes a read lease and drops it at once: the lease is granted only while no descriptor has the
// file open for writing, and fails with EAGAIN while one does. Any other failure leaves the answer
// unknown.
std::optional<bool> openForWriting(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<bool> writers;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    writers = false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    writers = true;
  }
  ::close(fd);
  return writers;
}

// Creates the entry on first sight. An open file keeps its last look, so on a fresh entry that
// look stays empty and settled() sees its first stamp as a change, which costs one more settle
// period.
void SettlingFiles::restart(const fs::path& path, Clock::time_point now, bool open) {
  Waiting& w = files_[path];
  w.due = now + settle_;
  w.since = now;
  w.open = open;
  // A file being written changes on every write: it is looked at once its writer has closed it.
  if (!open) w.look = stampOf(path, "");
}

void SettlingFiles::written(const fs::path& path, Clock::time_point now) {
  restart(path, now, true);
}

void SettlingFiles::closed(const fs::path& path, Clock::time_point now) {
  restart(path, now, false);
}

void SettlingFiles::touched(const fs::path& path, Clock::time_point now) {
  const auto known = files_.find(path);
  // Carries the open flag over; an unknown path counts as closed.
  restart(path, now, known != files_.end() && known->second.open);
}

void SettlingFiles::found(const fs::path& path, Clock::time_point now) {
  const auto known = files_.find(path);
  if (known != files_.end() && known->second.open) return;  // it settles as a written file
  const std::optional<SourceStamp> look = stampOf(path, "");
  if (!look) {
    forget(path);
    return;
  }
  const int64_t settleNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(settle_).count();
  // Example with a 2 s settle: a file last modified 5 s ago is due now, one modified 1 s ago is
  // due 2 s from now; either way settled() still compares stamps and checks writers.
  const bool old = look->mtimeNanos <= wallNanos() - settleNanos;
  files_[path] = Waiting{look, old ? now : now + settle_, now, false};
}

void SettlingFiles::forget(const fs::path& path) {
  files_.erase(path);
}

void SettlingFiles::forgetBelow(const fs::path& folder) {
  // Paths compare element by element, so everything below folder sorts right after it in one run
  // (a/b/c before a/b-x); the loop stops at the first path outside it.
  for (auto it = files_.lower_bound(folder);
       it != files_.end() && isAtOrBelow(it->first, folder);) {
    it = files_.erase(it);
  }
}

std::vector<fs::path> SettlingFiles::settled(Clock::time_point now) {
  std::vector<fs::path> done;
  for (auto it = files_.begin(); it != files_.end();) {
    Waiting& w = it->second;
    if (w.due > now) {
      ++it;
      continue;
    }
    const std::optional<SourceStamp> look = stampOf(it->first, "");
    if (!look) {
      it = files_.erase(it);
      continue;
    }
    // Changed with no event (a network file system, a lost event, a file looked at only now
    // that it was written), still empty, or still open for writing: it waits again.
    const std::optional<bool> writers = openForWriting(it->first);
    // `writers == true` is false both for no writers and for an unknown answer; since moves only
    // on a real change of stamp.
    if (look != w.look || look->size == 0 || writers == true) {
      if (look != w.look) w.since = now;
      w.look = look;
      w.due = now + settle_;
      ++it;
      continue;
    }
    // Reached only when unchanged, nonempty and not known to be written: `!writers` holds just
    // when the kernel could not tell. Example with a 2 s settle: a file last written at 0 s and
    // looked at 5 s is next due at 20 s.
    if (w.open && !writers && now < w.since + 10 * settle_) {
      w.due = w.since + 10 * settle_;
      ++it;
      continue;
    }
    done.push_back(it->first);
    it = files_.erase(it);
  }
  return done;  // the map's order is sorted
}

std::optional<SettlingFiles::Clock::time_point> SettlingFiles::nextDue() const {
  std::optional<Clock::time_point> next;
  // A linear scan for the smallest due time; an empty map gives nothing.
  for (const auto& [path, w] : files_) {
    if (!next || w.due < *next) next = w.due;
  }
  return next;
}

}  // namespace sprites
