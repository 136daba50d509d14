#include "run/library_watch.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "run/folder_watch.h"
#include "run/interrupt.h"
#include "run/settling_files.h"
#include "run/summary.h"
#include "run/work_queue.h"
#include "write/output_files.h"

namespace sprites {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration durationOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An input folder as a path whose components compare with the events' ("lib/" is "lib").
fs::path rootPath(const std::string& input) {
  fs::path p = fs::path(input).lexically_normal();
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path absoluteOf(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// Beside a video, "NAME-sprites" is that video's output folder (before its record is written).
bool besideItsVideo(const fs::path& folder) {
  constexpr std::string_view kSuffix = "-sprites";
  const std::string name = folder.filename().string();
  if (!name.ends_with(kSuffix)) return false;
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().stem() == stem && hasVideoExtension(it->path())) return true;
  }
  return false;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class LibraryWatch {
 public:
  LibraryWatch(const Options& o, DaemonLease& daemon, const MakeFile& make);

  // Returns only by an interrupt, with the files at work stopped.
  void run();

 private:
  bool watchable(const fs::path& folder) const;
  void watchTree(const fs::path& folder, bool root = false);
  void firstPass();
  VideoWalk walk();
  void onEvents(const std::vector<FolderEvent>& events, Clock::time_point now);
  void folderAppeared(const fs::path& folder, bool movedIn, Clock::time_point now,
                      std::vector<fs::path>& arrived);
  void folderGone(const fs::path& folder);
  void fileGone(const fs::path& path);
  void videoGone(const fs::path& root, const fs::path& path, const fs::path& stem,
                 const fs::path& output);
  // Queues the making of the videos at `paths` (in their order) that a walk would take; their
  // tickets.
  std::vector<uint64_t> make(const std::vector<fs::path>& paths, bool firstPass = false);
  uint64_t queueMaking(const VideoFile& file, bool firstPass);
  void remove(const fs::path& input, const fs::path& output);
  FileReport removal(const fs::path& input, const fs::path& output) const;
  void takeReports();
  void firstPassEnded();
  void rescan(const std::string& reason);
  void closeIdleDaemon(Clock::time_point now);
  int pollTimeout(Clock::time_point now) const;
  std::optional<fs::path> rootOf(const fs::path& path) const;
  static void say(const std::string& err, const std::string& out);

  const Options& o_;
  DaemonLease& daemon_;
  const MakeFile& make_;
  std::vector<fs::path> roots_;
  const std::string shape_;             // outputShape: what a record must say to be up to date
  std::optional<fs::path> outputRoot_;  // -o, absolute: never watched
  FolderWatch watch_;
  SettlingFiles settling_;
  std::optional<WorkQueue> queue_;
  const Clock::time_point start_ = Clock::now();
  std::set<uint64_t> firstPass_;               // the first walk's files not yet reported
  std::map<FileStatus, size_t> firstCounts_;   // the first walk's files reported, by status
  std::map<std::string, SourceStamp> failed_;  // videos that failed, as they were then
  std::optional<Clock::time_point> nextRescan_;
  std::string rescanReason_;  // a rescan asked for and not yet begun
  Clock::time_point lastWork_ = Clock::now();
  bool daemonMayRun_ = false;
  bool limitSaid_ = false;
};

LibraryWatch::LibraryWatch(const Options& o, DaemonLease& daemon, const MakeFile& make)
    : o_(o),
      daemon_(daemon),
      make_(make),
      shape_(outputShape(o)),
      settling_(durationOf(o.settleSeconds)) {
  for (const std::string& input : o.inputs) roots_.push_back(rootPath(input));
  if (!o.output.empty()) outputRoot_ = absoluteOf(o.output);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  queue_.emplace(std::clamp<size_t>(cores / 2, 2, 4));
}

bool LibraryWatch::watchable(const fs::path& folder) const {
  if (!walksInto(folder)) return false;
  if (outputRoot_ && isAtOrBelow(absoluteOf(folder), *outputRoot_)) return false;
  return !o_.output.empty() || !besideItsVideo(folder);
}

// Folders past the kernel's limit are said once; the rescans look at them.
void LibraryWatch::watchTree(const fs::path& folder, bool root) {
  const Watched watched = watch_.watchTree(
      folder, [this](const fs::path& f) { return watchable(f); }, root);
  for (const std::string& problem : watched.problems)
    say("gridwright-sprites: " + problem + "\n", "");
  if (watched.limited == 0 || limitSaid_) return;
  limitSaid_ = true;
  std::string line = "gridwright-sprites: " + plural(watched.limited, "folder", "folders") +
                     " cannot be watched: the kernel's limit of inotify watches is reached; raise "
                     "fs.inotify.max_user_watches (sysctl) to watch them. Until then ";
  if (o_.rescanMinutes > 0) {
    char every[64];
    std::snprintf(every, sizeof every, "%g", o_.rescanMinutes);
    line += "the rescan every " + std::string(every) + " minutes finds their videos\n";
  } else {
    line += "only a rescan asked for with SIGHUP finds their videos (--rescan 0)\n";
  }
  say(line, "");
}

void LibraryWatch::firstPass() {
  const VideoWalk found = walk();
  // Videos still being written wait until they settle, as later ones do; the others are made as
  // the walk gave them.
  const Clock::time_point now = Clock::now();
  std::map<fs::path, const VideoFile*> byPath;
  for (const VideoFile& file : found.files) {
    settling_.found(file.path, now);
    byPath[file.path] = &file;
  }
  for (const fs::path& path : settling_.settled(now)) {
    firstPass_.insert(queueMaking(*byPath.at(path), true));
  }
  if (!o_.quiet && !o_.json) {
    std::string line = "gridwright-sprites: watching ";
    line += plural(watch_.folderCount(), "folder", "folders");
    line += " for new and changed videos\n";
    say(line, "");
  }
  if (firstPass_.empty()) firstPassEnded();
}

// Watches the input folders (those watched already stay as they are) and walks them, saying
// the folders that could not be walked.
VideoWalk LibraryWatch::walk() {
  std::vector<std::string> inputs;
  for (const fs::path& root : roots_) {
    watchTree(root, true);
    inputs.push_back(root.string());
  }
  VideoWalk found = findVideos(inputs, o_.output, o_.shard);
  for (const WalkProblem& problem : found.problems) {
    say("gridwright-sprites: " + problem.folder + ": " + problem.reason + "\n",
        o_.json ? fileLine(problem.folder, "", "failed", problem.reason) : "");
  }
  return found;
}

void LibraryWatch::onEvents(const std::vector<FolderEvent>& events, Clock::time_point now) {
  using Kind = FolderEvent::Kind;
  std::vector<fs::path> arrived;  // moved in: taken at once, in walk order
  for (const FolderEvent& e : events) {
    if (e.kind == Kind::overflow) {
      rescanReason_ = "overflow";
      continue;
    }
    if (isHidden(e.path)) continue;
    if (e.folder) {
      if (e.kind == Kind::created || e.kind == Kind::movedIn) {
        folderAppeared(e.path, e.kind == Kind::movedIn, now, arrived);
      } else if (e.kind == Kind::movedOut || e.kind == Kind::deleted) {
        folderGone(e.path);
      }
      continue;
    }
    if (!hasVideoExtension(e.path)) continue;
    switch (e.kind) {
      case Kind::written:
        settling_.written(e.path, now);
        break;
      case Kind::created:
      case Kind::closed:
        settling_.closed(e.path, now);
        break;
      case Kind::touched:
        settling_.touched(e.path, now);
        break;
      case Kind::movedIn:
        settling_.forget(e.path);
        arrived.push_back(e.path);
        break;
      case Kind::movedOut:
      case Kind::deleted:
        std::erase(arrived, e.path);
        fileGone(e.path);
        break;
      case Kind::overflow:
        break;
    }
  }
  std::sort(arrived.begin(), arrived.end());
  arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());
  make(arrived);
}

// A folder made in a watched one may have had videos put in it before its watch began: they
// settle as found ones do. A folder moved in holds whole videos.
void LibraryWatch::folderAppeared(const fs::path& folder, bool movedIn, Clock::time_point now,
                                  std::vector<fs::path>& arrived) {
  if (!watchable(folder)) return;
  watchTree(folder);
  const VideoWalk walk = findVideos({folder.string()}, "", std::nullopt);
  for (const VideoFile& file : walk.files) {
    if (movedIn) {
      arrived.push_back(file.path);
    } else {
      settling_.found(file.path, now);
    }
  }
}

// A folder deleted or moved away: the outputs of its videos that are beside them went with it;
// those mirrored under -o are removed, unless a video of the same name is there again.
void LibraryWatch::folderGone(const fs::path& folder) {
  watch_.unwatchTree(folder);
  settling_.forgetBelow(folder);
  const std::optional<fs::path> root = rootOf(folder);
  if (!root || o_.output.empty()) return;
  const fs::path mirror = fs::path(o_.output) / folder.lexically_relative(*root);
  std::error_code ec;
  std::vector<fs::path> outputs;
  if (fs::is_regular_file(mirror / kRecordName, ec)) outputs.push_back(mirror);
  for (fs::recursive_directory_iterator it(mirror, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind) &&
        fs::is_regular_file(it->path() / kRecordName, kind)) {
      outputs.push_back(it->path());
    }
  }
  for (const fs::path& output : outputs) {
    // Named without its extension: the record does not say which it had.
    const fs::path source = *root / output.lexically_relative(o_.output);
    videoGone(*root, source, source.filename(), output);
  }
}

// A video deleted or moved away loses its outputs.
void LibraryWatch::fileGone(const fs::path& path) {
  settling_.forget(path);
  const std::optional<fs::path> root = rootOf(path);
  if (!root) return;
  const std::string relative = path.lexically_relative(*root).generic_string();
  if (o_.shard && !inShard(relative, *o_.shard)) return;
  videoGone(*root, path, path.stem(), outputFolderOf(*root, path, o_.output));
}

// The outputs of the video that was at `path`, in `output`, are removed; unless another video of
// its name (`stem`, the name without extension) is beside it, which a walk would now give that
// folder: that one is made into it instead.
void LibraryWatch::videoGone(const fs::path& root, const fs::path& path, const fs::path& stem,
                             const fs::path& output) {
  std::error_code ec;
  std::vector<fs::path> namesakes;
  for (fs::directory_iterator it(path.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().stem() == stem && it->path() != path) namesakes.push_back(it->path());
  }
  std::sort(namesakes.begin(), namesakes.end());
  const std::vector<VideoFile> others = videosAt(root, namesakes, o_.output, o_.shard);
  if (!others.empty()) {
    make({others.front().path});
    return;
  }
  remove(path, output);
}

std::vector<uint64_t> LibraryWatch::make(const std::vector<fs::path>& paths, bool firstPass) {
  std::map<fs::path, std::vector<fs::path>> byRoot;
  for (const fs::path& path : paths) {
    if (const std::optional<fs::path> root = rootOf(path)) byRoot[*root].push_back(path);
  }
  std::vector<uint64_t> tickets;
  for (const auto& [root, below] : byRoot) {
    for (const VideoFile& file : videosAt(root, below, o_.output, o_.shard)) {
      tickets.push_back(queueMaking(file, firstPass));
    }
  }
  return tickets;
}

uint64_t LibraryWatch::queueMaking(const VideoFile& file, bool firstPass) {
  daemonMayRun_ = true;
  lastWork_ = Clock::now();
  return queue_->add(
      file.path.string(), file.output.lexically_normal().string(), [this, file, firstPass] {
        FileReport report = make_(file, firstPass);
        const bool made =
            report.status == FileStatus::done || report.status == FileStatus::truncated;
        if (made && !o_.json && !o_.quiet) {
          report.err += "gridwright-sprites: " + file.path.string() + ": thumbnails written to " +
                        file.output.string() + "\n";
        }
        return report;
      });
}

void LibraryWatch::remove(const fs::path& input, const fs::path& output) {
  lastWork_ = Clock::now();
  queue_->add(input.string(), output.lexically_normal().string(),
              [this, input, output] { return removal(input, output); });
}

FileReport LibraryWatch::removal(const fs::path& input, const fs::path& output) const {
  FileReport report;
  report.status = FileStatus::removed;
  try {
    const std::vector<std::string> names = removeOutputs(output);
    if (names.empty()) return report;  // nothing of the tool's was there
    if (o_.json) {
      report.out = fileLine(input.string(), output.string(), "removed", "");
    } else if (!o_.quiet) {
      report.err = "gridwright-sprites: " + input.string() + " is gone: removed its " +
                   plural(names.size(), "file", "files") + " from " + output.string() + "\n";
    }
  } catch (const OutputError& e) {
    report.status = FileStatus::failed;
    report.err = std::string("gridwright-sprites: ") + e.what() + "\n";
    if (o_.json) report.out = fileLine(input.string(), output.string(), "failed", e.what());
  }
  return report;
}

void LibraryWatch::takeReports() {
  for (WorkQueue::Finished& finished : queue_->take()) {
    say(finished.report.err, finished.report.out);
    lastWork_ = Clock::now();
    // A video that failed is tried again when it changes, not at every rescan.
    if (finished.report.status == FileStatus::failed) {
      if (const std::optional<SourceStamp> stamp = stampOf(finished.video, shape_)) {
        failed_[finished.video] = *stamp;
      }
    } else {
      failed_.erase(finished.video);
    }
    if (firstPass_.erase(finished.ticket)) {
      ++firstCounts_[finished.report.status];
      if (firstPass_.empty()) firstPassEnded();
    }
  }
}

void LibraryWatch::firstPassEnded() {
  if (!o_.json) return;
  auto count = [this](FileStatus s) { return firstCounts_.count(s) ? firstCounts_.at(s) : 0; };
  size_t files = 0;
  for (const auto& [status, n] : firstCounts_) files += n;
  say("", totalsLine(files, count(FileStatus::done), count(FileStatus::upToDate),
                     count(FileStatus::truncated), count(FileStatus::failed), millisSince(start_)));
}

// Finds what gave no event: videos whose records do not match them (by size and time) wait to
// settle, and folders left unwatched are watched if the kernel now lets them be.
void LibraryWatch::rescan(const std::string& reason) {
  const Clock::time_point begun = Clock::now();
  say(o_.json ? "" : "gridwright-sprites: rescanning (" + reason + ")\n",
      o_.json ? rescanStartLine(reason) : "");
  const VideoWalk found = walk();
  size_t changed = 0;
  for (const VideoFile& file : found.files) {
    if (!file.sharesOutputWith.empty()) continue;
    const std::optional<SourceStamp> stamp = stampOf(file.path, shape_);
    if (!stamp || isUpToDate(file.output, *stamp)) continue;
    const auto failed = failed_.find(file.path.string());
    if (failed != failed_.end() && failed->second == *stamp) continue;
    ++changed;
    settling_.found(file.path, Clock::now());
  }
  const double millis = millisSince(begun);
  if (o_.json) {
    say("", rescanEndLine(reason, found.files.size(), changed, millis));
  } else {
    say("gridwright-sprites: rescan found " + plural(changed, "video", "videos") + " to make of " +
            std::to_string(found.files.size()) + "\n",
        "");
  }
  if (o_.rescanMinutes > 0) nextRescan_ = Clock::now() + durationOf(o_.rescanMinutes * 60);
}

void LibraryWatch::closeIdleDaemon(Clock::time_point now) {
  if (!daemonMayRun_ || now < lastWork_ + durationOf(o_.idleSeconds) || !queue_->idle()) return;
  daemonMayRun_ = false;
  if (const std::optional<std::string> end = daemon_.close())
    say("gridwright-sprites: " + *end + "\n", "");
}

int LibraryWatch::pollTimeout(Clock::time_point now) const {
  if (!rescanReason_.empty()) return 0;
  std::optional<Clock::time_point> next = settling_.nextDue();
  auto sooner = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (nextRescan_) sooner(*nextRescan_);
  if (daemonMayRun_) sooner(lastWork_ + durationOf(o_.idleSeconds));
  if (!next) return -1;
  const double millis = std::chrono::duration<double, std::milli>(*next - now).count();
  return static_cast<int>(std::clamp(std::ceil(millis), 0.0, static_cast<double>(INT_MAX)));
}

std::optional<fs::path> LibraryWatch::rootOf(const fs::path& path) const {
  std::optional<fs::path> found;
  for (const fs::path& root : roots_) {
    if (isAtOrBelow(path, root) && (!found || root.string().size() > found->string().size())) {
      found = root;
    }
  }
  return found;
}

void LibraryWatch::say(const std::string& err, const std::string& out) {
  std::fputs(err.c_str(), stderr);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void LibraryWatch::run() {
  // A read lease (SettlingFiles) that someone breaks signals its holder; the lease is let go at
  // once whatever happens, so the signal has nothing to say.
  ::signal(SIGIO, SIG_IGN);
  firstPass();
  if (o_.rescanMinutes > 0) nextRescan_ = Clock::now() + durationOf(o_.rescanMinutes * 60);
  while (!interrupted()) {
    const Clock::time_point now = Clock::now();
    if (!rescanReason_.empty()) rescan(std::exchange(rescanReason_, ""));
    if (nextRescan_ && now >= *nextRescan_) rescan("periodic");
    make(settling_.settled(Clock::now()));
    closeIdleDaemon(Clock::now());
    pollfd fds[3] = {
        {watch_.fd(), POLLIN, 0}, {queue_->readyFd(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    if (::poll(fds, 3, pollTimeout(Clock::now())) < 0) continue;  // a signal: looked at above
    if ((fds[2].revents & POLLIN) && rescanAsked()) rescanReason_ = "hang-up";
    if (fds[0].revents & POLLIN) onEvents(watch_.read(), Clock::now());
    if (fds[1].revents & POLLIN) takeReports();
  }
  queue_.reset();  // the files at work stop as a batch run's do, their daemon gone
}

}  // namespace

int watchLibrary(const Options& o, DaemonLease& daemon, const MakeFile& make) {
  try {
    LibraryWatch watch(o, daemon, make);
    watch.run();
  } catch (const WatchError& e) {
    std::fprintf(stderr, "gridwright-sprites: %s\n", e.what());
    return kExitFailed;
  }
  daemon.drop(nullptr);
  endByInterrupt();
}

}  // namespace sprites
