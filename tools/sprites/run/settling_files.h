// The videos a watch has seen being written, and when each one has settled: unchanged (size and
// modification time) for the settle time, and no longer open for writing. A recorder's segment, a
// download and a copy over the network are taken once, whole, never at their first half.
//
// Whether a file is still open for writing comes from the kernel where it can tell (a read
// lease, openForWriting). Where it cannot (a network file system; a file of another user's,
// without CAP_LEASE), a file that was written and not closed since waits until unchanged for ten
// times the settle time: a change of its time alone (touch -m) reports a write with no close. A
// file that no event describes (found by a walk) settles on its size and time alone.
//
// One thread (the watch's). Nothing here throws except std::bad_alloc.

#ifndef GRIDWRIGHT_TOOLS_SETTLING_FILES_H_
#define GRIDWRIGHT_TOOLS_SETTLING_FILES_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "write/output_files.h"

namespace sprites {

class SettlingFiles {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SettlingFiles(Clock::duration settle) : settle_(settle) {}

  // A write to `path` (it is open for writing until closed() says otherwise).
  void written(const std::filesystem::path& path, Clock::time_point now);
  // `path` was created, or a writer of it closed it.
  void closed(const std::filesystem::path& path, Clock::time_point now);
  // `path`'s times or permissions changed: it waits again, open for writing or not as it was.
  void touched(const std::filesystem::path& path, Clock::time_point now);
  // `path` was found by a walk, with no event to tell whether it is being written: it is due at
  // once when its modification time is older than the settle time, else as a closed file (one
  // known to be written to since its last close waits as such). settled() still looks at it.
  void found(const std::filesystem::path& path, Clock::time_point now);
  // `path` went away (or is taken another way): it is no longer waited for.
  void forget(const std::filesystem::path& path);
  // Forgets every file at or below `folder`.
  void forgetBelow(const std::filesystem::path& folder);

  // The files that have settled by `now`, sorted, and forgotten. A file whose size or time
  // changed with no event, or that some process holds open for writing, starts its wait again.
  std::vector<std::filesystem::path> settled(Clock::time_point now);

  // When the next file may have settled; nothing when none waits.
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Waiting {
    // Its size and time when last looked at (the shape unused); a file being written is looked
    // at once it is closed. Nothing when it could not be looked at.
    std::optional<SourceStamp> look;
    Clock::time_point due;
    Clock::time_point since;  // when it last changed, as far as events and looks tell
    bool open = false;        // written to since it was last closed
  };

  void restart(const std::filesystem::path& path, Clock::time_point now, bool open);

  Clock::duration settle_;
  std::map<std::filesystem::path, Waiting> files_;
};

// Whether some process holds `path` open for writing: true or false where the kernel can tell
// (a read lease on a local file, which it grants only while nobody writes it), nothing where it
// cannot (a network file system, a file of another user's without the capability to lease it).
std::optional<bool> openForWriting(const std::filesystem::path& path);

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_SETTLING_FILES_H_
