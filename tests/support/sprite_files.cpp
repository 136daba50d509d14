/*
 * Supports end-to-end tests of the sprites tool. ffmpegClip builds clips once into a shared
 * directory that every test process uses. The runners start the tool binary, and when the caller
 * is root they go through setpriv with file-permission capabilities dropped. Readers turn JPEG
 * sheets (via TurboJPEG) and raw ffmpeg frames into RgbImage, which psnr, mostLike, meanSaturation
 * and meanLuma compare. readCues parses the WebVTT track. Failures are reported with gtest
 * EXPECT/ADD_FAILURE, so a test keeps running with empty results instead of aborting.
 */
#include "support/sprite_files.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "mosaickit/turbojpeg_handle.h"

namespace testing_support {

namespace fs = std::filesystem;

fs::path spriteClipsDir() {
  return GRIDWRIGHT_SPRITE_CLIPS_DIR;
}

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path partialName(const fs::path& path) {
  // The pid suffix gives each process its own partial file, so two processes building the same
  // clip at once never write into one file.
  return path.string() + "." + std::to_string(::getpid()) + ".partial";
}

}  // namespace

fs::path ffmpegClip(const std::string& name, const std::string& args) {
  const fs::path path = spriteClipsDir() / name;
  // An existing file is returned as it is, so a clip is built at most once per clips directory.
  if (fs::exists(path)) return path;
  fs::create_directories(spriteClipsDir());
  // muxers.at throws std::out_of_range for an extension missing from this map.
  static const std::map<std::string, std::string> muxers = {
      {".mp4", "mp4"}, {".mov", "mov"},   {".ts", "mpegts"}, {".mkv", "matroska"},
      {".wav", "wav"}, {".h264", "h264"}, {".h265", "hevc"}, {".webm", "webm"},
      {".ivf", "ivf"}, {".avi", "avi"}};
  const fs::path partial = partialName(path);
  const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y -threads 2 " + args +
                              " -f " + muxers.at(path.extension().string()) + " '" +
                              partial.string() + "'";
  // EXPECT_EQ only records a failure and does not stop the test, so the rename still runs; if
  // ffmpeg wrote no partial file, fs::rename throws.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // On POSIX, a rename within one filesystem replaces the target atomically, so other processes
  // see either no clip or a whole one.
  fs::rename(partial, path);
  return path;
}

fs::path evenKeyframesClip() {
  return ffmpegClip("even_keyframes.mp4",
                    "-f lavfi -i testsrc2=s=320x180:r=25:d=13 -c:v libx264 -preset ultrafast "
                    "-g 50 -keyint_min 50 -sc_threshold 0");
}

void packageWithFfmpeg(const fs::path& dir, const fs::path& clip) {
  fs::create_directories(dir / "hls");
  fs::create_directories(dir / "dash");
  const std::string in =
      "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + clip.string() + "' -c copy ";
  const std::string hls = in +
                          "-f hls -hls_segment_type fmp4 -hls_playlist_type vod -hls_time 4 "
                          "-master_pl_name master.m3u8 '" +
                          (dir / "hls/video.m3u8").string() + "'";
  const std::string dash =
      in + "-f dash -seg_duration 4 '" + (dir / "dash/video.mpd").string() + "'";
  EXPECT_EQ(std::system(hls.c_str()), 0) << hls;
  EXPECT_EQ(std::system(dash.c_str()), 0) << dash;
}

ProgramRun runSprites(std::vector<std::string> args) {
  return runProgram(GRIDWRIGHT_SPRITES_BIN, std::move(args));
}

ProgramRun runSpritesHeldToPermissions(std::vector<std::string> args) {
  // A non-root caller holds none of these capabilities, so the tool can be run directly.
  if (::geteuid() != 0) return runSprites(std::move(args));
  const std::string caps = "-dac_override,-dac_read_search,-fowner";
  // setpriv removes the listed capabilities from the inheritable and bounding sets; "--" ends
  // setpriv's own options, so the binary and the caller's arguments follow unchanged.
  args.insert(args.begin(),
              {"--inh-caps=" + caps, "--bounding-set=" + caps, "--", GRIDWRIGHT_SPRITES_BIN});
  return runProgram("/usr/bin/setpriv", std::move(args));
}

bool everyLineIsJson(const std::string& text) {
  const fs::path file = fs::temp_directory_path() / ("json-lines-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << text;
  const ProgramRun check = runProgram(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\n"
       "for line in open(sys.argv[1], encoding='utf-8', errors='strict'): json.loads(line)",
       file.string()});
  fs::remove(file);
  // Python's traceback goes to stderr, so a bad line fails the test here as well as making the
  // function return false.
  EXPECT_EQ(check.err, "");
  return check.status == 0;
}

std::string fileText(const fs::path& path) {
  return readAll(path);
}

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

fs::path freshDir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / "sprites_test" / name;
  // The folder is removed but not recreated, so the caller creates it when needed; remove_all on a
  // missing path does nothing.
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator order is unspecified, so the names are sorted to make comparisons
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::array<uint8_t, 3> RgbImage::at(int x, int y) const {
  // Row-major, three bytes per pixel, with no bounds check: in a 4-wide image, (1, 2) starts at
  // (2*4+1)*3 = 27.
  const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

RgbImage RgbImage::crop(int x, int y, int w, int h) const {
  RgbImage part{w, h, {}};
  for (int row = y; row < y + h; ++row) {
    const auto* from = pixels.data() + (static_cast<size_t>(row) * width + x) * 3;
    // Each row contributes w*3 bytes; the caller keeps the rectangle inside the image.
    part.pixels.insert(part.pixels.end(), from, from + static_cast<size_t>(w) * 3);
  }
  return part;
}

RgbImage readJpeg(const fs::path& path) {
  const std::string bytes = readAll(path);
  const mosaickit::TjHandle handle(tjInitDecompress());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  // The header is read first to learn the size, which sizes the output buffer.
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &w, &h, &subsampling, &colourspace) !=
      0) {
    ADD_FAILURE() << "unreadable JPEG " << path;
    return {};
  }
  RgbImage image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  // A pitch of 0 tells TurboJPEG the rows are packed at w*3 bytes.
  if (tjDecompress2(handle.get(), data, bytes.size(), image.pixels.data(), w, 0, h, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0) {
    ADD_FAILURE() << "undecodable JPEG " << path;
    return {};
  }
  return image;
}

RgbImage ffmpegFrame(const std::string& args, int width, int height) {
  const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error " + args +
                              " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  // The pclose deleter closes the pipe and waits for ffmpeg on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  // A failed command, or a frame shorter than width*height*3 bytes, shows up as a short read.
  const size_t got = pipe ? std::fread(image.pixels.data(), 1, image.pixels.size(), pipe.get()) : 0;
  if (got != image.pixels.size()) {
    ADD_FAILURE() << "no " << width << "x" << height << " frame from: " << command;
    return {};
  }
  return image;
}

RgbImage keyframeStrip(const fs::path& clip, int keyframes, int cellW, int cellH) {
  return ffmpegFrame(
      "-i '" + clip.string() + "' -vf 'select=eq(pict_type\\,I),scale=" + std::to_string(cellW) +
          ":" + std::to_string(cellH) + ":flags=area,tile=" + std::to_string(keyframes) + "x1'",
      keyframes * cellW, cellH);
}

Likeness mostLike(const RgbImage& strip, const RgbImage& shown) {
  Likeness best;
  // An empty picture, such as one from a failed read, would otherwise divide by zero; the index
  // stays -1.
  if (shown.width <= 0) return best;
  // There are strip.width / shown.width candidates: a 640-wide strip and a 160-wide picture give
  // 4. Ties keep the earlier index.
  for (int m = 0; m < strip.width / shown.width; ++m) {
    const double p = psnr(strip.crop(m * shown.width, 0, shown.width, shown.height), shown);
    if (best.index < 0 || p > best.psnr) best = {m, p};
  }
  return best;
}

double psnr(const RgbImage& a, const RgbImage& b) {
  double squares = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    squares += d * d;
  }
  // The max with 1 avoids division by zero on empty images. Identical pictures return 99; a mean
  // squared error of 1 gives about 48.13 dB.
  const double mean = squares / static_cast<double>(std::max<size_t>(a.pixels.size(), 1));
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

double meanSaturation(const RgbImage& image) {
  double sum = 0;
  // Steps one whole pixel at a time; saturation is max minus min, so pure red scores 255 and any
  // grey scores 0.
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    const auto [lo, hi] = std::minmax({image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]});
    sum += hi - lo;
  }
  return sum / static_cast<double>(std::max<size_t>(image.pixels.size() / 3, 1));
}

double meanLuma(const RgbImage& image) {
  double sum = 0;
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    // BT.709 weights: pure green (0, 255, 0) gives about 182.4.
    sum += 0.2126 * image.pixels[i] + 0.7152 * image.pixels[i + 1] + 0.0722 * image.pixels[i + 2];
  }
  return sum / static_cast<double>(std::max<size_t>(image.pixels.size() / 3, 1));
}

std::vector<Cue> readCues(const fs::path& vtt) {
  const std::string text = readAll(vtt);
  EXPECT_TRUE(text.starts_with("WEBVTT\n")) << text;
  // Each cue is a start time, an end time, the sheet name up to '#', and #xywh with four integers;
  // blocks that do not match are skipped without notice.
  const std::regex cue(
      R"((\d\d:\d\d:\d\d\.\d\d\d) --> (\d\d:\d\d:\d\d\.\d\d\d)\n([^#\n]+)#xywh=(\d+),(\d+),(\d+),(\d+)\n)");
  std::vector<Cue> cues;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), cue); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    cues.push_back(
        {m[1], m[2], m[3], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7])});
  }
  return cues;
}

std::string vttTime(double seconds) {
  char text[32];
  // Rounds to whole milliseconds before splitting, so 61.5 s gives "00:01:01.500"; hours do not
  // wrap and can take more than two digits.
  const long ms = std::lround(seconds * 1000);
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

std::vector<pid_t> daemonsOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so read from its closing parenthesis.
    const size_t close = line.rfind(')');
    // A process that exits during the scan leaves an empty line, which is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    // Both the parent pid and the exact command name must match.
    if (ppid == parent && comm == "gridwright") {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

}  // namespace testing_support
