#include "run/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace sprites {

namespace fs = std::filesystem;

namespace {

// Writes, closes, creations, renames and removals in the folder; the folder's own move (for an
// input folder moved away, whose watch the kernel would carry along). Links are never followed,
// and a file unlinked while open reports nothing more.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

std::optional<FolderEvent::Kind> kindOf(uint32_t mask) {
  using Kind = FolderEvent::Kind;
  if (mask & IN_Q_OVERFLOW) return Kind::overflow;
  if (mask & IN_CREATE) return Kind::created;
  if (mask & IN_MODIFY) return Kind::written;
  if (mask & IN_CLOSE_WRITE) return Kind::closed;
  if (mask & IN_ATTRIB) return Kind::touched;
  if (mask & IN_MOVED_TO) return Kind::movedIn;
  if (mask & IN_MOVED_FROM) return Kind::movedOut;
  if (mask & IN_DELETE) return Kind::deleted;
  return std::nullopt;
}

}  // namespace

bool isAtOrBelow(const fs::path& path, const fs::path& folder) {
  const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0 && errno == EMFILE) {
    throw WatchError(
        "cannot watch folders: the kernel's limit of inotify instances is reached; raise "
        "fs.inotify.max_user_instances (sysctl)");
  }
  if (fd_ < 0) {
    throw WatchError("cannot watch folders (inotify): " + std::generic_category().message(errno));
  }
}

FolderWatch::~FolderWatch() {
  ::close(fd_);
}

bool FolderWatch::add(const fs::path& folder, bool follow, Watched& watched) {
  if (byFolder_.count(folder)) return true;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), follow ? kMask & ~IN_DONT_FOLLOW : kMask);
  if (wd < 0) {
    if (errno == ENOSPC) {
      ++watched.limited;
    } else if (errno != ENOENT && errno != ENOTDIR) {  // gone meanwhile: nothing to watch
      watched.problems.push_back(folder.string() + ": " + std::generic_category().message(errno));
    }
    return false;
  }
  // One watch per folder: a descriptor given again (a folder that moved) names its new place.
  if (const auto old = folders_.find(wd); old != folders_.end()) byFolder_.erase(old->second);
  folders_[wd] = folder;
  byFolder_[folder] = wd;
  return true;
}

Watched FolderWatch::watchTree(const fs::path& folder,
                               const std::function<bool(const fs::path&)>& walks, bool followTop) {
  Watched watched;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path next = std::move(pending.back());
    pending.pop_back();
    // Before the listing: what appears after it gives an event.
    add(next, followTop && next == folder, watched);
    std::error_code ec;
    std::vector<fs::path> below;
    for (fs::directory_iterator it(next, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code kind;
      if (!it->is_symlink(kind) && it->is_directory(kind) && walks(it->path())) {
        below.push_back(it->path());
      }
    }
    std::sort(below.rbegin(), below.rend());  // taken from the back: in sorted order
    pending.insert(pending.end(), below.begin(), below.end());
  }
  watched.folders = folders_.size();
  return watched;
}

void FolderWatch::unwatchTree(const fs::path& folder) {
  for (auto it = byFolder_.lower_bound(folder);
       it != byFolder_.end() && isAtOrBelow(it->first, folder);) {
    ::inotify_rm_watch(fd_, it->second);
    folders_.erase(it->second);
    it = byFolder_.erase(it);
  }
}

std::vector<FolderEvent> FolderWatch::read() {
  std::vector<FolderEvent> events;
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_IGNORED) {  // the folder is gone, or unwatched
        if (const auto f = folders_.find(event.wd); f != folders_.end()) {
          byFolder_.erase(f->second);
          folders_.erase(f);
        }
        continue;
      }
      const auto folder = folders_.find(event.wd);
      if (event.mask & IN_MOVE_SELF) {
        // A folder moved within the tree is watched again at its new place; one moved away from
        // every watched folder is watched no more.
        std::error_code ec;
        if (folder != folders_.end() && !fs::is_directory(folder->second, ec)) {
          unwatchTree(fs::path(folder->second));
        }
        continue;
      }
      const std::optional<FolderEvent::Kind> kind = kindOf(event.mask);
      if (!kind) continue;
      if (*kind == FolderEvent::Kind::overflow) {
        events.push_back({*kind, {}, false});
        continue;
      }
      if (folder == folders_.end() || event.len == 0) continue;
      events.push_back({*kind, folder->second / std::string(name, ::strnlen(name, event.len)),
                        (event.mask & IN_ISDIR) != 0});
    }
  }
  return events;
}

}  // namespace sprites
