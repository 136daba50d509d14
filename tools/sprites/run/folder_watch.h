// The folders of a watching gridwright-sprites, through Linux's inotify: one watch per folder
// (the kernel reports a folder's own entries only), the events that say a file was written,
// closed, moved or deleted, and which folder each watch stands for.
//
// A folder is watched before it is listed, so that a file that appears while a caller lists it
// is either in the listing or reported by an event (or both). The kernel counts watches against
// fs.inotify.max_user_watches: a folder past that limit is reported (Watched::limited) and stays
// unwatched; the caller rescans it.
//
// One thread (the watch's). Errors: WatchError from the constructor when inotify cannot be had.

#ifndef GRIDWRIGHT_TOOLS_FOLDER_WATCH_H_
#define GRIDWRIGHT_TOOLS_FOLDER_WATCH_H_

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sprites {

class WatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FolderEvent {
  enum class Kind {
    created,   // a new entry (a file being made, a folder made)
    written,   // a file's data changed
    closed,    // a file open for writing was closed
    touched,   // a file's times or permissions changed (touch, cp -p)
    movedIn,   // an entry renamed into a watched folder
    movedOut,  // an entry renamed out of a watched folder (to anywhere)
    deleted,   // an entry removed
    overflow,  // the kernel's queue overflowed: events were lost; `path` is empty
  };
  Kind kind;
  std::filesystem::path path;  // the entry: its watched folder joined with its name
  bool folder = false;         // the entry is a folder
};

// How watching a tree went.
struct Watched {
  size_t folders = 0;                 // watched now, this call's and earlier ones
  size_t limited = 0;                 // not watched: the kernel's limit of watches was reached
  std::vector<std::string> problems;  // "FOLDER: reason" for folders that could not be watched
};

// Whether `path` is `folder` or below it, by their components as written.
bool isAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` and every folder below it that `walks` takes (it is given each folder
  // below, never `folder` itself), each one before it is listed. Links below are never followed;
  // `folder` itself is followed when `followTop` (an input folder given as a link). Folders
  // watched already are left as they are.
  Watched watchTree(const std::filesystem::path& folder,
                    const std::function<bool(const std::filesystem::path&)>& walks,
                    bool followTop = false);

  // Stops watching `folder` and every folder below it (after it was moved out or removed: the
  // kernel would otherwise go on watching a folder moved elsewhere).
  void unwatchTree(const std::filesystem::path& folder);

  // How many folders are watched.
  size_t folderCount() const { return folders_.size(); }

  // Readable when events wait; for poll().
  int fd() const { return fd_; }

  // The events waiting, in the kernel's order; none when there are none (never blocks).
  std::vector<FolderEvent> read();

 private:
  bool add(const std::filesystem::path& folder, bool follow, Watched& watched);

  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  std::map<std::filesystem::path, int> byFolder_;
};

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_FOLDER_WATCH_H_
