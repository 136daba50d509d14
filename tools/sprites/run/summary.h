// The summary gridwright-sprites prints with --json: one JSON object on one line, describing the
// input as a player shows it, what was written and what it cost.
//
// Plain functions; any thread.

#ifndef GRIDWRIGHT_TOOLS_SUMMARY_H_
#define GRIDWRIGHT_TOOLS_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/sprite_plan.h"
#include "read/video_source.h"
#include "run/options.h"

namespace sprites {

// What the daemon's replies add up to.
struct Totals {
  size_t jobs = 0;
  uint64_t decodeMicros = 0, encodeMicros = 0, cpuMicros = 0;
};

// How far thumbnails are from the moments they stand for: the gap between each chosen time and
// the playback time of the picture shown for it, in seconds; and what that cost in decoding.
struct Lag {
  double mean = 0, most = 0;
  uint64_t framesDecoded = 0;  // frames sent to the daemon to decode
  uint64_t framesInFile = 0;   // the video frames of the file (0 when unknown)
};

struct RunSummary {
  const Options& options;
  std::string input, output;  // the video and its output folder
  const StreamInfo& info;
  bool readThroughIndex = false;  // the keyframes were found through the file's index
  const SpritePlan& plan;
  const std::vector<std::string>& files;  // written in the output folder, in order
  Totals totals;
  double scanMillis = 0, totalMillis = 0;
  uint64_t bytesRead = 0;  // what the thread that made the file's thumbnails read meanwhile
  Lag lag;
};

// {"input": ..., "output", "status" ("done" or "truncated"), "codec", "video": {"width", "height"
// (as shown), "rotation", "sar", "duration", "keyframes"}, "thumbnail", "grid", "formats",
// "thumbnails", "interval" (null unless uniform), "sheets", "vtt" (its name, or null), "cues",
// "files" (every file written in the output folder), "hlsMaster" and "dashMpd" (the manifests
// edited, or null), "jobs", "truncated" (null, or {"dataEnd", "declared"} in seconds), "exact",
// "lag" ({"mean", "max"} seconds), "frames" ({"decoded", "inFile"}), "bytesRead", "timings"},
// with a newline.
std::string jsonSummary(const RunSummary& run);

// How many bytes the calling thread has read so far (the kernel's count, from
// /proc/thread-self/io), or 0 where the kernel does not say.
uint64_t bytesReadSoFar();

// The line of a file that was not made, or of a folder that could not be walked, or of a gone
// video whose outputs a watch removed: {"input", "output" (null for a folder), "status" ("up to
// date", "failed" or "removed"), "reason" (why it failed, or null)}, with a newline.
std::string fileLine(const std::string& input, const std::string& output, const std::string& status,
                     const std::string& reason);

// The last line of a library run: {"totals": {"files", "done", "upToDate", "truncated",
// "failed", "totalMillis"}}, with a newline.
std::string totalsLine(size_t files, size_t done, size_t upToDate, size_t truncated, size_t failed,
                       double totalMillis);

// A watch's rescan: {"rescan": "started", "reason"} as it begins, and {"rescan": "ended",
// "reason", "files" (the videos walked), "changed" (those not up to date), "totalMillis"} at its
// end, each with a newline. The reasons: "periodic", "hang-up", "overflow".
std::string rescanStartLine(const std::string& reason);
std::string rescanEndLine(const std::string& reason, size_t files, size_t changed,
                          double totalMillis);

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_SUMMARY_H_
