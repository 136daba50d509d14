// gridwright-sprites over a library: folders of clips made with ffmpeg (names with spaces and
// beyond ASCII, both codecs, three containers), broken and non-video files among them, through
// the real tool and one daemon: the mirrored output tree, the statuses, incremental reruns,
// shards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/sprite_files.h"

namespace {

namespace fs = std::filesystem;

using namespace testing_support;

// The library's videos: relative path -> the clip it is a copy of.
const std::map<std::string, std::string> kVideos = {
    {"Films/My Film \xC3\xA9t\xC3\xA9.mp4", "library_h264.mp4"},
    {"Series/S01/ep 1.mkv", "library_h265.mkv"},
    {"Series/S01/ep 2.ts", "library_h264.ts"},
    {"Series/S01/Ep 3.MP4", "library_h264.mp4"},
};

fs::path libraryClip(const std::string& name) {
  const std::string video = "-f lavfi -i testsrc2=s=320x180:r=25:d=4 ";
  if (name == "library_h265.mkv") {
    return ffmpegClip(name, video +
                                "-c:v libx265 -preset ultrafast -x265-params "
                                "log-level=error:keyint=25");
  }
  if (name == "library_audio.mp4") return ffmpegClip(name, "-f lavfi -i sine=d=1 -c:a aac");
  return ffmpegClip(name, video + "-c:v libx264 -preset ultrafast -g 25");
}

// A library under `root`: the videos, and what a library also holds.
void makeLibrary(const fs::path& root) {
  for (const auto& [relative, clip] : kVideos) {
    fs::create_directories((root / relative).parent_path());
    fs::copy_file(libraryClip(clip), root / relative);
  }
  std::ofstream(root / "Series/S01/notes.txt") << "not a video";
  std::ofstream(root / "Series/S01/cover.jpg") << "not a video either";
  fs::create_directories(root / ".cache");
  fs::copy_file(libraryClip("library_h264.mp4"), root / ".cache/hidden.mp4");
  fs::copy_file(libraryClip("library_h264.mp4"), root / "Films/.partial.mp4");
  // A link out of the library, and a link to a folder: neither is followed.
  fs::create_directory_symlink(spriteClipsDir(), root / "Films/elsewhere");
  fs::create_symlink(libraryClip("library_h264.mp4"), root / "Films/outside.mp4");
}

// The output folder of a video of the library: its relative path without its extension.
std::string outputOf(const std::string& relative) {
  return fs::path(relative).replace_extension().string();
}

// Every file below `root` (not the folders), as relative paths, with its modification time.
std::map<std::string, fs::file_time_type> treeOf(const fs::path& root) {
  std::map<std::string, fs::file_time_type> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    tree[entry.path().lexically_relative(root).string()] = entry.last_write_time();
  }
  return tree;
}

TEST(SpritesLibrary, AFolderTreeGivesAMirroredTreeAndBadFilesAreNamed) {
  const fs::path dir = freshDir("library_tree");
  makeLibrary(dir / "lib");
  fs::create_directories(dir / "bad");
  std::ofstream(dir / "bad/broken.mp4") << std::string(5000, 'x');
  fs::copy_file(libraryClip("library_audio.mp4"), dir / "bad/music.mp4");

  const ProgramRun r = runSprites({(dir / "lib").string(), (dir / "bad").string(), "-o",
                                   (dir / "out").string(), "--json", "-q"});
  EXPECT_EQ(r.status, 4) << r.err;  // some failed, the rest written
  EXPECT_EQ(countOf(r.err, "\n"), 2u) << r.err;
  EXPECT_NE(r.err.find("gridwright-sprites: " + (dir / "bad/broken.mp4").string() + ": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("gridwright-sprites: " + (dir / "bad/music.mp4").string() +
                       ": no H.264, H.265, AV1 or VP9 video stream (it has aac audio)"),
            std::string::npos)
      << r.err;

  std::set<std::string> folders;
  for (const auto& [path, time] : treeOf(dir / "out")) {
    if (path.ends_with("/thumbnails.vtt")) folders.insert(fs::path(path).parent_path().string());
  }
  std::set<std::string> expected;
  for (const auto& [relative, clip] : kVideos) expected.insert(outputOf(relative));
  EXPECT_EQ(folders, expected);
  for (const std::string& folder : expected) {
    EXPECT_EQ(readCues(dir / "out" / folder / "thumbnails.vtt").size(), 1u) << folder;
  }
  // The failed files left no folder; nothing came from hidden files, links or other files.
  EXPECT_FALSE(fs::exists(dir / "out/broken"));
  EXPECT_FALSE(fs::exists(dir / "out/music"));
  EXPECT_EQ(treeOf(dir / "out").size(), 4u * 3);  // a sheet, the track and the record each

  EXPECT_EQ(countOf(r.out, "\"status\": \"done\""), 4u) << r.out;
  EXPECT_EQ(countOf(r.out, "\"status\": \"failed\""), 2u) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\"files\": 6, \"done\": 4, \"upToDate\": 0, \"truncated\": 0, "
                      "\"failed\": 2, \"totalMillis\": " +
                      r.out.substr(r.out.rfind(' ') + 1)))
      << r.out;
}

// A folder that cannot be read is named with its reason, and the walk goes on past it: the run
// says that something failed. A file name that is not UTF-8 still gives JSON lines, with the
// exact name beside the printable one.
TEST(SpritesLibrary, AnUnreadableFolderIsNamedAndTheWalkGoesOnPastIt) {
  const fs::path dir = freshDir("library_locked");
  const fs::path lib = dir / "lib";
  const std::string oddName = "bad\xff\xfe.mkv";
  for (const auto& [relative, clip] : {std::pair{"a_good.mp4", "library_h264.mp4"},
                                       {"m/b_good.mkv", "library_h265.mkv"},
                                       {"locked/c_hidden.mp4", "library_h264.mp4"},
                                       {"z_good.ts", "library_h264.ts"},
                                       {oddName.c_str(), "library_h265.mkv"}}) {
    fs::create_directories((lib / relative).parent_path());
    fs::copy_file(libraryClip(clip), lib / relative);
  }
  fs::permissions(lib / "locked", fs::perms::none);
  const ProgramRun r =
      runSpritesHeldToPermissions({lib.string(), "-o", (dir / "out").string(), "--json", "-q"});
  fs::permissions(lib / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err, "gridwright-sprites: " + (lib / "locked").string() + ": Permission denied\n");
  EXPECT_EQ(countOf(r.out, "\"status\": \"done\""), 4u) << r.out;
  for (const char* made : {"a_good", "m/b_good", "z_good", "bad\xff\xfe"}) {
    EXPECT_TRUE(fs::exists(dir / "out" / made / "thumbnails.vtt")) << made;
  }
  std::string folderLine = "{\"input\": \"";
  folderLine += (lib / "locked").string();
  folderLine += "\", \"output\": null, \"status\": \"failed\", \"reason\": \"Permission denied\"}";
  EXPECT_NE(r.out.find(folderLine), std::string::npos) << r.out;
  EXPECT_TRUE(everyLineIsJson(r.out)) << r.out;
  std::string oddFields = "\"input\": \"";
  oddFields += lib.string();
  oddFields += "/bad\\ufffd\\ufffd.mkv\", \"inputBytes\": \"";
  oddFields += lib.string();
  oddFields += "/bad\\\\xff\\\\xfe.mkv\"";
  EXPECT_NE(r.out.find(oddFields), std::string::npos) << r.out;
}

// Every kind of byte sequence that is not UTF-8 in a name becomes U+FFFD, the exact name beside it;
// a name that is UTF-8, four-byte characters included, stands as it is.
TEST(SpritesLibrary, JsonLinesAreUtf8WhateverTheNames) {
  const fs::path dir = freshDir("library_names");
  struct Case {
    std::string name;  // a video below dir/lib, its first word its own
    bool exact;        // UTF-8: no inputBytes
  };
  const Case cases[] = {
      {"overlong \xc0\xaf.mp4", false},
      {"overlong-three \xe0\x80\xaf.mp4", false},
      {"overlong-four \xf0\x80\x80\xaf.mp4", false},
      {"surrogate \xed\xa0\x80.mp4", false},
      {"cut \xe2\x82.mp4", false},
      {"past U+10FFFF \xf4\x90\x80\x80.mp4", false},
      {"clapper \xf0\x9f\x8e\xac.mp4", true},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir / "lib");
    fs::copy_file(libraryClip("library_h264.mp4"), dir / "lib" / c.name);
  }
  const ProgramRun r =
      runSprites({(dir / "lib").string(), "-o", (dir / "out").string(), "--json", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(everyLineIsJson(r.out)) << r.out;
  for (const Case& c : cases) {
    std::string slashWord = "/";
    slashWord += c.name.substr(0, c.name.find(' ') + 1);
    std::string line;
    for (std::istringstream lines(r.out); std::getline(lines, line);) {
      if (line.find("\"status\": \"done\"") != std::string::npos &&
          line.find(slashWord) != std::string::npos) {
        break;
      }
      line.clear();
    }
    ASSERT_FALSE(line.empty()) << c.name;
    EXPECT_EQ(line.find("\"inputBytes\"") == std::string::npos, c.exact) << line;
    if (c.exact) {
      EXPECT_NE(line.find(c.name), std::string::npos) << line;
    }
  }
}

TEST(SpritesLibrary, RerunsRedoOnlyWhatChanged) {
  const fs::path dir = freshDir("library_rerun");
  makeLibrary(dir / "lib");
  const std::vector<std::string> run = {(dir / "lib").string(), "-o", (dir / "out").string(),
                                        "--json", "-q"};
  ASSERT_EQ(runSprites(run).status, 0);
  const auto before = treeOf(dir / "out");

  // Everything up to date: nothing written, nothing opened, no daemon.
  ProgramRun r = runSprites(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "\"status\": \"up to date\""), 4u) << r.out;
  EXPECT_EQ(treeOf(dir / "out"), before);

  // One source changed: it alone is made again.
  const std::string changed = "Series/S01/ep 2.ts";
  fs::last_write_time(dir / "lib" / changed,
                      fs::last_write_time(dir / "lib" / changed) + std::chrono::seconds(5));
  r = runSprites(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "\"status\": \"up to date\""), 3u) << r.out;
  EXPECT_EQ(countOf(r.out, "\"status\": \"done\""), 1u) << r.out;
  const auto after = treeOf(dir / "out");
  for (const auto& [path, time] : before) {
    const bool redone = path.starts_with(outputOf(changed) + "/");
    EXPECT_EQ(after.at(path) != time, redone) << path;
  }

  // Other options shape other thumbnails: all are made again; --force does the same.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--interval", "2"}, std::vector<std::string>{"--force"}}) {
    std::vector<std::string> again = run;
    again.insert(again.end(), extra.begin(), extra.end());
    if (extra.front() == "--force") again.insert(again.end(), {"--interval", "2"});
    r = runSprites(again);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countOf(r.out, "\"status\": \"done\""), 4u) << extra.front() << r.out;
  }
  EXPECT_EQ(readCues(dir / "out" / outputOf(changed) / "thumbnails.vtt").size(), 2u);
}

TEST(SpritesLibrary, OutputFoldersAreNotWalkedAndOneMissingAFileIsMadeAgain) {
  const fs::path dir = freshDir("library_beside");
  makeLibrary(dir / "lib");
  const std::vector<std::string> run = {(dir / "lib").string(), "--json", "-q"};
  ProgramRun r = runSprites(run);
  ASSERT_EQ(r.status, 0) << r.err;
  // Reported in the walk's order, whatever order the files were made in.
  std::vector<std::string> inputs, expected;
  for (size_t at = r.out.find("\"input\": \""); at != std::string::npos;
       at = r.out.find("\"input\": \"", at + 1)) {
    inputs.push_back(r.out.substr(at + 10, r.out.find('"', at + 10) - at - 10));
  }
  for (const auto& [relative, clip] : kVideos)
    expected.push_back((dir / "lib" / relative).string());
  EXPECT_EQ(inputs, expected);

  // Each output folder is beside its video, inside the library: a video put into one is not
  // the library's.
  const fs::path films = dir / "lib/Films/My Film \xC3\xA9t\xC3\xA9-sprites";
  ASSERT_TRUE(fs::exists(films / ".gridwright-sprites"));
  fs::copy_file(libraryClip("library_h264.mp4"), films / "stray.mp4");
  r = runSprites(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "\"status\": \"up to date\""), 4u) << r.out;
  EXPECT_EQ(r.out.find("stray.mp4"), std::string::npos) << r.out;

  // A folder that lost a file its record names is made again; a file of someone else's named
  // as the tool names its temporary files is left as it is.
  const fs::path episode = dir / "lib/Series/S01/ep 1-sprites";
  fs::remove(episode / "sheet-001.jpg");
  std::ofstream(episode / ".sheet-001.jpg.partial") << "mine";
  r = runSprites(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "\"status\": \"done\""), 1u) << r.out;
  EXPECT_EQ(readCues(episode / "thumbnails.vtt").size(), 1u);
  EXPECT_TRUE(fs::exists(episode / "sheet-001.jpg"));
  EXPECT_EQ(fileText(episode / ".sheet-001.jpg.partial"), "mine");
}

TEST(SpritesLibrary, ShardsTakeEveryFileOnce) {
  const fs::path dir = freshDir("library_shards");
  makeLibrary(dir / "lib");
  std::multiset<std::string> made;
  for (int k = 0; k < 3; ++k) {
    const ProgramRun r = runSprites({(dir / "lib").string(), "-o", (dir / "out").string(), "--json",
                                     "-q", "--shard", std::to_string(k) + "/3"});
    // A shard may hold no file of so small a library.
    EXPECT_TRUE(r.status == 0 || r.err.find("no video found") != std::string::npos) << r.err;
    for (size_t at = r.out.find("\"input\": \""); at != std::string::npos;
         at = r.out.find("\"input\": \"", at + 1)) {
      const size_t begin = at + 10;
      made.insert(r.out.substr(begin, r.out.find('"', begin) - begin));
    }
  }
  std::multiset<std::string> all;
  for (const auto& [relative, clip] : kVideos) all.insert((dir / "lib" / relative).string());
  EXPECT_EQ(made, all);

  const ProgramRun bad = runSprites({(dir / "lib").string(), "--shard", "3/3"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("gridwright-sprites: --shard wants K/N with 0 <= K < N"))
      << bad.err;
}

TEST(SpritesLibrary, AnInterruptedRunLeavesNothingHalfMadeAndTheNextFinishesIt) {
  const fs::path dir = freshDir("library_interrupted");
  makeLibrary(dir / "lib");
  const fs::path out = dir / "out";
  // The daemon is frozen as soon as it starts, so the run cannot end before the signal comes.
  mosaickit::ChildProcess tool(GRIDWRIGHT_SPRITES_BIN,
                               {{(dir / "lib").string(), "-o", out.string(), "-q"}});
  std::vector<pid_t> daemon;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (daemon.empty() && std::chrono::steady_clock::now() < deadline)
    daemon = daemonsOf(tool.pid());
  ASSERT_EQ(daemon.size(), 1u);
  ::kill(daemon.front(), SIGSTOP);
  tool.kill(SIGTERM);
  std::optional<mosaickit::ExitStatus> status;
  while (!(status = tool.poll()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status.has_value()) << "the tool did not end after SIGTERM";
  EXPECT_EQ(status->signal, SIGTERM) << status->describe();

  // Nothing half made: no temporary file, and each folder that is there is whole.
  for (const auto& [path, time] : treeOf(out)) {
    EXPECT_FALSE(path.ends_with(".partial")) << path;
    EXPECT_TRUE(fs::exists(out / fs::path(path).parent_path() / ".gridwright-sprites")) << path;
  }
  const ProgramRun again = runSprites({(dir / "lib").string(), "-o", out.string(), "-q", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(
      countOf(again.out, "\"status\": \"done\"") + countOf(again.out, "\"status\": \"up to date\""),
      4u)
      << again.out;
  for (const auto& [relative, clip] : kVideos) {
    EXPECT_EQ(readCues(out / outputOf(relative) / "thumbnails.vtt").size(), 1u) << relative;
  }
}

// The work folders in `out`, each with how many files it holds.
std::map<std::string, size_t> workFoldersIn(const fs::path& out) {
  std::map<std::string, size_t> work;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".gridwright-sprites.work-")) continue;
    work[name] = static_cast<size_t>(
        std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()));
  }
  return work;
}

// A run killed outright (SIGKILL: no handler runs) after it has written sheets leaves them in a
// work folder that its record names; the next run removes it, and nothing of the user's. Killed
// again and again, the folder never holds more than one run's leftovers.
TEST(SpritesLibrary, AKilledRunsWorkIsRemovedByTheNext) {
  const fs::path dir = freshDir("library_killed");
  const fs::path out = dir / "out";
  fs::create_directories(out / ".gridwright-sprites.work-mine");
  std::ofstream(out / ".gridwright-sprites.work-mine/notes.txt") << "mine";
  std::ofstream(out / "notes.txt") << "mine too";
  // 650 sheets of one large cell: a run long enough to be caught at work.
  const std::vector<std::string> args = {evenKeyframesClip().string(),
                                         "-o",
                                         out.string(),
                                         "-q",
                                         "--format",
                                         "hls",
                                         "--interval",
                                         "0.02",
                                         "--grid",
                                         "1x1",
                                         "--size",
                                         "640x360"};
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    mosaickit::ChildProcess tool(GRIDWRIGHT_SPRITES_BIN, {args});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto written = [&] {
      for (const auto& [name, files] : workFoldersIn(out)) {
        if (name != ".gridwright-sprites.work-mine" && files > 0) return true;
      }
      return false;
    };
    while (!written() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tool.kill(SIGKILL);
    std::optional<mosaickit::ExitStatus> ended;
    while (!(ended = tool.poll())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(written()) << "the run ended before it had written a sheet: " << ended->describe();
    EXPECT_EQ(workFoldersIn(out).size(), 2u);  // this run's, and the user's
    EXPECT_FALSE(fs::exists(out / "sheet-001.jpg"));
  }
  const ProgramRun finished = runSprites(args);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(workFoldersIn(out),
            (std::map<std::string, size_t>{{".gridwright-sprites.work-mine", 1}}));
  EXPECT_EQ(fileText(out / ".gridwright-sprites.work-mine/notes.txt"), "mine");
  EXPECT_EQ(fileText(out / "notes.txt"), "mine too");
  EXPECT_EQ(countOf(fileText(out / "thumbnails.m3u8"), "#EXTINF:"), 650u);
}

// What a run killed at work leaves, as the record names it: its work folder. The next run removes
// the outputs it finds there, and nothing else that stands in it.
TEST(SpritesLibrary, ARecordedWorkFolderLosesOnlyARunsOutputs) {
  const fs::path out = freshDir("library_work_left") / "out";
  const std::vector<std::string> args = {evenKeyframesClip().string(), "-o", out.string(), "-q",
                                         "--force"};
  ASSERT_EQ(runSprites(args).status, 0);
  const std::string work = ".gridwright-sprites.work-left0ver";
  fs::create_directories(out / work);
  for (const char* name : {"sheet-001.jpg", "sheet-012.jpg", "thumbnails.vtt", "mine.txt"}) {
    std::ofstream(out / work / name) << name;
  }
  std::ofstream(out / ".gridwright-sprites", std::ios::app) << "work " << work << "\n";
  ASSERT_EQ(runSprites(args).status, 0);
  EXPECT_EQ(filesIn(out / work), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(fileText(out / work / "mine.txt"), "mine.txt");
}

// While a run writes a folder, another run into it fails at once with the reason, and writes
// nothing there.
TEST(SpritesLibrary, ASecondRunIntoAFolderBeingWrittenIsToldSo) {
  const fs::path out = freshDir("library_locked_out") / "out";
  fs::create_directories(out);
  const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a run at work holds it
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", out.string(), "-q"});
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gridwright-sprites: another run is writing " + out.string() + "\n");
  EXPECT_TRUE(fs::is_empty(out));
}

// A record that names no file (its header and a matching source line, nothing else) does not
// make a folder up to date: the video is made again, and the record names its files.
TEST(SpritesLibrary, ARecordNamingNoFileIsNotUpToDate) {
  const fs::path dir = freshDir("library_bare_record");
  const fs::path out = dir / "out";
  const std::vector<std::string> args = {evenKeyframesClip().string(), "-o", out.string(), "-q",
                                         "--json"};
  ASSERT_EQ(runSprites(args).status, 0);
  const std::string track = fileText(out / "thumbnails.vtt");
  const std::string record = fileText(out / ".gridwright-sprites");
  const size_t source = record.find("\nsource ");
  ASSERT_NE(source, std::string::npos) << record;
  const std::string bare = record.substr(0, record.find('\n', source + 1) + 1);
  std::ofstream(out / ".gridwright-sprites", std::ios::trunc) << bare;
  fs::remove(out / "thumbnails.vtt");
  fs::remove(out / "sheet-001.jpg");
  const ProgramRun again = runSprites(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"status\": \"done\""), std::string::npos) << again.out;
  EXPECT_EQ(fileText(out / "thumbnails.vtt"), track);
  EXPECT_NE(fileText(out / ".gridwright-sprites").find(" thumbnails.vtt\n"), std::string::npos);
}

TEST(SpritesLibrary, NothingToDoIsStatusOne) {
  const fs::path dir = freshDir("library_empty");
  fs::create_directories(dir / "lib/sub");
  std::ofstream(dir / "lib/sub/readme.txt") << "no videos here";
  const ProgramRun r = runSprites({(dir / "lib").string(), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gridwright-sprites: no video found in " + (dir / "lib").string() + "\n");

  // Two files bound for one folder: the second is not made over the first.
  fs::copy_file(libraryClip("library_h264.mp4"), dir / "lib/a.mp4");
  fs::copy_file(libraryClip("library_h264.ts"), dir / "lib/a.ts");
  const ProgramRun two = runSprites({(dir / "lib").string(), "-o", (dir / "out").string(), "-q"});
  EXPECT_EQ(two.status, 4);
  EXPECT_EQ(two.err, "gridwright-sprites: " + (dir / "lib/a.ts").string() + ": its output folder " +
                         (dir / "out/a").string() + " is that of " + (dir / "lib/a.mp4").string() +
                         "; give the two their own folders\n");
}

}  // namespace
