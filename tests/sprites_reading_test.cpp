// How gridwright-sprites reads files, end to end through the real tool and daemon: through the
// index of an MP4 or MOV, or the block headers of a Matroska file (a few per cent of the bytes),
// with the same outputs as reading every packet, and the rules of the reading path that those
// outputs rest on: a keyframe cut short by the end of the file, a file that ends early, a turned
// sheet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/sprite_files.h"

namespace {

namespace fs = std::filesystem;

using namespace testing_support;

// A file cut to its first `bytes` bytes, made once beside the clips.
fs::path cutTo(const fs::path& clip, const std::string& name, size_t bytes) {
  const fs::path path = spriteClipsDir() / name;
  if (fs::exists(path)) return path;
  const std::string whole = fileText(clip);
  std::ofstream(path.string() + ".partial", std::ios::binary) << whole.substr(0, bytes);
  fs::rename(path.string() + ".partial", path);
  return path;
}

// `clip` with `change` made to its bytes, made once beside the clips.
fs::path changed(const fs::path& clip, const std::string& name,
                 const std::function<void(std::string&)>& change) {
  const fs::path path = spriteClipsDir() / name;
  if (fs::exists(path)) return path;
  std::string bytes = fileText(clip);
  change(bytes);
  std::ofstream(path.string() + ".partial", std::ios::binary) << bytes;
  fs::rename(path.string() + ".partial", path);
  return path;
}

// An MP4 whose moov comes first, with the chunk offsets of its first track from a third to two
// thirds of them pointing past the end of the file: the index points past the end in the middle.
void pointMiddleThirdPastTheEnd(std::string& mp4) {
  const size_t box = mp4.find("stco");
  ASSERT_NE(box, std::string::npos);
  auto u32 = [&mp4](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(mp4[at + i]);
    return v;
  };
  const uint32_t count = u32(box + 8);
  ASSERT_GE(count, 30u);
  for (uint32_t k = count / 3; k < 2 * count / 3; ++k) {
    const size_t at = box + 12 + 4 * k;
    const uint32_t moved = u32(at) + static_cast<uint32_t>(mp4.size());
    for (size_t i = 0; i < 4; ++i) mp4[at + i] = static_cast<char>(moved >> (24 - 8 * i));
  }
}

// Each video packet's position, size and key flag, as ffprobe lists them.
struct Packet {
  long long pos = 0, size = 0;
  double time = 0;
  bool key = false;
};

std::vector<Packet> packetsOf(const fs::path& clip) {
  // Tests of this file run side by side in processes of their own: a list each.
  const fs::path list =
      fs::path(::testing::TempDir()) / ("packets-" + std::to_string(::getpid()) + ".csv");
  const std::string command =
      "ffprobe -v error -select_streams v -show_entries packet=pts_time,pos,size,flags -of "
      "csv=p=0 '" +
      clip.string() + "' > '" + list.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<Packet> packets;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string time, size, pos, flags;
    std::getline(fields, time, ',');
    std::getline(fields, size, ',');
    std::getline(fields, pos, ',');
    std::getline(fields, flags, ',');
    packets.push_back({std::stoll(pos), std::stoll(size), std::stod(time), flags[0] == 'K'});
  }
  return packets;
}

// The bytes of the second keyframe of a Matroska file (track 1, whose block header is 4 bytes)
// made zeros: the block's header still says keyframe.
fs::path zeroedKeyframe(const fs::path& mkv, const std::string& name) {
  std::vector<Packet> keys;
  for (const Packet& p : packetsOf(mkv)) {
    if (p.key) keys.push_back(p);
  }
  return changed(mkv, name, [&keys](std::string& bytes) {
    ASSERT_GE(keys.size(), 2u);
    std::fill_n(bytes.begin() + keys[1].pos + 4, keys[1].size, '\0');
  });
}

// `clip` remuxed by mkvmerge into a Matroska file of BlockGroups (no SimpleBlocks), as older
// muxers write them.
fs::path blockGroups(const fs::path& clip, const std::string& name) {
  const fs::path path = spriteClipsDir() / name;
  if (fs::exists(path)) return path;
  const std::string partial = path.string() + ".partial.mkv";
  const ProgramRun r = runProgram("/usr/bin/mkvmerge", {"--quiet", "--engage", "no_simpleblocks",
                                                        "-o", partial, clip.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  fs::rename(partial, path);
  return path;
}

// A number of the one-line JSON summary: "key": N.
double jsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::stod(json.substr(at + key.size() + 4));
}

struct Clip {
  std::string name;  // in the clips folder
  std::string args;  // for ffmpegClip, or empty when made otherwise
  bool indexed;      // read through the index
};

fs::path bframes() {
  return ffmpegClip("reading_bframes.mp4",
                    "-f lavfi -i testsrc2=s=320x180:r=25:d=12 -c:v libx264 -preset medium -bf 3 "
                    "-g 50");
}

fs::path faststart() {
  return ffmpegClip("reading_faststart.mp4",
                    "-i '" + bframes().string() + "' -c copy -movflags +faststart");
}

TEST(SpritesReading, TheIndexGivesWhatEveryPacketGives) {
  const std::string src = "-f lavfi -i testsrc2=s=320x180:r=25:d=12 ";
  const std::vector<Clip> clips = {
      {"reading_bframes.mp4", "", true},
      {"reading_opengop.mp4",
       src + "-c:v libx264 -preset medium -bf 3 -g 50 -x264-params open-gop=1", true},
      // An edit list that starts playback 3 s in, between keyframes.
      {"reading_cut.mov", "-ss 3 -i '" + bframes().string() + "' -c copy", true},
      {"reading_h265.mp4",
       src + "-c:v libx265 -preset fast -x265-params log-level=error:keyint=50:bframes=4 "
             "-tag:v hvc1",
       true},
      {"reading_turned.mp4", "-i '" + bframes().string() + "' -c copy -metadata:s:v:0 rotate=90",
       true},
      {"reading_cut.mp4", "", true},  // the faststart file cut at 60 %
      {"reading_bframes.mkv", "-i '" + bframes().string() + "' -c copy", true},
      // Blocks of another track between the video's, and H.265.
      {"reading_sound.mkv",
       src + "-f lavfi -i sine=d=12 -c:v libx265 -preset fast -x265-params "
             "log-level=error:keyint=50:bframes=4 -c:a aac",
       true},
      {"reading_cut.mkv", "", true},  // cut at 60 %
      // Written as a live stream: clusters of unknown size, no index, no stated length.
      {"reading_live.mkv",
       src + "-f lavfi -i sine=d=12 -c:v libx264 -preset medium -bf 3 -g 50 -c:a libopus -live 1",
       true},
      // A transport stream has no index: read whole both ways.
      {"reading_bframes.ts", "-i '" + bframes().string() + "' -c copy", false},
      // The head read through the demuxer ends on a keyframe, which the index must not give again.
      {"reading_gop16.mp4", src + "-c:v libx264 -preset medium -bf 0 -g 16", true},
      {"reading_gop17.mp4", src + "-c:v libx264 -preset medium -bf 3 -g 17", true},
      // The index points past the end for the middle third: the data ends where it does.
      {"reading_gap.mp4", "", true},
      // The Cues written in front: the file ends exactly at its last block's end.
      {"reading_cues_first.mkv",
       "-i '" + bframes().string() + "' -c copy -reserve_index_space 65536", true},
      // Blocks in BlockGroups, a ReferenceBlock in those of frames that are no keyframe.
      {"reading_groups.mkv", "", true},
      // A keyframe's block holds zeros: no keyframe, as every packet shows.
      {"reading_zeroed.mkv", "", false},
      // Parameter sets only in the stream's header, with four-byte start codes: read whole.
      {"reading_global.avi", src + "-c:v libx264 -preset medium -bf 3 -g 50 -flags +global_header",
       false},
      // An hvcC of exactly its VPS, SPS and PPS, and samples that carry none.
      {"reading_hvcc3.mp4",
       src + "-c:v libx265 -preset fast -x265-params log-level=error:keyint=50:info=0 -tag:v hvc1",
       true},
  };
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.name);
    const fs::path clip =
        c.name == "reading_bframes.mp4" ? bframes()
        : c.name == "reading_cut.mp4"
            ? cutTo(faststart(), c.name, fs::file_size(faststart()) * 6 / 10)
        : c.name == "reading_cut.mkv"
            ? cutTo(ffmpegClip("reading_bframes.mkv", "-i '" + bframes().string() + "' -c copy"),
                    c.name, fs::file_size(bframes()) * 6 / 10)
        : c.name == "reading_gap.mp4"
            ? changed(ffmpegClip("reading_sound.mp4",
                                 src + "-f lavfi -i sine=d=12 -c:v libx264 -preset medium -bf 3 "
                                       "-g 25 -c:a aac -movflags +faststart"),
                      c.name, pointMiddleThirdPastTheEnd)
        : c.name == "reading_groups.mkv" ? blockGroups(bframes(), c.name)
        : c.name == "reading_zeroed.mkv"
            ? zeroedKeyframe(
                  ffmpegClip("reading_bframes.mkv", "-i '" + bframes().string() + "' -c copy"),
                  c.name)
            : ffmpegClip(c.name, c.args);
    for (const std::vector<std::string>& selection :
         {std::vector<std::string>{"--interval", "1", "--format", "vtt,hls,bif"},
          std::vector<std::string>{"--keyframes"}}) {
      const fs::path index = freshDir("reading_index"), all = freshDir("reading_all");
      std::vector<ProgramRun> runs;
      for (const fs::path& out : {index, all}) {
        std::vector<std::string> args = {clip.string(), "-o", out.string(), "-q", "--json"};
        args.insert(args.end(), selection.begin(), selection.end());
        if (out == all) args.push_back("--read-all");
        runs.push_back(runSprites(args));
      }
      // Made (or made up to where the data ends), and the same both ways.
      EXPECT_TRUE(runs[0].status == 0 || runs[0].status == 3) << runs[0].err;
      EXPECT_EQ(runs[0].status, runs[1].status);
      EXPECT_EQ(runs[0].err, runs[1].err);
      EXPECT_NE(runs[0].out.find(c.indexed ? "\"read\": \"index\"" : "\"read\": \"every packet\""),
                std::string::npos)
          << runs[0].out;
      EXPECT_NE(runs[1].out.find("\"read\": \"every packet\""), std::string::npos);
      EXPECT_EQ(filesIn(index), filesIn(all));
      for (const std::string& name : filesIn(index)) {
        if (name == ".gridwright-sprites") continue;  // its times differ
        EXPECT_TRUE(fileText(index / name) == fileText(all / name)) << name;
      }
    }
  }
}

TEST(SpritesReading, AnMp4OrMkvIsReadAtTheSpeedOfItsKeyframes) {
  // Two minutes with a keyframe every 10 s: the keyframes are about 1 % of the bytes.
  const fs::path mp4 = ffmpegClip("reading_long.mp4",
                                  "-f lavfi -i testsrc2=s=640x360:r=25:d=120 -c:v libx264 "
                                  "-preset ultrafast -crf 28 -g 250");
  const fs::path mkv = ffmpegClip("reading_long.mkv", "-i '" + mp4.string() + "' -c copy");
  for (const fs::path& clip : {mp4, mkv}) {
    SCOPED_TRACE(clip.filename().string());
    const double size = static_cast<double>(fs::file_size(clip));
    const ProgramRun index =
        runSprites({clip.string(), "-o", freshDir("reading_long").string(), "--json"});
    ASSERT_EQ(index.status, 0) << index.err;
    const ProgramRun all = runSprites(
        {clip.string(), "-o", freshDir("reading_long").string(), "--json", "--read-all"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Every packet is read twice, once for the times and once for the keyframes' bytes.
    EXPECT_GT(jsonNumber(all.out, "bytesRead"), 1.9 * size) << all.out;
    EXPECT_LT(jsonNumber(index.out, "bytesRead"), 0.05 * size) << index.out;
    EXPECT_GT(jsonNumber(index.out, "bytesRead"), 0.005 * size) << index.out;
  }
}

TEST(SpritesReading, AKeyframeCutShortByTheEndIsLeftOut) {
  // Cut in the middle of the last keyframe's bytes (at 10 s of 12): nine keyframes and a piece.
  const fs::path source =
      ffmpegClip("reading_tail.mkv",
                 "-f lavfi -i testsrc2=s=320x180:r=25:d=12 -c:v libx264 -preset "
                 "ultrafast -g 50 -keyint_min 50 -sc_threshold 0");
  for (const fs::path& whole : {source, faststart()}) {
    SCOPED_TRACE(whole.filename().string());
    std::vector<Packet> keys;
    for (const Packet& p : packetsOf(whole)) {
      if (p.key) keys.push_back(p);
    }
    ASSERT_EQ(keys.size(), 6u);
    const fs::path cut = cutTo(whole, "keyframe_cut_" + whole.filename().string(),
                               static_cast<size_t>(keys.back().pos + keys.back().size / 2));
    const fs::path out = freshDir("reading_keyframe_cut");
    const ProgramRun r = runSprites({cut.string(), "-o", out.string(), "--keyframes", "--json"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("\"read\": \"index\""), std::string::npos) << r.out;
    EXPECT_EQ(jsonNumber(r.out, "keyframes"), 5) << r.out;
    EXPECT_EQ(readCues(out / "thumbnails.vtt").size(), 5u);
  }
}

TEST(SpritesReading, AFileThatEndsUnderASecondEarlyIsReported) {
  // The data ends 0.75 s before the 12 s the file states.
  const fs::path mkv = ffmpegClip("reading_bframes.mkv", "-i '" + bframes().string() + "' -c copy");
  for (const fs::path& whole : {faststart(), mkv}) {
    size_t cutAt = 0;
    for (const Packet& p : packetsOf(whole)) {
      if (p.time >= 11.25 && (cutAt == 0 || static_cast<size_t>(p.pos) < cutAt)) {
        cutAt = static_cast<size_t>(p.pos);
      }
    }
    ASSERT_GT(cutAt, 0u);
    const fs::path cut = cutTo(whole, "short_" + whole.filename().string(), cutAt);
    for (const char* how : {"--json", "--read-all"}) {
      SCOPED_TRACE(cut.filename().string() + " " + how);
      const ProgramRun r =
          runSprites({cut.string(), "-o", freshDir("reading_short").string(), how, "-q"});
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_TRUE(
          r.err.starts_with("gridwright-sprites: " + cut.string() + ": the data ends at 11."))
          << r.err;
      EXPECT_NE(r.err.find(" of the 12.000 s the file states"), std::string::npos) << r.err;
    }
  }
}

TEST(SpritesReading, TurnedSheetsOfWholeBlocksAreUpright) {
  // Cells of 160 x 288: a sheet of whole 16 x 16 blocks, which is turned without loss.
  for (const char* degrees : {"90", "270"}) {
    SCOPED_TRACE(degrees);
    const fs::path clip =
        ffmpegClip(std::string("reading_turned_") + degrees + ".mp4",
                   "-i '" + faststart().string() + "' -c copy -metadata:s:v:0 rotate=" + degrees);
    const fs::path out = freshDir(std::string("reading_turned_") + degrees);
    const ProgramRun r = runSprites(
        {clip.string(), "-o", out.string(), "--keyframes", "--size", "160x288", "--grid", "6x1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
    ASSERT_EQ(sheet.width, 6 * 160);
    ASSERT_EQ(sheet.height, 288);
    const RgbImage upright = keyframeStrip(clip, 6, 160, 288);  // ffmpeg turns them itself
    for (int k = 0; k < 6; ++k) {
      const Likeness best = mostLike(upright, sheet.crop(k * 160, 0, 160, 288));
      EXPECT_EQ(best.index, k);
      EXPECT_GE(best.psnr, 25);
    }
  }
}

}  // namespace
