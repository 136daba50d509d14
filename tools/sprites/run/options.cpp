/*
 * Turns the command line into Options and the options that shape output into one comparable line
 * of text. parseOptions reads the arguments in one pass, checking each value as it is read through
 * the helpers below, then fills defaults and implied formats, then checks the combinations that
 * only the whole line shows. Every helper and check reports a mistake through usageError, which
 * never returns, so none of them has an error path of its own. outputShape is independent of
 * parsing order and only reads a finished Options.
 */
#include "run/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "mosaickit/protocol.h"

namespace sprites {

namespace {

constexpr const char* kVersion = "gridwright-sprites 1.0";

constexpr const char* kUsage =
    "usage: gridwright-sprites [options] INPUT...\n"
    "\n"
    "Makes scrub-preview thumbnails of the H.264, H.265, AV1 or VP9 video of each INPUT, with\n"
    "the gridwright daemon: sprite sheets (sheet-001.jpg, ...) and the tracks that players read.\n"
    "An INPUT may be a folder: its videos (mp4 m4v mov mkv webm ts m2ts mts avi ivf obu h264\n"
    "264 h265 265 hevc) are found in it and below, hidden files and folders left out.\n"
    "\n"
    "  -o, --output DIR     where to write them: for one video file, DIR itself (default: the\n"
    "                       file without its extension + \"-sprites\"); for several inputs or a\n"
    "                       folder, DIR/<path below the folder, without extension>/ for each\n"
    "                       (default: beside each video, as for one file)\n"
    "  --format LIST        what to write, comma-separated (default vtt):\n"
    "                         vtt   thumbnails.vtt, a WebVTT track over the sheets (web players'\n"
    "                               thumbnail plug-ins: Video.js, Plyr, JW Player, ...)\n"
    "                         hls   thumbnails.m3u8, an HLS image playlist over the sheets\n"
    "                               (Roku, Shaka Player, THEOplayer, ...)\n"
    "                         dash  DASH thumbnail tiles: thumbnails.mpd, or an AdaptationSet in\n"
    "                               --dash-mpd (Android's Media3, Shaka Player, dash.js, Roku)\n"
    "                         bif   thumbnails.bif, one JPEG per thumbnail (Roku, Plex, Emby)\n"
    "  --hls-master FILE    add the image playlist to this HLS master playlist (implies hls)\n"
    "  --dash-mpd FILE      add the thumbnail tiles to this MPD's Period (implies dash)\n"
    "  --interval SECONDS   one thumbnail every SECONDS (default 10)\n"
    "  --count N            N thumbnails spread evenly over the video\n"
    "  --keyframes          one thumbnail per keyframe (vtt only)\n"
    "                       (at most one of --interval, --count and --keyframes)\n"
    "  --exact              each thumbnail shows the frame on screen at its time, not the\n"
    "                       keyframe at or before it (decodes from that keyframe to the frame)\n"
    "  --width W            thumbnail width (default 160); the height follows the picture's\n"
    "                       display aspect ratio\n"
    "  --size WxH           thumbnail width and height\n"
    "  --grid CxR           columns and rows per sheet (default: 10x10, or the largest grid\n"
    "                       below it whose sheets fit 8192x8192 pixels)\n"
    "  --quality Q          JPEG quality, 1 (best) to 31 (default 5)\n"
    "  --daemon PATH        the gridwright executable (default: the one beside this program)\n"
    "  --json               print a summary as JSON on standard output\n"
    "  -q, --quiet          no progress bar\n"
    "  --verbose            the media libraries' own messages on standard error\n"
    "  --force              make again what is up to date\n"
    "  --read-all           read every packet of each file, even where its index (MP4,\n"
    "                       MOV) or its block headers (Matroska, WebM) would find the\n"
    "                       keyframes (for a file whose index is wrong)\n"
    "  --shard K/N          only the files whose path below its folder hashes to K of N\n"
    "                       (0 <= K < N): the same split on every machine\n"
    "  --watch              after the first pass, keep running: make the thumbnails of\n"
    "                       every video that appears or changes under the INPUT folders, and\n"
    "                       remove those of videos deleted or moved away (Linux inotify)\n"
    "  --settle SECONDS     with --watch, take a written file once it is unchanged for\n"
    "                       SECONDS (default 5) and no longer open for writing; a file\n"
    "                       moved in is taken at once\n"
    "  --rescan MINUTES     with --watch, walk the folders every MINUTES (default 60; 0: never)\n"
    "                       for changes that gave no event (network file systems); SIGHUP\n"
    "                       asks for one at once\n"
    "  --idle SECONDS       with --watch, let the daemon end after SECONDS without work\n"
    "                       (default 60); it starts again when work comes\n"
    "  -h, --help           this text\n"
    "  --version            the version\n"
    "\n"
    "Each thumbnail shows the nearest keyframe at or before its time, upright as a player shows\n"
    "the video. Times are playback times, after the file's edit list. In HLS and DASH tiles and\n"
    "BIF images, thumbnail k stands for the interval from k x SECONDS (or k x the video's length\n"
    "/ N, in whole milliseconds) to the next; the WebVTT track gives one cue per run of times\n"
    "that show one keyframe.\n"
    "\n"
    "A run records what it wrote in DIR/.gridwright-sprites, and what from: a later run skips\n"
    "a video whose source and options are those of the record, removes only files of the\n"
    "record that it no longer writes and that nobody changed since, and never overwrites a\n"
    "file that it did not write. A file that fails is named on standard error and the run goes\n"
    "on.\n"
    "\n"
    "Exit status: 0 every video done or up to date; 1 nothing could be done; 2 wrong command\n"
    "line; 3 some inputs end before their stated length (everything covers what could be read,\n"
    "and standard error says where the data ended), none failed; 4 some videos failed, others\n"
    "were written.\n";

// strtol in base 10 must use up the whole text, and the value must lie from 1 to `most`: "160"
// gives 160, while "12px" stops at 'p' and "0" is below 1, so both end the program. Leading blanks
// and a '+' sign are accepted, as strtol allows them.
int positiveInt(const std::string& flag, const std::string& text, int most = 65535) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1 || v > most) {
    usageError(flag + " wants a whole number from 1 to " + std::to_string(most) + ", not \"" +
               text + "\"");
  }
  return static_cast<int>(v);
}

// Splits at the first 'x' and checks both sides with the same flag and limit: "320x180" gives
// {320, 180}; "320" has no 'x'; in "320x180x2" the right side "180x2" fails positiveInt.
std::pair<int, int> pairOf(const std::string& flag, const std::string& text, int most = 65535) {
  const size_t x = text.find('x');
  if (x == std::string::npos) usageError(flag + " wants AxB, not \"" + text + "\"");
  return {positiveInt(flag, text.substr(0, x), most), positiveInt(flag, text.substr(x + 1), most)};
}

// The negated comparison also refuses NaN, and isfinite refuses infinity. Zero is allowed, which
// --rescan reads as "never". strtod forms such as "1e3" are accepted.
double numberAtLeastZero(const std::string& flag, const std::string& text, const char* unit) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= 0) || !std::isfinite(v) || v > 1e6) {
    usageError(flag + " wants a number of " + unit + " from 0 to 1000000, not \"" + text + "\"");
  }
  return v;
}

// Unlike numberAtLeastZero there is no upper bound, but "0" is refused by the v > 0 test, which
// NaN also fails.
double positiveSeconds(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || !std::isfinite(v)) {
    usageError(flag + " wants a number of seconds above 0, not \"" + text + "\"");
  }
  return v;
}

// --interval, --count and --keyframes each say how thumbnails are chosen; two of them would
// leave the choice to their order on the line.
void chooseSelection(Options& o, std::optional<std::string>& given, const std::string& flag,
                     const Selection& selection) {
  // Giving the same flag again is allowed and the later value wins: "--interval 5 --interval 2"
  // selects every 2 seconds; only two different flags are an error.
  if (given && *given != flag) usageError(*given + " and " + flag + " cannot be used together");
  given = flag;
  o.selection = selection;
}

// "vtt,hls": each name once, at least one.
Formats formatsOf(const std::string& list) {
  Formats f;
  size_t begin = 0;
  // Each name runs up to the next comma or to the end of the text; an empty name, as in "" or
  // "vtt,", matches nothing and ends the program.
  for (;;) {
    const size_t comma = list.find(',', begin);
    // On the last name `comma` is npos, so the length is huge and substr clamps it to the rest of
    // the string.
    const std::string name = list.substr(begin, comma - begin);
    bool* flag = name == "vtt"    ? &f.vtt
                 : name == "hls"  ? &f.hls
                 : name == "dash" ? &f.dash
                 : name == "bif"  ? &f.bif
                                  : nullptr;
    if (flag == nullptr) {
      usageError("--format wants names from vtt, hls, dash and bif, not \"" + name + "\"");
    }
    *flag = true;
    // Only reached with a non-null `flag`, since usageError above never returns.
    if (comma == std::string::npos) return f;
    begin = comma + 1;
  }
}

// "K/N": 0 <= K < N.
Shard shardOf(const std::string& text) {
  // K is read from the start and must end exactly at the slash ("1x/4" fails); the slash may not
  // be first ("/4"); N must be all digits after it ("1/4x", "1/-4" fail) and not empty ("1/").
  // Example: "2/3" gives {2, 3}, while "3/3" fails K < N.
  const size_t slash = text.find('/');
  char* end = nullptr;
  const long k = std::strtol(text.c_str(), &end, 10);
  const long n =
      slash == std::string::npos ? 0 : std::strtol(text.c_str() + slash + 1, nullptr, 10);
  const bool whole = slash != std::string::npos && end == text.c_str() + slash && slash > 0 &&
                     text.find_first_not_of("0123456789", slash + 1) == std::string::npos &&
                     slash + 1 < text.size();
  if (!whole || n < 1 || n > 65535 || k < 0 || k >= n) {
    usageError("--shard wants K/N with 0 <= K < N (N at most 65535), not \"" + text + "\"");
  }
  return {static_cast<int>(k), static_cast<int>(n)};
}

}  // namespace

// Only the options that change the written files go into the line; --json, --quiet, --verbose,
// --force, --read-all, --shard, --daemon, -o and the watch options are left out, so changing them
// alone keeps a record's line the same. Formats are listed in a fixed order, so "--format hls,vtt"
// and "vtt,hls" give the same text.
std::string outputShape(const Options& o) {
  const Formats& f = o.formats;
  std::string shape = "formats";
  for (const auto& [on, name] : {std::pair{f.vtt, "vtt"}, std::pair{f.hls, "hls"},
                                 std::pair{f.dash, "dash"}, std::pair{f.bif, "bif"}}) {
    if (on) shape += std::string(" ") + name;
  }
  char selection[96];
  // %.17g prints enough digits for the double to read back unchanged, so two intervals that differ
  // at all give different text, while a whole number such as 10 prints as "10".
  std::snprintf(selection, sizeof selection, "; selection %d %.17g %d",
                static_cast<int>(o.selection.mode), o.selection.interval, o.selection.count);
  shape += selection;
  shape += "; width " + std::to_string(o.width);
  if (o.size)
    shape += "; size " + std::to_string(o.size->first) + "x" + std::to_string(o.size->second);
  if (o.grid)
    shape += "; grid " + std::to_string(o.grid->first) + "x" + std::to_string(o.grid->second);
  shape += "; quality " + std::to_string(o.quality);
  if (o.exact) shape += "; exact";
  // Made absolute against the current folder, so one file named by a relative path from another
  // folder still gives the same line.
  if (!o.hlsMaster.empty())
    shape += "; hls-master " + std::filesystem::absolute(o.hlsMaster).string();
  if (!o.dashMpd.empty()) shape += "; dash-mpd " + std::filesystem::absolute(o.dashMpd).string();
  return shape;
}

// Callers in this file rely on this not returning: values are used right after the check that
// called it.
void usageError(const std::string& why) {
  std::fprintf(stderr, "gridwright-sprites: %s (see --help)\n", why.c_str());
  std::exit(kExitUsage);
}

// Sides of --width and --size are bounded by the daemon's largest canvas; --grid keeps the
// helpers' default limit of 65535.
Options parseOptions(int argc, char** argv) {
  // A thumbnail wider or taller than a sheet may be can never be made.
  constexpr int kMostSide = mosaickit::Job::maxCanvasSide;
  Options o;
  std::optional<std::string> selectionFlag;
  std::optional<Formats> formats;
  // Only the last one is kept because only one is named in the message when --watch is missing.
  std::string watchFlag;  // the last of --settle, --rescan and --idle given
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value and advances i past it, so it is not read again as a
    // flag; a value starting with '-' is taken as it stands.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " wants a value");
      return argv[++i];
    };
    // --help and --version exit at once, so arguments after them are never checked; a mistake
    // before them has already ended the program.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::puts(kVersion);
      std::exit(0);
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--format") {
      formats = formatsOf(value());
    } else if (arg == "--hls-master") {
      o.hlsMaster = value();
    } else if (arg == "--dash-mpd") {
      o.dashMpd = value();
    } else if (arg == "--interval") {
      chooseSelection(o, selectionFlag, arg,
                      {Selection::Mode::interval, positiveSeconds(arg, value()), 0});
    } else if (arg == "--count") {
      chooseSelection(o, selectionFlag, arg,
                      {Selection::Mode::count, 0, positiveInt(arg, value())});
    } else if (arg == "--keyframes") {
      chooseSelection(o, selectionFlag, arg, {Selection::Mode::keyframes, 0, 0});
    } else if (arg == "--width") {
      o.width = positiveInt(arg, value(), kMostSide);
    } else if (arg == "--size") {
      o.size = pairOf(arg, value(), kMostSide);
    } else if (arg == "--grid") {
      o.grid = pairOf(arg, value());
    } else if (arg == "--quality") {
      o.quality = positiveInt(arg, value(), 31);
    } else if (arg == "--daemon") {
      o.daemon = value();
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--exact") {
      o.exact = true;
    } else if (arg == "--read-all") {
      o.readAll = true;
    } else if (arg == "--shard") {
      o.shard = shardOf(value());
    } else if (arg == "--watch") {
      o.watch = true;
    } else if (arg == "--settle") {
      o.settleSeconds = numberAtLeastZero(arg, value(), "seconds");
      watchFlag = arg;
    } else if (arg == "--rescan") {
      o.rescanMinutes = numberAtLeastZero(arg, value(), "minutes");
      watchFlag = arg;
    } else if (arg == "--idle") {
      o.idleSeconds = numberAtLeastZero(arg, value(), "seconds");
      watchFlag = arg;
    } else if (!arg.empty() && arg[0] != '-') {
      o.inputs.push_back(arg);
    } else {
      usageError("unknown argument \"" + arg + "\"");
    }
  }
  if (o.inputs.empty()) usageError("no INPUT");
  // Without --format only vtt is written; with it, exactly the names listed. A master playlist or
  // MPD then adds its format: "--format vtt --hls-master m.m3u8" writes vtt and hls.
  o.formats = formats.value_or(Formats{.vtt = true});
  o.formats.hls |= !o.hlsMaster.empty();
  o.formats.dash |= !o.dashMpd.empty();
  // These checks come after the implied formats, so "--keyframes --dash-mpd x.mpd" is refused even
  // without "--format dash".
  if (o.exact && o.selection.mode == Selection::Mode::keyframes) {
    usageError("--exact shows the frame at each time; --keyframes shows the keyframes");
  }
  // Tiles and BIF images each stand for a fixed interval; keyframes come at any times.
  if (o.formats.uniform() && o.selection.mode == Selection::Mode::keyframes) {
    usageError("--keyframes makes thumbnails of uneven length, which only vtt can describe");
  }
  // One master playlist or MPD holds one video's thumbnails.
  if ((!o.hlsMaster.empty() || !o.dashMpd.empty()) &&
      (o.inputs.size() > 1 || std::filesystem::is_directory(o.inputs.front()))) {
    usageError("--hls-master and --dash-mpd go with one video file");
  }
  // Checked after the loop, so "--settle 3 --watch" is accepted whichever comes first.
  if (!watchFlag.empty() && !o.watch) usageError(watchFlag + " goes with --watch");
  if (o.watch) {
    // Every input must already be a folder when the line is parsed; a single video file is
    // refused.
    for (const std::string& input : o.inputs) {
      if (!std::filesystem::is_directory(input)) {
        usageError("--watch watches folders; \"" + input + "\" is not one");
      }
    }
  }
  return o;
}

}  // namespace sprites
