// gridwright-sprites end to end on the kinds of file people have, checking what the thumbnails
// show against references made by the ffmpeg command: HDR clips, interlaced recordings, rotated
// phone videos, trimmed MP4s and truncated files.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/sprite_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Sheets of 4 x 1 cells of 160 x 90, one per keyframe.
constexpr int kCellW = 160, kCellH = 90;

RgbImage cell(const RgbImage& sheet, int column, int row) {
  return sheet.crop(column * kCellW, row * kCellH, kCellW, kCellH);
}

// Runs the tool on `clip` into a fresh folder with `options`; fails the test unless it succeeds.
fs::path makeSprites(const fs::path& clip, const std::string& name,
                     std::vector<std::string> options) {
  const fs::path out = freshDir(name);
  std::vector<std::string> args = {clip.string(), "-o", out.string(), "-q"};
  args.insert(args.end(), options.begin(), options.end());
  const ProgramRun r = runSprites(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// An SDR test pattern placed in HDR as BT.2408 has it (SDR white at the HDR reference white of
// 203 cd/m2), in BT.2020, coded as 10-bit H.265 with its colour tags. The pattern moves, so each
// keyframe has its own reference.
constexpr const char* kPattern = "-f lavfi -i testsrc2=s=640x360:r=25:d=4";

fs::path hdrClip(const std::string& transfer) {
  return ffmpegClip(
      "hdr_" + transfer + ".mp4",
      std::string(kPattern) +
          " -vf format=gbrp,setparams=color_primaries=bt709:color_trc=bt709:colorspace=gbr:"
          "range=pc,zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt2020:t=" +
          transfer +
          ":m=bt2020nc:r=limited:npl=203,format=yuv420p10le -c:v libx265 -preset "
          "ultrafast -x265-params log-level=error:keyint=25:colorprim=bt2020:transfer=" +
          transfer + ":colormatrix=bt2020nc");
}

// The same in AV1, whose sequence header carries the colour description.
fs::path av1HdrClip() {
  return ffmpegClip(
      "hdr_av1.mkv",
      std::string(kPattern) +
          " -vf format=gbrp,setparams=color_primaries=bt709:color_trc=bt709:"
          "colorspace=gbr:range=pc,zscale=t=linear:npl=203,format=gbrpf32le,"
          "zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=limited:npl=203,format=yuv420p10le"
          " -c:v libaom-av1 -cpu-used 8 -row-mt 0 -g 25 -color_primaries bt2020 "
          "-color_trc smpte2084 -colorspace bt2020nc");
}

TEST(SpritesPictures, HdrLooksLikeItsSdrSource) {
  const RgbImage source = ffmpegFrame(
      std::string(kPattern) + " -vf 'select=not(mod(n\\,25)),scale=160:90:flags=area,tile=4x1'",
      4 * kCellW, kCellH);
  ASSERT_EQ(source.width, 4 * kCellW);
  for (const std::string transfer : {"smpte2084", "arib-std-b67", "av1"}) {
    SCOPED_TRACE(transfer);
    const fs::path clip = transfer == "av1" ? av1HdrClip() : hdrClip(transfer);
    const fs::path out = makeSprites(clip, "hdr_" + transfer, {"--keyframes", "--grid", "4x1"});
    const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
    ASSERT_EQ(sheet.width, 4 * kCellW);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("cell " + std::to_string(i));
      const RgbImage want = cell(source, i, 0), got = cell(sheet, i, 0);
      EXPECT_GE(psnr(want, got), 18);
      EXPECT_GE(meanSaturation(got), 0.7 * meanSaturation(want));
      EXPECT_NEAR(meanLuma(got) / meanLuma(want), 1, 0.2);
    }
  }
}

TEST(SpritesPictures, InterlacedPicturesShowOneField) {
  // 1080i25, top field first, whose bottom fields are the negative of its top fields: the most
  // motion two fields can have. Scaling the whole frame would blend them towards grey.
  const fs::path clip =
      ffmpegClip("interlaced.ts",
                 "-f lavfi -i testsrc2=s=1920x1080:r=50:d=2 -vf "
                 "negate=enable='eq(mod(n\\,2)\\,1)',tinterlace=mode=interleave_top,setfield=tff "
                 "-c:v libx264 -preset ultrafast -flags +ildct+ilme -x264-params tff=1 -g 25");
  const fs::path out = makeSprites(clip, "interlaced", {"--keyframes", "--size", "160x90"});
  const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
  ASSERT_EQ(sheet.width, 2 * kCellW);
  const std::string input = "-i '" + clip.string() + "' -vf ";
  const RgbImage field = ffmpegFrame(input + "field=top,scale=160:90:flags=area", kCellW, kCellH);
  const RgbImage blend = ffmpegFrame(input + "scale=160:90:flags=area", kCellW, kCellH);
  const RgbImage first = cell(sheet, 0, 0);
  EXPECT_GE(psnr(field, first), 20);
  EXPECT_GT(psnr(field, first), psnr(blend, first) + 6);
}

// Checks that cue i of the track names cell (i mod columns, i div columns) of its sheet, of the
// thumbnail size, and that the cell shows moment i of `moments` (a strip of reference pictures
// of that size, one per expected moment) better than any other moment, and well.
void expectCuesShowTheirMoments(const fs::path& out, int columns, int cellW, int cellH,
                                const RgbImage& moments) {
  const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
  const int count = moments.width / cellW;
  ASSERT_EQ(static_cast<int>(cues.size()), count);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("cue " + std::to_string(i));
    const Cue& cue = cues[static_cast<size_t>(i)];
    EXPECT_EQ(cue.x, (i % columns) * cellW);
    EXPECT_EQ(cue.y, (i / columns) * cellH);
    ASSERT_EQ(cue.w, cellW);
    ASSERT_EQ(cue.h, cellH);
    const RgbImage shown = readJpeg(out / cue.sheet).crop(cue.x, cue.y, cue.w, cue.h);
    const Likeness best = mostLike(moments, shown);
    EXPECT_EQ(best.index, i);
    EXPECT_GE(best.psnr, 20);
  }
}

// 6 seconds of a moving pattern, a keyframe every second.
fs::path sixSecondClip() {
  return ffmpegClip("moving_6s.mp4",
                    "-f lavfi -i testsrc2=s=640x360:r=25:d=6 -c:v libx264 -preset ultrafast -g 25");
}

TEST(SpritesPictures, EachCueNamesItsCellAndTheCellShowsItsMoment) {
  // 3 columns: a cue position taken from the wrong axis or order shows the wrong moment.
  const fs::path out =
      makeSprites(sixSecondClip(), "mapping", {"--interval", "1", "--grid", "3x3"});
  expectCuesShowTheirMoments(out, 3, kCellW, kCellH,
                             keyframeStrip(sixSecondClip(), 6, kCellW, kCellH));
}

// AV1 and VP9 in each container that carries them: read through the index where the file has
// one, the keyframes found, each cue's cell showing its moment.
TEST(SpritesPictures, Av1AndVp9InTheirContainers) {
  const std::string source = "-f lavfi -i testsrc2=s=640x360:r=25:d=6 -g 25 ";
  const fs::path av1 =
      ffmpegClip("av1_6s.mp4", source + "-c:v libaom-av1 -cpu-used 8 -row-mt 0 -b:v 500k");
  const fs::path vp9 = ffmpegClip(
      "vp9_6s.webm", source + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 500k");
  const std::vector<fs::path> clips = {
      av1,
      ffmpegClip("av1_6s.mkv", "-i '" + av1.string() + "' -c copy"),
      ffmpegClip("av1_6s.ivf", "-i '" + av1.string() + "' -c copy"),
      vp9,
      ffmpegClip("vp9_6s.mp4", "-i '" + vp9.string() + "' -c copy"),
      ffmpegClip("vp9_6s.ivf", "-i '" + vp9.string() + "' -c copy"),
  };
  for (const fs::path& clip : clips) {
    SCOPED_TRACE(clip.filename().string());
    const fs::path out =
        makeSprites(clip, "web_" + clip.filename().string(), {"--interval", "1", "--grid", "3x3"});
    expectCuesShowTheirMoments(out, 3, kCellW, kCellH, keyframeStrip(clip, 6, kCellW, kCellH));
  }
  // Turned by the container's display matrix, and cut short, as the other codecs are.
  const fs::path turned = ffmpegClip("av1_6s_rotate_90.mp4",
                                     "-i '" + av1.string() + "' -c copy -metadata:s:v:0 rotate=90");
  const fs::path out = makeSprites(turned, "web_turned", {"--keyframes", "--grid", "6x1"});
  const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
  EXPECT_EQ(sheet.width, 6 * 160);
  EXPECT_EQ(sheet.height, 284);
  EXPECT_GE(psnr(sheet, keyframeStrip(turned, 6, 160, 284)), 20);
  const fs::path cut = spriteClipsDir() / "vp9_6s_half.webm";
  if (!fs::exists(cut)) {
    fs::copy_file(vp9, cut.string() + ".partial", fs::copy_options::overwrite_existing);
    fs::resize_file(cut.string() + ".partial", fs::file_size(vp9) / 2);
    fs::rename(cut.string() + ".partial", cut);
  }
  const ProgramRun r = runSprites({cut.string(), "-o", freshDir("web_cut").string(), "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("gridwright-sprites: " + cut.string() + ": the data ends at "))
      << r.err;
}

TEST(SpritesPictures, TurnedVideosGiveUprightThumbnails) {
  // A landscape recording tagged as a phone does: shown as a portrait picture, 160 x 284.
  for (const std::string rotate : {"90", "270"}) {
    SCOPED_TRACE(rotate);
    const fs::path clip =
        ffmpegClip("rotate_" + rotate + ".mp4", "-i '" + sixSecondClip().string() +
                                                    "' -c copy -metadata:s:v:0 rotate=" + rotate);
    const fs::path out =
        makeSprites(clip, "rotate_" + rotate, {"--interval", "1", "--grid", "4x2", "--json"});
    const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
    EXPECT_EQ(sheet.width, 4 * 160);
    EXPECT_EQ(sheet.height, 2 * 284);
    expectCuesShowTheirMoments(out, 4, 160, 284, keyframeStrip(clip, 6, 160, 284));
  }
}

TEST(SpritesPictures, CuesFollowPlaybackTimeThroughAnEditList) {
  // Keyframes every 2 seconds; the cut starts playback at 3 s of the source, so a player shows
  // the source's keyframe at 2 s (decoded before the edit's start) from 0 to 1 s, the one at 4 s
  // from 1 to 3 s, and so on, for 9 seconds.
  const fs::path source =
      ffmpegClip("gop2_12s.mp4",
                 "-f lavfi -i testsrc2=s=640x360:r=25:d=12 -c:v libx264 -preset ultrafast -g 50");
  const fs::path cut = ffmpegClip("gop2_cut3.mp4", "-ss 3 -i '" + source.string() + "' -c copy");
  const fs::path out = makeSprites(cut, "edit_list", {"--interval", "1", "--grid", "5x1"});
  const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
  const std::vector<double> starts = {0, 1, 3, 5, 7};
  ASSERT_EQ(cues.size(), starts.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].start, vttTime(starts[i])) << i;
    EXPECT_EQ(cues[i].end, vttTime(i + 1 < starts.size() ? starts[i + 1] : 9)) << i;
  }
  // The source's keyframes at 2, 4, 6, 8 and 10 s.
  const RgbImage all = keyframeStrip(source, 6, kCellW, kCellH);
  ASSERT_EQ(all.width, 6 * kCellW);
  expectCuesShowTheirMoments(out, 5, kCellW, kCellH, all.crop(kCellW, 0, 5 * kCellW, kCellH));
}

TEST(SpritesPictures, ATruncatedFileSaysWhereItsDataEnds) {
  // A 20-second MP4 with its index in front, cut at half its bytes.
  const fs::path whole =
      ffmpegClip("faststart_20s.mp4",
                 "-f lavfi -i testsrc2=s=320x180:r=25:d=20 -c:v libx264 -preset ultrafast -g 25 "
                 "-movflags +faststart");
  const fs::path cut = spriteClipsDir() / "faststart_20s_half.mp4";
  if (!fs::exists(cut)) {
    fs::copy_file(whole, cut.string() + ".partial", fs::copy_options::overwrite_existing);
    fs::resize_file(cut.string() + ".partial", fs::file_size(whole) / 2);
    fs::rename(cut.string() + ".partial", cut);
  }
  const fs::path out = freshDir("truncated");
  const ProgramRun r =
      runSprites({cut.string(), "-o", out.string(), "--interval", "4", "--json", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("gridwright-sprites: " + cut.string() + ": the data ends at 10."))
      << r.err;
  EXPECT_NE(r.err.find("of the 20.000 s the file states"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"truncated\": {\"dataEnd\": 10."), std::string::npos) << r.out;
  // The track covers what could be read: 0-4, 4-8 and 8-10 s.
  const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[2].start, vttTime(8));
  EXPECT_TRUE(cues[2].end.starts_with("00:00:10.")) << cues[2].end;

  // The whole file says nothing of the kind.
  const ProgramRun ok =
      runSprites({whole.string(), "-o", freshDir("not_truncated").string(), "--json", "-q"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_NE(ok.out.find("\"truncated\": null"), std::string::npos) << ok.out;
}

}  // namespace

namespace {

// 8 s of the moving pattern at 10 frames a second, B pyramids and a keyframe every 4 s; in MP4
// cut to start 1.25 s in (an edit list, playback starting between keyframes), in Matroska and in
// MPEG-TS.
fs::path exactSource() {
  return ffmpegClip("exact_source.mp4",
                    "-f lavfi -i testsrc2=s=320x180:r=10:d=9.25 -c:v libx264 -preset medium -bf 3 "
                    "-b-pyramid normal -g 40 -keyint_min 40 -sc_threshold 0");
}

// Every frame of `clip` as the ffmpeg command shows it, in playback order, scaled to a cell.
RgbImage everyFrame(const fs::path& clip, int frames) {
  return ffmpegFrame("-i '" + clip.string() + "' -vf 'scale=" + std::to_string(kCellW) + ":" +
                         std::to_string(kCellH) + ":flags=area,tile=" + std::to_string(frames) +
                         "x1'",
                     frames * kCellW, kCellH);
}

// A BIF file's images, read from Roku's layout (its checks are in sprites_formats_test).
std::vector<std::string> bifImages(const fs::path& path) {
  const std::string bytes = fileText(path);
  auto u32 = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
    return v;
  };
  std::vector<std::string> images;
  const uint32_t count = u32(12);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t from = u32(64 + i * 8 + 4), to = u32(64 + (i + 1) * 8 + 4);
    images.push_back(bytes.substr(from, to - from));
  }
  return images;
}

RgbImage jpegOf(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return readJpeg(scratch);
}

// With --exact, thumbnail k shows the frame on screen at k x the interval, as ffmpeg's own decode
// shows it, in every format alike; the track gives each its own cue, and the summary says the
// thumbnails lag nothing and how many frames were decoded.
TEST(SpritesPictures, ExactThumbnailsShowTheFrameOnScreenAtTheirTimes) {
  const std::vector<std::pair<fs::path, int>> clips = {
      {ffmpegClip("exact_cut.mp4", "-ss 1.25 -i '" + exactSource().string() + "' -c copy"), 80},
      {ffmpegClip("exact.mkv", "-i '" + exactSource().string() + "' -c copy"), 92},
      {ffmpegClip("exact.ts", "-i '" + exactSource().string() + "' -c copy"), 92},
  };
  for (const auto& [clip, played] : clips) {
    SCOPED_TRACE(clip.filename().string());
    const RgbImage frames = everyFrame(clip, played);
    const fs::path out = freshDir("exact_" + clip.extension().string().substr(1));
    const ProgramRun r =
        runSprites({clip.string(), "-o", out.string(), "-q", "--exact", "--interval", "0.7",
                    "--grid", "4x3", "--format", "vtt,hls,dash,bif", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"exact\": true, \"lag\": {\"mean\": 0.000, \"max\": 0.000}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"frames\": {\"decoded\": "), std::string::npos) << r.out;
    // The tiles stand for the same intervals over the same sheets as the track's cues.
    EXPECT_NE(fileText(out / "thumbnails.m3u8").find("LAYOUT=4x3,DURATION=0.700\nsheet-001.jpg"),
              std::string::npos);
    EXPECT_NE(fileText(out / "thumbnails.mpd").find("media=\"sheet-$Number%03d$.jpg\""),
              std::string::npos);
    const std::vector<std::string> images = bifImages(out / "thumbnails.bif");
    const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
    // 0, 0.7, 1.4, ... s of the frames played, 10 a second.
    ASSERT_EQ(images.size(), static_cast<size_t>((played + 6) / 7));
    ASSERT_EQ(cues.size(), images.size());
    for (size_t k = 0; k < images.size(); ++k) {
      SCOPED_TRACE("thumbnail " + std::to_string(k));
      const int onScreen = static_cast<int>(k * 7);  // frame n plays from n / 10 s
      const Likeness image = mostLike(frames, jpegOf(images[k], out / "image.jpg"));
      EXPECT_EQ(image.index, onScreen);
      EXPECT_GE(image.psnr, 20);
      const RgbImage sheet = readJpeg(out / cues[k].sheet);
      const Likeness cell = mostLike(frames, sheet.crop(cues[k].x, cues[k].y, kCellW, kCellH));
      EXPECT_EQ(cell.index, onScreen);
      EXPECT_EQ(cues[k].start, vttTime(k * 0.7));
    }
  }
}

// Runs that one job cannot carry (lossless 1024 x 576 noise, 4 MB a frame, a keyframe every 16
// frames): the sheet is made of several jobs' cells, put together in their places.
TEST(SpritesPictures, AnExactSheetTooLargeForOneJobIsMadeOfParts) {
  const fs::path clip = ffmpegClip(
      "exact_heavy.mp4",
      "-f lavfi -i 'testsrc2=s=1024x576:r=10,noise=alls=40:allf=t' -frames:v 64 -c:v libx264 "
      "-preset ultrafast -qp 0 -g 16 -keyint_min 16 -bf 0");
  const RgbImage frames = everyFrame(clip, 64);
  const fs::path out = freshDir("exact_heavy");
  const ProgramRun r = runSprites({clip.string(), "-o", out.string(), "-q", "--exact", "--interval",
                                   "1.5", "--grid", "3x2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"sheets\": [\"sheet-001.jpg\"]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"jobs\": 2,"), std::string::npos) << r.out;
  const std::vector<Cue> cues = readCues(out / "thumbnails.vtt");
  ASSERT_EQ(cues.size(), 5u);  // 0, 1.5, 3, 4.5 and 6 s: frames 0, 15, 30, 45 and 60
  const RgbImage sheet = readJpeg(out / "sheet-001.jpg");
  for (size_t k = 0; k < cues.size(); ++k) {
    const Likeness cell = mostLike(frames, sheet.crop(cues[k].x, cues[k].y, kCellW, kCellH));
    EXPECT_EQ(cell.index, static_cast<int>(k * 15)) << k;
  }
  for (uint8_t channel : sheet.at(2 * kCellW + 40, kCellH + 40)) EXPECT_LT(channel, 16);  // black

  // BIF images alone come in parts the same way.
  const fs::path bif = freshDir("exact_heavy_bif");
  const ProgramRun images = runSprites({clip.string(), "-o", bif.string(), "-q", "--exact",
                                        "--interval", "1.5", "--grid", "3x2", "--format", "bif"});
  ASSERT_EQ(images.status, 0) << images.err;
  const std::vector<std::string> jpegs = bifImages(bif / "thumbnails.bif");
  ASSERT_EQ(jpegs.size(), 5u);
  for (size_t k = 0; k < jpegs.size(); ++k) {
    EXPECT_EQ(mostLike(frames, jpegOf(jpegs[k], bif / "image.jpg")).index, static_cast<int>(k * 15))
        << k;
  }
}

}  // namespace
