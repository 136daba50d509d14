// gridwright-sprites --watch end to end: the real tool and daemon watching a temporary tree
// while the test writes, moves and removes videos in it as recorders, downloads and media
// managers do, read through the JSON lines the tool prints.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mosaickit/client.h"
#include "support/sprite_files.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A moving 320 x 180 pattern with a keyframe every second.
fs::path watchClip(const std::string& name, int seconds) {
  return ffmpegClip(name, "-f lavfi -i testsrc2=s=320x180:r=25:d=" + std::to_string(seconds) +
                              " -c:v libx264 -preset ultrafast -g 25");
}

// A running `gridwright-sprites --watch --json ARGS`, its output read as it comes.
class Watch {
 public:
  explicit Watch(std::vector<std::string> args, const std::string& program = GRIDWRIGHT_SPRITES_BIN)
      : child_(program, {withWatch(std::move(args), program)}) {
    child_.closeInput();
  }

  pid_t pid() const { return child_.pid(); }

  // Reads until a line holding every one of `pieces` has come (it or one before it); that line,
  // or "" when `timeout` passed first.
  std::string waitFor(const std::vector<std::string>& pieces,
                      milliseconds timeout = milliseconds(60000)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const std::string& line : lines_) {
        if (holds(line, pieces)) return line;
      }
      if (Clock::now() >= deadline || !pump(deadline)) return "";
    }
  }

  // Reads until `n` lines hold every one of `pieces`; false when `timeout` passed first.
  bool waitForCount(const std::vector<std::string>& pieces, size_t n,
                    milliseconds timeout = milliseconds(60000)) {
    const auto deadline = Clock::now() + timeout;
    while (count(pieces) < n) {
      if (Clock::now() >= deadline || !pump(deadline)) return false;
    }
    return true;
  }

  // How many lines so far hold every one of `pieces`.
  size_t count(const std::vector<std::string>& pieces) const {
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return holds(l, pieces); }));
  }

  // Reads whatever comes for `time`.
  void readFor(milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline && pump(deadline)) {
    }
  }

  // Sends `signal` and waits for the end; the shell's status.
  int stop(int signal) {
    child_.kill(signal);
    const auto deadline = Clock::now() + milliseconds(30000);
    while (pump(deadline)) {
    }
    std::optional<mosaickit::ExitStatus> status;
    while (!(status = child_.poll()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return status ? status->shellStatus() : -1;
  }

  void signal(int signal) { child_.kill(signal); }

  const std::vector<std::string>& lines() const { return lines_; }
  // Every line so far, each with its newline.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  const std::string& errors() const { return err_; }

 private:
  static std::vector<std::string> withWatch(std::vector<std::string> args,
                                            const std::string& program) {
    if (program == GRIDWRIGHT_SPRITES_BIN) args.insert(args.begin(), "--watch");
    return args;
  }

  static bool holds(const std::string& line, const std::vector<std::string>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const std::string& p) { return line.find(p) != std::string::npos; });
  }

  // Reads what the tool wrote until `deadline`, or until something came; false once both
  // outputs have ended.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{child_.output(), POLLIN, 0}, {child_.errors(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0))) <= 0) return true;
    char buffer[65536];
    if (fds[0].revents) {
      const ssize_t n = ::read(fds[0].fd, buffer, sizeof buffer);
      if (n <= 0) {
        child_.closeOutput();
      } else {
        partial_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
          lines_.push_back(partial_.substr(0, end));
          partial_.erase(0, end + 1);
        }
      }
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(fds[1].fd, buffer, sizeof buffer);
      if (n <= 0) {
        child_.closeErrors();
      } else {
        err_.append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }

  mosaickit::ChildProcess child_;
  std::vector<std::string> lines_;
  std::string partial_, err_;
};

// `"NAME": "VALUE"`, built by appending: GCC 12 at -O3 sees a false overlap in chained operator+.
std::string field(const char* name, const std::string& value) {
  std::string text = "\"";
  text += name;
  text += "\": \"";
  text += value;
  text += '"';
  return text;
}

std::string inputIs(const fs::path& path) {
  return field("input", path.string());
}

std::string statusIs(const std::string& status) {
  return field("status", status);
}

// The end of the last cue of a WebVTT track, "" when it has none.
std::string lastCueEnd(const fs::path& vtt) {
  const std::vector<Cue> cues = readCues(vtt);
  return cues.empty() ? "" : cues.back().end;
}

// Moves `from` to `to` in one rename, as a media manager moves a finished download.
void moveIn(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::rename(from, to);
}

// A copy of `clip` at `path`, written in place.
void place(const fs::path& clip, const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
}

// A copy of `clip` arriving at DIR/lib/RELATIVE in one rename, as a media manager moves a finished
// download in: written in DIR/staging first, outside the watched tree.
void arrive(const fs::path& clip, const fs::path& dir, const std::string& relative) {
  const fs::path staging = dir / "staging" / fs::path(relative).filename();
  place(clip, staging);
  moveIn(staging, dir / "lib" / relative);
}

TEST(SpritesWatch, AVideoWrittenSlowlyIsMadeOnceWholeAfterItSettles) {
  const fs::path dir = freshDir("watch_slow");
  fs::create_directories(dir / "lib");
  const std::string clip = fileText(ffmpegClip("watch_13s.ts",
                                               "-f lavfi -i testsrc2=s=320x180:r=25:d=13 -c:v "
                                               "libx264 -preset ultrafast -g 25"));
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1", "--interval", "1"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();

  // A recorder that holds its file open, with pauses longer than twice the settle time (a
  // file whose size changed with no event waits once more).
  const fs::path held = dir / "lib/held.ts";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const size_t quarter = clip.size() / 4;
  for (int k = 0; k < 4; ++k) {
    const size_t size = k == 3 ? clip.size() - 3 * quarter : quarter;
    ASSERT_EQ(::write(fd, clip.data() + k * quarter, size), static_cast<ssize_t>(size));
    if (k < 3) watch.readFor(milliseconds(2600));
    EXPECT_EQ(watch.count({inputIs(held)}), 0u) << "taken while still open, after part " << k;
  }
  ::close(fd);

  // One that closes its file after each part, with pauses shorter than the settle time.
  const fs::path segments = dir / "lib/segments.ts";
  for (int k = 0; k < 4; ++k) {
    const size_t size = k == 3 ? clip.size() - 3 * quarter : quarter;
    std::ofstream(segments, std::ios::binary | std::ios::app)
        .write(clip.data() + k * quarter, static_cast<long>(size));
    if (k < 3) watch.readFor(milliseconds(300));
  }
  EXPECT_EQ(watch.count({inputIs(segments)}), 0u) << "taken before it settled";

  for (const fs::path& video : {held, segments}) {
    SCOPED_TRACE(video);
    EXPECT_NE(watch.waitFor({inputIs(video), statusIs("done")}), "") << watch.errors();
    EXPECT_EQ(lastCueEnd(dir / "lib" / (video.stem().string() + "-sprites/thumbnails.vtt")),
              "00:00:13.000");
  }
  watch.readFor(milliseconds(2500));
  EXPECT_EQ(watch.count({inputIs(held)}), 1u);
  EXPECT_EQ(watch.count({inputIs(segments)}), 1u);
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_TRUE(everyLineIsJson(watch.text()));
}

TEST(SpritesWatch, WhereTheKernelCannotTellWritersAFileWrittenWaitsTenSettleTimesForItsClose) {
  const fs::path dir = freshDir("watch_slow_unleased");
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "out");
  fs::permissions(dir / "out", fs::perms::all);
  const std::string clip = fileText(watchClip("watch_4s.mp4", 4));
  // Run as another user, the watch may not take a lease on the test's files.
  Watch watch(
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", GRIDWRIGHT_SPRITES_BIN, "--watch",
       (dir / "lib").string(), "-o", (dir / "out").string(), "--json", "--settle", "1"},
      "/usr/bin/setpriv");
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  const fs::path held = dir / "lib/held.mp4";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, clip.data(), clip.size() / 2), static_cast<ssize_t>(clip.size() / 2));
  watch.readFor(milliseconds(6000));
  EXPECT_EQ(watch.count({inputIs(held)}), 0u) << "taken while still open";
  const size_t rest = clip.size() - clip.size() / 2;
  ASSERT_EQ(::write(fd, clip.data() + clip.size() / 2, rest), static_cast<ssize_t>(rest));
  ::close(fd);
  EXPECT_NE(watch.waitFor({inputIs(held), statusIs("done")}), "") << watch.errors();
  EXPECT_EQ(lastCueEnd(dir / "out/held/thumbnails.vtt"), "00:00:04.000");
}

TEST(SpritesWatch, AVideoMovedInIsTakenAtOnceAndSoAreTheVideosOfAFolderMovedIn) {
  const fs::path dir = freshDir("watch_moved_in");
  fs::create_directories(dir / "lib");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  // A settle time no test waits out: only what is moved in can be taken.
  Watch watch({(dir / "lib").string(), "--json", "--settle", "600"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  arrive(clip, dir, "film.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/film.mp4"), statusIs("done")}), "") << watch.errors();

  // A season moved in as a folder, its episodes inside.
  place(clip, dir / "staging/Season 1/e1.mp4");
  place(clip, dir / "staging/Season 1/e2.mp4.part");  // not a video
  place(clip, dir / "staging/Season 1/extras/e0.mp4");
  moveIn(dir / "staging/Season 1", dir / "lib/Season 1");
  for (const char* episode : {"Season 1/e1.mp4", "Season 1/extras/e0.mp4"}) {
    EXPECT_NE(watch.waitFor({inputIs(dir / "lib" / episode), statusIs("done")}), "")
        << episode << watch.errors();
  }
  // The folders that came with it are watched.
  arrive(clip, dir, "Season 1/extras/late.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/Season 1/extras/late.mp4"), statusIs("done")}), "")
      << watch.errors();
  EXPECT_EQ(watch.count({"e2.mp4.part"}), 0u);
}

TEST(SpritesWatch, AnInputFolderGivenAsALinkIsWatchedWhereItLeads) {
  const fs::path dir = freshDir("watch_linked_root");
  fs::create_directories(dir / "media");
  fs::create_directory_symlink("media", dir / "lib");
  Watch watch({(dir / "lib").string(), "--json", "--settle", "600"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  arrive(watchClip("watch_4s.mp4", 4), dir, "film.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/film.mp4"), statusIs("done")}), "") << watch.errors();
}

TEST(SpritesWatch, FoldersMadeLaterAreWatchedAndTheirVideosTaken) {
  const fs::path dir = freshDir("watch_new_folders");
  fs::create_directories(dir / "lib");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  // Made and filled at once, before the watch can be on the new folders: what is already in
  // them when they are watched is found, what comes after gives events.
  place(clip, dir / "lib/2026/12/13/cam1-0800.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/2026/12/13/cam1-0800.mp4"), statusIs("done")}), "")
      << watch.errors();
  place(clip, dir / "lib/2026/12/13/cam1-0810.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/2026/12/13/cam1-0810.mp4"), statusIs("done")}), "")
      << watch.errors();
  // Hidden folders are left out, as a walk leaves them; an empty file is not yet a video.
  place(clip, dir / "lib/.trash/old.mp4");
  std::ofstream(dir / "lib/2026/12/13/cam1-0820.mp4").flush();
  watch.readFor(milliseconds(2500));
  EXPECT_EQ(watch.count({"old.mp4"}), 0u);
  EXPECT_EQ(watch.count({"cam1-0820.mp4"}), 0u) << watch.text();
  EXPECT_EQ(watch.count({statusIs("done")}), 2u) << watch.text();
}

TEST(SpritesWatch, AReplacedVideoIsMadeAgainAndAMovedOneInItsNewPlace) {
  const fs::path dir = freshDir("watch_replaced");
  place(watchClip("watch_4s.mp4", 4), dir / "lib/a.mp4");
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1"});
  ASSERT_NE(watch.waitFor({inputIs(dir / "lib/a.mp4"), statusIs("done")}), "") << watch.errors();
  EXPECT_EQ(lastCueEnd(dir / "lib/a-sprites/thumbnails.vtt"), "00:00:04.000");

  // Replaced in one rename by a longer cut.
  arrive(watchClip("watch_6s.mp4", 6), dir, "a.mp4");
  EXPECT_TRUE(watch.waitForCount({inputIs(dir / "lib/a.mp4"), statusIs("done")}, 2))
      << watch.text() << watch.errors();
  EXPECT_EQ(lastCueEnd(dir / "lib/a-sprites/thumbnails.vtt"), "00:00:06.000");
  // Only its time changed (touch): its record no longer matches it.
  fs::last_write_time(dir / "lib/a.mp4",
                      fs::last_write_time(dir / "lib/a.mp4") - std::chrono::hours(1));
  EXPECT_TRUE(watch.waitForCount({inputIs(dir / "lib/a.mp4"), statusIs("done")}, 3))
      << watch.text() << watch.errors();

  // Moved within the tree: made in its new place, its old outputs removed.
  moveIn(dir / "lib/a.mp4", dir / "lib/kept/b.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/kept/b.mp4"), statusIs("done")}), "")
      << watch.errors();
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/a.mp4"), statusIs("removed")}), "") << watch.errors();
  EXPECT_FALSE(fs::exists(dir / "lib/a-sprites"));
  EXPECT_EQ(lastCueEnd(dir / "lib/kept/b-sprites/thumbnails.vtt"), "00:00:06.000");
}

TEST(SpritesWatch, AGoneVideoLosesItsOutputsAndNothingElse) {
  const fs::path dir = freshDir("watch_gone");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "c.ts"}) place(clip, dir / "lib" / name);
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1"});
  // Copied just now, they settle first: c.ts shares c.mp4's output folder and fails.
  ASSERT_TRUE(watch.waitForCount({statusIs("done")}, 3)) << watch.text() << watch.errors();
  std::ofstream(dir / "lib/a-sprites/notes.txt") << "the user's";

  fs::remove(dir / "lib/a.mp4");
  fs::rename(dir / "lib/b.mp4", dir / "elsewhere.mp4");  // moved out of the tree
  for (const char* name : {"a.mp4", "b.mp4"}) {
    EXPECT_NE(watch.waitFor({inputIs(dir / "lib" / name), statusIs("removed")}), "")
        << name << watch.errors();
  }
  EXPECT_EQ(filesIn(dir / "lib/a-sprites"), std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::exists(dir / "lib/b-sprites"));

  // c.ts shared c.mp4's output folder, so it was not made; with c.mp4 gone it is.
  fs::remove(dir / "lib/c.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/c.ts"), statusIs("done")}), "") << watch.errors();
  EXPECT_EQ(watch.count({statusIs("removed")}), 2u) << watch.text();
  EXPECT_TRUE(fs::exists(dir / "lib/c-sprites/thumbnails.vtt"));

  // A file of the record that the user changed is theirs now: it stays.
  arrive(clip, dir, "d.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/d.mp4"), statusIs("done")}), "") << watch.errors();
  std::ofstream(dir / "lib/d-sprites/thumbnails.vtt", std::ios::trunc) << "my own track";
  fs::remove(dir / "lib/d.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/d.mp4"), statusIs("removed")}), "") << watch.errors();
  EXPECT_EQ(filesIn(dir / "lib/d-sprites"), std::vector<std::string>{"thumbnails.vtt"});
  EXPECT_EQ(fileText(dir / "lib/d-sprites/thumbnails.vtt"), "my own track");
}

TEST(SpritesWatch, AFolderGoneTakesItsVideosMirroredOutputsWithIt) {
  const fs::path dir = freshDir("watch_gone_folder");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  for (const char* name : {"Show/S1/e1.mp4", "Show/S1/e2.mp4", "Show/S2/e1.mp4", "Film.mp4"}) {
    place(clip, dir / "lib" / name);
  }
  const fs::path out = dir / "out";
  Watch watch({(dir / "lib").string(), "-o", out.string(), "--json", "--settle", "1"});
  ASSERT_TRUE(watch.waitForCount({statusIs("done")}, 4)) << watch.text() << watch.errors();
  ASSERT_TRUE(fs::exists(out / "Show/S1/e2/thumbnails.vtt"));

  fs::rename(dir / "lib/Show/S1", dir / "S1 elsewhere");  // moved out
  fs::remove_all(dir / "lib/Show/S2");                    // deleted
  EXPECT_TRUE(watch.waitForCount({statusIs("removed")}, 3)) << watch.text() << watch.errors();
  EXPECT_FALSE(fs::exists(out / "Show/S1/e1"));
  EXPECT_FALSE(fs::exists(out / "Show/S1/e2"));
  EXPECT_FALSE(fs::exists(out / "Show/S2/e1"));
  EXPECT_TRUE(fs::exists(out / "Film/thumbnails.vtt"));
}

TEST(SpritesWatch, ABurstOfVideosIsEachMadeOnce) {
  const fs::path dir = freshDir("watch_burst");
  fs::create_directories(dir / "lib");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  std::vector<fs::path> episodes;
  for (int k = 1; k <= 12; ++k) {
    std::string name = "e";
    name += std::to_string(k);
    name += ".mp4";
    episodes.push_back(dir / "staging" / name);
    place(clip, episodes.back());
  }
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  for (const fs::path& episode : episodes) moveIn(episode, dir / "lib" / episode.filename());
  // The same episodes touched again while they wait or are made: still once each.
  for (const fs::path& episode : episodes) {
    std::ofstream(dir / "lib" / episode.filename(), std::ios::app).flush();
  }
  EXPECT_TRUE(watch.waitForCount({statusIs("done")}, episodes.size())) << watch.text();
  watch.readFor(milliseconds(2500));
  for (const fs::path& episode : episodes) {
    EXPECT_EQ(watch.count({inputIs(dir / "lib" / episode.filename()), statusIs("done")}), 1u)
        << episode;
  }
  EXPECT_EQ(watch.count({statusIs("failed")}), 0u) << watch.text();
}

// Waits up to 30 s for `ready`; whether it came.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + milliseconds(30000);
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The run folders that a killed or interrupted run could leave in `dir`.
std::vector<std::string> workFoldersIn(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : filesIn(dir)) {
    if (name.starts_with(".gridwright-sprites.work-")) found.push_back(name);
  }
  return found;
}

TEST(SpritesWatch, SigtermInTheMiddleOfAFileEndsCleanlyAndTheNextStartMakesIt) {
  const fs::path dir = freshDir("watch_sigterm");
  fs::create_directories(dir / "lib");
  // Two minutes with keyframes 10 s apart, every second shown exactly: long enough to stop in.
  const fs::path clip = ffmpegClip("watch_long.mp4",
                                   "-f lavfi -i testsrc2=s=640x360:r=25:d=120 -c:v libx264 "
                                   "-preset ultrafast -g 250");
  const std::vector<std::string> args = {
      (dir / "lib").string(), "--json", "--settle", "1",  "--exact",
      "--interval",           "1",      "--grid",   "1x1"};
  std::optional<Watch> watch(std::in_place, args);
  ASSERT_NE(watch->waitFor({"\"totals\""}), "") << watch->errors();
  arrive(clip, dir, "long.mp4");
  // Frozen once its first sheet is written, the daemon holds the file in the middle.
  const fs::path output = dir / "lib/long-sprites";
  ASSERT_TRUE(eventually([&] {
    for (const std::string& work : workFoldersIn(output)) {
      if (!filesIn(output / work).empty()) return true;
    }
    return false;
  }));
  const std::vector<pid_t> daemon = daemonsOf(watch->pid());
  ASSERT_EQ(daemon.size(), 1u);
  ::kill(daemon.front(), SIGSTOP);
  EXPECT_EQ(watch->count({statusIs("done")}), 0u) << "finished before the signal came";
  EXPECT_EQ(watch->stop(SIGTERM), 128 + SIGTERM) << watch->errors();
  EXPECT_FALSE(fs::exists(output)) << "half made: " << ::testing::PrintToString(filesIn(output));

  watch.emplace(args);
  EXPECT_NE(watch->waitFor({inputIs(dir / "lib/long.mp4"), statusIs("done")}), "")
      << watch->errors();
  EXPECT_EQ(readCues(output / "thumbnails.vtt").size(), 120u);
  EXPECT_EQ(workFoldersIn(output), std::vector<std::string>{});
}

TEST(SpritesWatch, ChangesThatGaveNoEventAreFoundByARescan) {
  const fs::path dir = freshDir("watch_overflow");
  fs::create_directories(dir / "lib/flood");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1", "--rescan", "0"});
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();

  // While the watcher is stopped, more events than the kernel queues for it, and then a video
  // whose own events are lost with them.
  watch.signal(SIGSTOP);
  size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  for (size_t k = 0; k < queued; ++k) {
    const fs::path file = dir / "lib/flood" / std::to_string(k);
    std::ofstream(file).put('x');
    fs::remove(file);
  }
  place(clip, dir / "lib/late.mp4");
  watch.signal(SIGCONT);
  EXPECT_NE(watch.waitFor({"\"rescan\": \"started\"", "\"reason\": \"overflow\""}), "")
      << watch.errors();
  EXPECT_NE(watch.waitFor({"\"rescan\": \"ended\"", "\"changed\": 1"}), "") << watch.text();
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/late.mp4"), statusIs("done")}), "") << watch.errors();

  // A video that fails is tried again when it changes, not at every rescan.
  std::ofstream(dir / "lib/bad.mp4") << "not a video";
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/bad.mp4"), statusIs("failed")}), "")
      << watch.errors();

  // SIGHUP asks for a rescan, and the watch goes on.
  watch.signal(SIGHUP);
  EXPECT_NE(watch.waitFor({"\"rescan\": \"ended\"", "\"reason\": \"hang-up\"", "\"changed\": 0"}),
            "")
      << watch.text() << watch.errors();
  EXPECT_EQ(watch.count({inputIs(dir / "lib/bad.mp4")}), 1u) << watch.text();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_TRUE(everyLineIsJson(watch.text()));
}

TEST(SpritesWatch, PastTheKernelsWatchLimitRescansFindWhatIsNotWatched) {
  const fs::path dir = freshDir("watch_limit");
  for (const char* folder : {"a", "b", "c", "d", "e"}) fs::create_directories(dir / "lib" / folder);
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  // The limit lowered to three watches in a user namespace of the test's own, where the kernel
  // counts this watcher's watches apart from the machine's.
  Watch watch(
      {"-Ur", "/bin/sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"",
       GRIDWRIGHT_SPRITES_BIN, "--watch", (dir / "lib").string(), "--json", "--settle", "1",
       "--rescan", "0.02"},
      "/usr/bin/unshare");
  ASSERT_NE(watch.waitFor({"\"totals\""}), "") << watch.errors();
  place(clip, dir / "lib/a/watched.mp4");
  place(clip, dir / "lib/e/unwatched.mp4");
  for (const char* video : {"a/watched.mp4", "e/unwatched.mp4"}) {
    EXPECT_NE(watch.waitFor({inputIs(dir / "lib" / video), statusIs("done")}), "")
        << video << watch.errors();
  }
  EXPECT_TRUE(watch.waitForCount({"\"rescan\": \"ended\""}, 3));
  EXPECT_EQ(countOf(watch.errors(), "fs.inotify.max_user_watches"), 1u) << watch.errors();
  EXPECT_NE(watch.errors().find("3 folders cannot be watched"), std::string::npos)
      << watch.errors();
}

TEST(SpritesWatch, TheDaemonEndsWhenIdleAndStartsAgainForWork) {
  const fs::path dir = freshDir("watch_idle");
  const fs::path clip = watchClip("watch_4s.mp4", 4);
  place(clip, dir / "lib/a.mp4");
  Watch watch({(dir / "lib").string(), "--json", "--settle", "1", "--idle", "1"});
  ASSERT_NE(watch.waitFor({inputIs(dir / "lib/a.mp4"), statusIs("done")}), "") << watch.errors();
  EXPECT_TRUE(eventually([&] { return daemonsOf(watch.pid()).empty(); }))
      << "the daemon is still there";
  arrive(clip, dir, "b.mp4");
  EXPECT_NE(watch.waitFor({inputIs(dir / "lib/b.mp4"), statusIs("done")}), "") << watch.errors();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
}

}  // namespace
