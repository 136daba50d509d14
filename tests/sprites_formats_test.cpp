// gridwright-sprites' formats end to end: HLS image playlists, DASH thumbnail tiles and BIF files
// beside the WebVTT track, written by the real tool and daemon from clips made with ffmpeg, read
// back here as a player reads them; the user's own HLS and DASH manifests that get the
// thumbnails; and the options around them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "support/child.h"
#include "support/sprite_files.h"

namespace {

namespace fs = std::filesystem;

using namespace testing_support;

constexpr int kCellW = 160, kCellH = 90;

// The clip's seven keyframes, at 0, 2, ..., 12 s, as ffmpeg decodes them. Thumbnails every
// second fill one sheet of 4 x 2 and part of a second.
const RgbImage& evenKeyframes() {
  static const RgbImage strip = keyframeStrip(evenKeyframesClip(), 7, kCellW, kCellH);
  return strip;
}

// Decodes a JPEG held in memory by writing it out for the shared reader.
RgbImage jpegFromBytes(const std::string& bytes, const std::string& name) {
  const fs::path path = fs::path(::testing::TempDir()) / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return readJpeg(path);
}

uint32_t u32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
  return v;
}

// A BIF file read from the layout Roku publishes, checking the layout as it goes. Readers place
// image i at one of two times, both in milliseconds: its timestamp x the multiplier at byte 16
// (0 standing for 1000), or i x the multiplier ("framewise separation"); a file must give both
// kinds of reader the same times.
struct BifImage {
  uint64_t millisByTimestamp;
  uint64_t millisByIndex;
  std::string jpeg;
};

std::vector<BifImage> readBif(const fs::path& path) {
  const std::string bytes = fileText(path);
  std::vector<BifImage> images;
  EXPECT_GE(bytes.size(), 72u);
  if (bytes.size() < 72) return images;
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89\x42\x49\x46\x0D\x0A\x1A\x0A", 8));
  EXPECT_EQ(u32At(bytes, 8), 0u);  // version
  const uint64_t multiplier = u32At(bytes, 16) == 0 ? 1000 : u32At(bytes, 16);
  EXPECT_EQ(bytes.substr(20, 44), std::string(44, '\0'));
  const uint32_t count = u32At(bytes, 12);
  EXPECT_EQ(u32At(bytes, 64 + count * 8), 0xFFFFFFFFu);
  EXPECT_EQ(u32At(bytes, 64 + count * 8 + 4), bytes.size());
  uint32_t expectedOffset = 64 + (count + 1) * 8;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = u32At(bytes, 64 + i * 8 + 4);
    const uint32_t next = u32At(bytes, 64 + (i + 1) * 8 + 4);
    EXPECT_EQ(offset, expectedOffset) << "image " << i;  // in order, no gaps
    if (offset > next || next > bytes.size()) break;
    images.push_back({u32At(bytes, 64 + i * 8) * multiplier, i * multiplier,
                      bytes.substr(offset, next - offset)});
    expectedOffset = next;
  }
  return images;
}

// The keyframe (0 to 6, at 2 s each) that a thumbnail standing from `start` seconds must show.
int keyframeAtOrBefore(double start) {
  return static_cast<int>(start / 2 + 1e-9);
}

void expectShows(const RgbImage& shown, int keyframe, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(shown.width, kCellW);
  ASSERT_EQ(shown.height, kCellH);
  const Likeness best = mostLike(evenKeyframes(), shown);
  EXPECT_EQ(best.index, keyframe);
  EXPECT_GE(best.psnr, 20);
}

TEST(SpritesFormats, TilesAndBifImagesStandForEveryInterval) {
  const fs::path out = freshDir("formats_all");
  const ProgramRun r =
      runSprites({evenKeyframesClip().string(), "-o", out.string(), "--format", "vtt,hls,dash,bif",
                  "--interval", "1", "--grid", "4x2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"files\": [\"sheet-001.jpg\", \"sheet-002.jpg\", \"thumbnails.bif\", "
                       "\"thumbnails.m3u8\", \"thumbnails.mpd\", \"thumbnails.vtt\"]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"thumbnails\": 13, \"interval\": 1.000000"), std::string::npos) << r.out;
  // Keyframes every 2 s stand for times 1 s apart: every other one lags its keyframe by 1 s.
  EXPECT_NE(r.out.find("\"exact\": false, \"lag\": {\"mean\": 0.462, \"max\": 1.000}, "
                       "\"frames\": {\"decoded\": 7, \"inFile\": 325}"),
            std::string::npos)
      << r.out;

  // Both sheets have the one grid the tracks declare; thumbnail k is cell k % 8 of sheet k / 8.
  for (int k = 0; k < 13; ++k) {
    const RgbImage sheet = readJpeg(out / (k < 8 ? "sheet-001.jpg" : "sheet-002.jpg"));
    ASSERT_EQ(sheet.width, 4 * kCellW);
    ASSERT_EQ(sheet.height, 2 * kCellH);
    expectShows(sheet.crop(k % 4 * kCellW, k % 8 / 4 * kCellH, kCellW, kCellH),
                keyframeAtOrBefore(k), "cell of thumbnail " + std::to_string(k));
  }

  EXPECT_EQ(fileText(out / "thumbnails.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-IMAGES-ONLY\n"
            "#EXTINF:8.000,\n#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=4x2,DURATION=1.000\n"
            "sheet-001.jpg\n"
            "#EXTINF:5.000,\n#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=4x2,DURATION=1.000\n"
            "sheet-002.jpg\n#EXT-X-ENDLIST\n");

  pugi::xml_document mpd;
  ASSERT_TRUE(mpd.load_file((out / "thumbnails.mpd").c_str()));
  EXPECT_STREQ(mpd.child("MPD").attribute("mediaPresentationDuration").value(), "PT13.000S");
  const pugi::xml_node set = mpd.child("MPD").child("Period").child("AdaptationSet");
  EXPECT_STREQ(set.attribute("contentType").value(), "image");
  EXPECT_STREQ(set.attribute("mimeType").value(), "image/jpeg");
  const pugi::xml_node segments = set.child("SegmentTemplate");
  EXPECT_STREQ(segments.attribute("media").value(), "sheet-$Number%03d$.jpg");
  EXPECT_EQ(segments.attribute("duration").as_ullong(),
            8 * segments.attribute("timescale").as_ullong());
  EXPECT_EQ(segments.attribute("startNumber").as_int(), 1);
  const pugi::xml_node representation = set.child("Representation");
  EXPECT_EQ(representation.attribute("width").as_int(), 4 * kCellW);
  EXPECT_EQ(representation.attribute("height").as_int(), 2 * kCellH);
  EXPECT_GT(representation.attribute("bandwidth").as_ullong(), 0u);
  const pugi::xml_node property = representation.child("EssentialProperty");
  EXPECT_STREQ(property.attribute("schemeIdUri").value(), "http://dashif.org/thumbnail_tile");
  EXPECT_STREQ(property.attribute("value").value(), "4x2");

  const std::vector<BifImage> images = readBif(out / "thumbnails.bif");
  ASSERT_EQ(images.size(), 13u);
  for (size_t k = 0; k < images.size(); ++k) {
    EXPECT_EQ(images[k].millisByTimestamp, k * 1000) << k;
    EXPECT_EQ(images[k].millisByIndex, k * 1000) << k;
    expectShows(jpegFromBytes(images[k].jpeg, "bif_image.jpg"), keyframeAtOrBefore(k),
                "BIF image " + std::to_string(k));
  }

  // The WebVTT track keeps one cue per keyframe shown, naming its first cell.
  const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
  ASSERT_EQ(cues.size(), 7u);
  for (size_t i = 0; i < cues.size(); ++i) {
    const size_t k = 2 * i;
    EXPECT_EQ(cues[i].start, vttTime(static_cast<double>(k))) << i;
    EXPECT_EQ(cues[i].end, vttTime(std::min(k + 2.0, 13.0))) << i;
    EXPECT_EQ(cues[i].sheet, k < 8 ? "sheet-001.jpg" : "sheet-002.jpg") << i;
    EXPECT_EQ(cues[i].x, static_cast<int>(k % 4) * kCellW) << i;
    EXPECT_EQ(cues[i].y, static_cast<int>(k % 8 / 4) * kCellH) << i;
  }
}

TEST(SpritesFormats, CountSpreadsEvenIntervalsOverTheVideo) {
  const fs::path out = freshDir("formats_count");
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", out.string(), "--format",
                                   "hls,bif", "--count", "5", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string playlist = fileText(out / "thumbnails.m3u8");
  EXPECT_NE(playlist.find("#EXTINF:13.000,\n#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=5x1,"
                          "DURATION=2.600\nsheet-001.jpg\n"),
            std::string::npos)
      << playlist;
  const std::vector<BifImage> images = readBif(out / "thumbnails.bif");
  ASSERT_EQ(images.size(), 5u);
  for (size_t k = 0; k < images.size(); ++k) {
    EXPECT_EQ(images[k].millisByTimestamp, k * 2600) << k;
    EXPECT_EQ(images[k].millisByIndex, k * 2600) << k;
    expectShows(jpegFromBytes(images[k].jpeg, "bif_count.jpg"), keyframeAtOrBefore(k * 2.6),
                "BIF image " + std::to_string(k));
  }
  EXPECT_FALSE(fs::exists(out / "thumbnails.vtt"));
}

// 13 s in 3 is 4.333... s: every format steps by 4333 ms, the whole milliseconds BIF can state.
TEST(SpritesFormats, ACountsIntervalIsWholeMillisecondsInEveryFormat) {
  const fs::path out = freshDir("formats_count_ms");
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", out.string(), "--format",
                                   "vtt,hls,dash,bif", "--count", "3", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(fileText(out / "thumbnails.m3u8").find("LAYOUT=3x1,DURATION=4.333\n"),
            std::string::npos);
  pugi::xml_document mpd;
  ASSERT_TRUE(mpd.load_file((out / "thumbnails.mpd").c_str()));
  const pugi::xml_node segments =
      mpd.child("MPD").child("Period").child("AdaptationSet").child("SegmentTemplate");
  EXPECT_EQ(segments.attribute("duration").as_ullong() * 1000,
            3 * 4333 * segments.attribute("timescale").as_ullong());
  const std::vector<BifImage> images = readBif(out / "thumbnails.bif");
  ASSERT_EQ(images.size(), 3u);
  for (size_t k = 0; k < images.size(); ++k) {
    EXPECT_EQ(images[k].millisByTimestamp, k * 4333) << k;
    EXPECT_EQ(images[k].millisByIndex, k * 4333) << k;
  }
  for (const Cue& cue : readCues(out / "thumbnails.vtt")) {
    EXPECT_TRUE(cue.start == vttTime(0) || cue.start == vttTime(4.333) ||
                cue.start == vttTime(8.666))
        << cue.start;
  }
}

// Sheets whose spans are not whole seconds: the target duration is at least every EXTINF
// (rounded up, not to the nearest second, which 6.3 s would pass).
TEST(SpritesFormats, TheTargetDurationCoversEverySheet) {
  for (const auto& [interval, target] : {std::pair{"2.5", 8}, {"2.1", 7}}) {
    SCOPED_TRACE(interval);
    const fs::path out = freshDir("formats_target");
    const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", out.string(), "--format",
                                     "hls", "--interval", interval, "--grid", "3x1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string playlist = fileText(out / "thumbnails.m3u8");
    const size_t at = playlist.find("#EXT-X-TARGETDURATION:");
    ASSERT_NE(at, std::string::npos) << playlist;
    EXPECT_EQ(std::stoi(playlist.substr(at + 22)), target) << playlist;
    double longest = 0;
    for (size_t inf = playlist.find("#EXTINF:"); inf != std::string::npos;
         inf = playlist.find("#EXTINF:", inf + 1)) {
      longest = std::max(longest, std::stod(playlist.substr(inf + 8)));
    }
    EXPECT_GT(longest, target - 1);
    EXPECT_LE(longest, target);
  }
}

// `text` less the first occurrence of every piece from `begin` up to and including `end`.
std::string without(std::string text, const std::string& begin, const std::string& end) {
  const size_t from = text.find(begin);
  if (from == std::string::npos) return text;
  const size_t to = text.find(end, from);
  if (to == std::string::npos) return text;
  return text.erase(from, to + end.size() - from);
}

TEST(SpritesFormats, ThePackagesManifestsGainTheThumbnailsAndKeepTheRest) {
  const fs::path dir = freshDir("package_edit");
  packageWithFfmpeg(dir, evenKeyframesClip());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const fs::path master = dir / "hls/master.m3u8", mpd = dir / "dash/video.mpd";
  const std::string masterBefore = fileText(master), mpdBefore = fileText(mpd);
  ASSERT_NE(masterBefore.find("#EXT-X-STREAM-INF:"), std::string::npos) << masterBefore;

  for (const char* interval : {"1", "2"}) {
    SCOPED_TRACE(std::string("interval ") + interval);
    const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", (dir / "thumbs").string(),
                                     "--interval", interval, "--grid", "4x2", "-q", "--hls-master",
                                     master.string(), "--dash-mpd", mpd.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Once, however often the run is made, and every other byte as it was.
    const std::string masterAfter = fileText(master);
    ASSERT_TRUE(masterAfter.starts_with(masterBefore)) << masterAfter;
    const std::string added = masterAfter.substr(masterBefore.size());
    EXPECT_TRUE(added.starts_with("#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=")) << added;
    EXPECT_TRUE(
        added.ends_with(",RESOLUTION=160x90,CODECS=\"jpeg\","
                        "URI=\"../thumbs/thumbnails.m3u8\"\n"))
        << added;
    EXPECT_EQ(countOf(added, "\n"), 1u) << added;

    const std::string mpdAfter = fileText(mpd);
    EXPECT_EQ(countOf(mpdAfter, "<AdaptationSet"), 2u) << mpdAfter;
    EXPECT_NE(mpdAfter.find("media=\"../thumbs/sheet-$Number%03d$.jpg\""), std::string::npos)
        << mpdAfter;
    EXPECT_EQ(without(mpdAfter, "\n\t\t<AdaptationSet id=\"1\" contentType=\"image\"",
                      "</AdaptationSet>"),
              mpdBefore);
    EXPECT_TRUE(fs::exists(dir / "thumbs/thumbnails.m3u8"));
    EXPECT_FALSE(fs::exists(dir / "thumbs/thumbnails.mpd"));  // the MPD has the tiles
  }

  // A manifest that cannot take them fails the run before anything is made.
  const fs::path media = dir / "hls/video.m3u8";
  const std::string mediaBefore = fileText(media);
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", (dir / "other").string(),
                                   "-q", "--hls-master", media.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gridwright-sprites: " + media.string() +
                       ": it is a media playlist, not a master playlist\n");
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_EQ(fileText(media), mediaBefore);

  fs::create_directories(dir / "two_periods");
  std::ofstream(dir / "two_periods/v.mpd")
      << "<?xml version=\"1.0\"?>\n<MPD><Period/><Period/></MPD>\n";
  const ProgramRun two = runSprites({evenKeyframesClip().string(), "-o", (dir / "other").string(),
                                     "-q", "--dash-mpd", (dir / "two_periods/v.mpd").string()});
  EXPECT_EQ(two.status, 1);
  EXPECT_TRUE(two.err.ends_with(": it has 2 Periods; thumbnails go into an MPD of one Period\n"))
      << two.err;
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// A manifest is edited only where the new file stays what the old one was: the user's to write,
// its owner, group and mode, its one name. Otherwise the run stops before anything is made and
// the file is left as it was.
TEST(SpritesFormats, AManifestIsReplacedOnlyWhereItKeepsWhatItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  const fs::path dir = freshDir("manifest_identity");
  const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nv.m3u8\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;  // what the run says after the path; empty: edited
  };
  const Case cases[] = {
      {"read-only",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       " is not writable; the tool edits only files you may write"},
      {"another user's", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       " is not writable; the tool edits only files you may write"},
      {"with a second link",
       [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "other-name.m3u8"); },
       " has 2 hard links; a new file in its place would part them"},
      {"the user's own", [](const fs::path&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / c.what;
    fs::create_directories(folder);
    const fs::path file = folder / "master.m3u8";
    std::ofstream(file) << master;
    c.make(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const ProgramRun r = runSpritesHeldToPermissions(
        {evenKeyframesClip().string(), "-o", (folder / "thumbs").string(), "-q", "--format", "hls",
         "--hls-master", file.string()});
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(fileText(file), master);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gridwright-sprites: " + file.string() + c.reason + "\n");
    EXPECT_EQ(fileText(file), master);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(folder / "thumbs"));
  }
  // Root may give the new file the old one's owner: another user's file stays theirs.
  const fs::path theirs = dir / "theirs.m3u8";
  std::ofstream(theirs) << master;
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", (dir / "thumbs").string(),
                                   "-q", "--format", "hls", "--hls-master", theirs.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(fileText(theirs), master);
}

// A manifest that is not a regular file of a manifest's size is refused at once, with its path
// and reason: nothing waits on a FIFO, reads a device or a folder, or takes in gigabytes.
TEST(SpritesFormats, AManifestThatIsNotAFileIsRefusedWithItsReason) {
  const fs::path dir = freshDir("manifest_kinds");
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo.m3u8", folder = dir / "folder.mpd", sparse = dir / "big.mpd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directories(folder);
  std::ofstream(sparse) << "<MPD>";
  fs::resize_file(sparse, 3'000'000'000);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"--hls-master", fifo.string(), " is a FIFO, not a file to edit"},
      {"--dash-mpd", folder.string(), " is a folder, not a file to edit"},
      {"--hls-master", "/dev/zero", " is a device, not a file to edit"},
      {"--dash-mpd", sparse.string(),
       " holds 3000000000 bytes, over the 16777216 a manifest may have"},
  };
  for (const auto& [option, path, reason] : cases) {
    SCOPED_TRACE(path);
    const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", (dir / "out").string(),
                                     "-q", "--format", "hls,dash", option, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gridwright-sprites: " + path + reason + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// The new AdaptationSet goes after the last one the document has, found from the parsed
// document: never into a comment that looks like its end. Its id is one that no set uses.
TEST(SpritesFormats, TheTileSetGoesIntoTheDocumentWithAnUnusedId) {
  const fs::path dir = freshDir("mpd_comment");
  fs::create_directories(dir);
  const fs::path mpd = dir / "v.mpd";
  const std::string tail = "\n<!-- <Period></Period></MPD> -->\n";
  std::ofstream(mpd) << "<?xml version=\"1.0\"?>\n<MPD><Period>"
                        "<AdaptationSet id=\"2\" contentType=\"video\"/>"
                        "<AdaptationSet id=\"1\" contentType=\"audio\" note=\"a > b\"/>"
                        "</Period></MPD>"
                     << tail;
  const ProgramRun r = runSprites({evenKeyframesClip().string(), "-o", (dir / "thumbs").string(),
                                   "-q", "--dash-mpd", mpd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = fileText(mpd);
  EXPECT_TRUE(text.ends_with("</Period></MPD>" + tail)) << text;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  std::vector<std::string> ids;
  for (const pugi::xml_node set : doc.child("MPD").child("Period").children("AdaptationSet")) {
    ids.emplace_back(set.attribute("id").value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3"}));
}

TEST(SpritesFormats, OptionsThatCannotWorkTogetherAreUsageErrors) {
  const std::string clip = evenKeyframesClip().string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--format", "hls", "--keyframes"},
       "--keyframes makes thumbnails of uneven length, which only vtt can describe"},
      {{"--keyframes", "--dash-mpd", "x.mpd"},
       "--keyframes makes thumbnails of uneven length, which only vtt can describe"},
      {{"--exact", "--keyframes"},
       "--exact shows the frame at each time; --keyframes shows the keyframes"},
      {{"--format", "vtt,gif"}, "--format wants names from vtt, hls, dash and bif, not \"gif\""},
      {{"--format", ""}, "--format wants names from vtt, hls, dash and bif, not \"\""},
      // An explicit grid is taken as given; the default one fits.
      {{"--size", "1280x720", "--grid", "10x10"},
       "sheets of 10x10 thumbnails of 1280x720 would be 12800x7200 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path out = freshDir("formats_usage");
    std::vector<std::string> args = {clip, "-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = runSprites(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("gridwright-sprites: " + c.line)) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(SpritesFormats, TheDefaultGridFitsTheCanvas) {
  const fs::path out = freshDir("default_grid");
  const ProgramRun r = runSprites(
      {evenKeyframesClip().string(), "-o", out.string(), "--size", "1280x720", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"grid\": {\"columns\": 6, \"rows\": 10}"), std::string::npos) << r.out;
  const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
  EXPECT_EQ(sheet.width, 2 * 1280);  // two thumbnails, at 0 and 10 s
  EXPECT_EQ(sheet.height, 720);
}

TEST(SpritesFormats, TheStreamIsTheOneAPlayerShows) {
  // A small stream first and a large one second, with no stream marked default (MPEG-TS marks
  // none): the large one, as the ffmpeg command picks.
  const fs::path clip = ffmpegClip(
      "two_streams.ts",
      "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi -i testsrc=s=1280x720:r=25:d=3 -map 0 "
      "-map 1 -c:v libx264 -preset ultrafast");
  const ProgramRun r =
      runSprites({clip.string(), "-o", freshDir("two_streams").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"video\": {\"width\": 1280, \"height\": 720"), std::string::npos) << r.out;
}

TEST(SpritesFormats, TheMediaLibrariesSpeakOnlyWhenAsked) {
  // A transport stream with bytes flipped all through it: libavcodec, probing it, has much to
  // say; the tool's own line is what the user gets.
  const fs::path damaged = spriteClipsDir() / "damaged.ts";
  if (!fs::exists(damaged)) {
    std::string bytes = fileText(ffmpegClip(
        "to_damage.ts", "-f lavfi -i testsrc2=s=320x180:r=25:d=4 -c:v libx264 -preset ultrafast"));
    for (size_t at = 1000; at < bytes.size(); at += 997) bytes[at] = static_cast<char>(~bytes[at]);
    std::ofstream(damaged.string() + ".partial", std::ios::binary) << bytes;
    fs::rename(damaged.string() + ".partial", damaged);
  }
  const ProgramRun quiet = runSprites({damaged.string(), "-o", freshDir("damaged").string(), "-q"});
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
  EXPECT_TRUE(quiet.err.starts_with("gridwright-sprites: ")) << quiet.err;
  const ProgramRun verbose =
      runSprites({damaged.string(), "-o", freshDir("damaged").string(), "-q", "--verbose"});
  EXPECT_GT(std::count(verbose.err.begin(), verbose.err.end(), '\n'), 1) << verbose.err;
  EXPECT_EQ(verbose.status, quiet.status);
}

}  // namespace
