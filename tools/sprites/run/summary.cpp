/*
 * Builds the JSON lines gridwright-sprites prints: the per-file summary from a RunSummary, lines
 * for files not made, library totals and watch rescans, plus the thread's read-byte count from the
 * kernel. Every string from outside, such as a path or a reason, goes through jsonString, which
 * replaces bytes that are not UTF-8; paths that are not UTF-8 also get an exact escaped copy
 * through pathFields. Numbers are written through format, a printf-style helper.
 */
#include "run/summary.h"

#include <cstdio>
#include <string_view>

#include "write/vtt_track.h"

namespace sprites {

namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one (a stray or
// missing continuation byte, an overlong form, a surrogate, past U+10FFFF).
size_t utf8Length(std::string_view s) {
  // The callers loop only while bytes remain, so s is never empty here and byte(0) exists.
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0x80-0xC1 give 0: 0x80-0xBF are continuation bytes and 0xC0-0xC1 could only encode ASCII
  // in two bytes. Example: "é" is C3 A9; lead 0xC3 gives length 2, and A9 passes the 10xxxxxx
  // check below.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Leads that are valid on their own still allow some second bytes that are not: ED A0 80 passes
  // the continuation check but is refused here.
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
  if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
  if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
  if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
  return length;
}

bool isUtf8(std::string_view s) {
  for (size_t at = 0, n = 0; at < s.size(); at += n) {
    // Stops at the first invalid sequence; the empty string counts as UTF-8.
    if ((n = utf8Length(s.substr(at))) == 0) return false;
  }
  return true;
}

// A JSON string of `s`, whose bytes that are not UTF-8 become U+FFFD: a file name on Linux is
// any bytes, and a line that is not UTF-8 is not JSON.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t at = 0; at < s.size();) {
    const char c = s[at];
    const size_t n = utf8Length(s.substr(at));
    // A bad byte is replaced alone and the scan resumes at the next byte, so one stray byte gives
    // one U+FFFD and the valid text after it is kept.
    if (n == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.append(s.substr(at, n));
    }
    at += n;
  }
  return out + "\"";
}

// `s` exactly, in printable ASCII: backslash as "\\", other bytes outside 0x20-0x7E as "\xHH".
std::string escapedBytes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is doubled so that a literal backslash in the name cannot be mistaken for an
    // escape. Example: byte 0xFF becomes \xff.
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte > 0x7E) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", byte);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// `"key": "path"`, and when the path is not UTF-8, `"keyBytes": "<the path exactly>"` after it.
// Built by appending: GCC 12 at -O3 sees a false overlap in chained operator+.
std::string pathFields(std::string_view key, const std::string& path) {
  std::string out = "\"";
  out += key;
  out += "\": ";
  out += jsonString(path);
  // escapedBytes makes the extra field pure ASCII, so it loses nothing; jsonString then escapes
  // its backslashes once more for JSON.
  if (!isUtf8(path)) {
    out += ", \"";
    out += key;
    out += "Bytes\": ";
    out += jsonString(escapedBytes(path));
  }
  return out;
}

// The values must match the pattern's conversions, hence %zu for size_t and the casts to unsigned
// long long for %llu below.
std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

const char* codecName(mosaickit::Codec codec) {
  switch (codec) {
    case mosaickit::Codec::h264:
      return "h264";
    case mosaickit::Codec::h265:
      return "h265";
    case mosaickit::Codec::av1:
      return "av1";
    case mosaickit::Codec::vp9:
      return "vp9";
  }
  // Reached only for a codec value outside the four listed, which gives an empty codec string.
  return "";
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string list;
  // Items are JSON-escaped and joined with ", "; an empty vector gives [].
  for (const std::string& item : items) list += (list.empty() ? "" : ", ") + jsonString(item);
  return "[" + list + "]";
}

std::string jsonPathOrNull(const std::string& path) {
  // An empty path means the manifest was not edited and shows as JSON null.
  return path.empty() ? "null" : jsonString(path);
}

// Always in the order vtt, hls, dash, bif, so the same flags give the same list.
std::vector<std::string> formatNames(const Formats& f) {
  std::vector<std::string> names;
  if (f.vtt) names.push_back("vtt");
  if (f.hls) names.push_back("hls");
  if (f.dash) names.push_back("dash");
  if (f.bif) names.push_back("bif");
  return names;
}

}  // namespace

std::string jsonSummary(const RunSummary& run) {
  const StreamInfo& info = run.info;
  const SpritePlan& plan = run.plan;
  const Options& o = run.options;
  // When the orientation swaps sides, the stored width and height trade places to describe the
  // picture as shown: stored 1920x1080 is written as width 1080, height 1920.
  const bool swapped = swapsSides(info.orientation);
  std::vector<std::string> sheets;
  for (const Sheet& s : plan.sheets) sheets.push_back(s.name);
  // Either an object with both times in seconds or the literal null, spliced into the text further
  // down.
  const std::string truncated = info.truncation
                                    ? format("{\"dataEnd\": %.3f, \"declared\": %.3f}",
                                             info.truncation->dataEnd, info.truncation->declared)
                                    : "null";
  std::string json = "{";
  json += pathFields("input", run.input);
  json += ", ";
  json += pathFields("output", run.output);
  // Status follows truncation alone: any truncation record makes it "truncated".
  json += std::string(", \"status\": \"") + (info.truncation ? "truncated" : "done") +
          "\", \"codec\": \"" + codecName(info.codec) + "\"";
  json += format(
      ", \"video\": {\"width\": %d, \"height\": %d, \"rotation\": \"%s\", \"sar\": \"%d:%d\", "
      "\"duration\": %.3f, \"keyframes\": %zu, \"read\": \"%s\"}",
      swapped ? info.height : info.width, swapped ? info.width : info.height,
      describe(info.orientation).c_str(), info.sarNum, info.sarDen, info.duration,
      info.keyframeTimes.size(), run.readThroughIndex ? "index" : "every packet");
  json += format(", \"thumbnail\": {\"width\": %d, \"height\": %d}", plan.layout.cellW,
                 plan.layout.cellH);
  json +=
      format(", \"grid\": {\"columns\": %d, \"rows\": %d}", plan.layout.columns, plan.layout.rows);
  json += ", \"formats\": " + jsonList(formatNames(o.formats));
  // A non-positive interval is written as null rather than a number.
  json += format(", \"thumbnails\": %zu, \"interval\": ", plan.thumbnails.size()) +
          (plan.interval > 0 ? format("%.6f", plan.interval) : "null");
  json += ", \"sheets\": " + jsonList(sheets) +
          ", \"vtt\": " + (o.formats.vtt ? "\"thumbnails.vtt\"" : "null");
  // Cues are not counted when no VTT file is written, and show as 0.
  json += format(", \"cues\": %zu", o.formats.vtt ? cueCount(plan) : 0);
  json += ", \"files\": " + jsonList(run.files) +
          ", \"hlsMaster\": " + jsonPathOrNull(o.hlsMaster) +
          ", \"dashMpd\": " + jsonPathOrNull(o.dashMpd);
  json += format(", \"jobs\": %zu, \"truncated\": ", run.totals.jobs) + truncated;
  json += format(
      ", \"exact\": %s, \"lag\": {\"mean\": %.3f, \"max\": %.3f}, \"frames\": {\"decoded\": "
      "%llu, \"inFile\": %llu}",
      o.exact ? "true" : "false", run.lag.mean, run.lag.most,
      static_cast<unsigned long long>(run.lag.framesDecoded),
      static_cast<unsigned long long>(run.lag.framesInFile));
  // Closes both the timings object and the top-level object, and ends the line.
  json += format(
      ", \"bytesRead\": %llu, \"timings\": {\"scanMillis\": %.1f, \"totalMillis\": %.1f, "
      "\"decodeMicros\": %llu, "
      "\"encodeMicros\": %llu, \"cpuMicros\": %llu}}\n",
      static_cast<unsigned long long>(run.bytesRead), run.scanMillis, run.totalMillis,
      static_cast<unsigned long long>(run.totals.decodeMicros),
      static_cast<unsigned long long>(run.totals.encodeMicros),
      static_cast<unsigned long long>(run.totals.cpuMicros));
  return json;
}

// The file holds "key: value" pairs; the loop reads pairs until the key is rchar:, whose value
// counts bytes passed to read-like calls whether or not they came from disk. A file that cannot be
// opened gives 0.
uint64_t bytesReadSoFar() {
  // The calling thread's count: files made side by side are each read by a thread of its own.
  std::FILE* io = std::fopen("/proc/thread-self/io", "r");
  if (io == nullptr) return 0;
  unsigned long long read = 0;
  char key[32];
  while (std::fscanf(io, "%31s %llu", key, &read) == 2 && std::string_view(key) != "rchar:") {
  }
  std::fclose(io);
  return read;
}

std::string fileLine(const std::string& input, const std::string& output, const std::string& status,
                     const std::string& reason) {
  std::string line = "{";
  line += pathFields("input", input);
  line += ", ";
  // An empty output stands for a folder line and is written as null, with no Bytes field.
  line += output.empty() ? "\"output\": null" : pathFields("output", output);
  line += ", \"status\": " + jsonString(status);
  // An empty reason is written as null, anything else as an escaped string.
  line += ", \"reason\": " + (reason.empty() ? "null" : jsonString(reason)) + "}\n";
  return line;
}

std::string totalsLine(size_t files, size_t done, size_t upToDate, size_t truncated, size_t failed,
                       double totalMillis) {
  // The milliseconds keep one decimal, as in jsonSummary's timings.
  return format(
      "{\"totals\": {\"files\": %zu, \"done\": %zu, \"upToDate\": %zu, \"truncated\": %zu, "
      "\"failed\": %zu, \"totalMillis\": %.1f}}\n",
      files, done, upToDate, truncated, failed, totalMillis);
}

std::string rescanStartLine(const std::string& reason) {
  return "{\"rescan\": \"started\", \"reason\": " + jsonString(reason) + "}\n";
}

std::string rescanEndLine(const std::string& reason, size_t files, size_t changed,
                          double totalMillis) {
  std::string line = "{\"rescan\": \"ended\", \"reason\": " + jsonString(reason);
  line += format(", \"files\": %zu, \"changed\": %zu, \"totalMillis\": %.1f}\n", files, changed,
                 totalMillis);
  return line;
}

}  // namespace sprites
