// Reads the H.264, H.265, AV1 or VP9 video of a media file with libavformat (MP4, MOV, Matroska,
// WebM, MPEG-TS, IVF, raw Annex-B and OBU streams and whatever else it can demultiplex) and gives
// what jobs are made of: the stream's configuration, where its keyframes are, and chosen
// keyframes as frames in the daemon's form (access units of 4-byte length-prefixed NAL units, AV1
// temporal units without their delimiters, VP9 samples as stored).
//
// With the index of an MP4 or MOV file (its sample tables), scan() reads the start of the stream,
// each keyframe alone and the last group of pictures, and readKeyframes() only the chosen
// keyframes: a few per cent of the file. A Matroska or WebM file is read the same way, its
// keyframes found from its blocks' headers (matroska_blocks). Other files are read whole by
// scan() and again by readKeyframes(). Either way no more than the chosen keyframes are ever
// held, and the two readings give the same times and bytes.
//
// Not thread-safe: one thread uses a VideoSource. Errors: SourceError, whose what() is one line
// that begins with the file's path.

#ifndef GRIDWRIGHT_TOOLS_VIDEO_SOURCE_H_
#define GRIDWRIGHT_TOOLS_VIDEO_SOURCE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mosaickit/protocol.h"
#include "read/matroska_blocks.h"
#include "read/orientation.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace sprites {

class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's index (or its blocks' headers) and its packets disagree on a keyframe the scan did
// not read: reading every packet (useIndex false) is what tells the truth then.
class IndexDisagrees : public SourceError {
 public:
  using SourceError::SourceError;
};

// Where the data of a file ended before the length its container states.
struct Truncation {
  double dataEnd = 0;   // playback seconds up to which frames could be read
  double declared = 0;  // playback seconds the container says the video lasts
};

struct StreamInfo {
  mosaickit::Codec codec = mosaickit::Codec::h264;
  // The coded picture's size in pixels and its sample aspect ratio (1:1 when none is known).
  int width = 0, height = 0;
  int sarNum = 1, sarDen = 1;
  // How pictures are turned to be shown (the container's display matrix).
  Orientation orientation = Orientation::none;
  // Playback time: seconds from the first frame a player shows (after the file's edit list, if
  // any) to the end of the last one it shows.
  double duration = 0;
  // The playback time of each keyframe, in the order the file stores them (decode order);
  // readKeyframes numbers them the same way. A keyframe decoded before the edit list's start
  // (pre-roll) has a time below 0: the latest of those is the picture a player shows at 0.
  std::vector<double> keyframeTimes;
  // Set when the file's data ends before its stated length; duration then ends with the data.
  std::optional<Truncation> truncation;
  // The configuration every job carries: the stream's first SPS and PPS (H.264), VPS, SPS and
  // PPS (H.265) or sequence header (AV1; none for VP9), from the container's configuration record
  // or else from the stream itself.
  std::vector<mosaickit::Bytes> paramSets;
};

// What --exact reads of one keyframe's run: its frames from the keyframe on, in decode order, up
// to the last one that a target time shows, and which of them each target shows.
struct RunFrames {
  std::vector<mosaickit::Bytes> units;  // access units as readKeyframes gives them
  std::vector<size_t> shown;            // for each target time in the order given: its unit
  std::vector<double> shownTimes;       // each shown frame's playback time, seconds
};

// Where the media libraries' own messages go: nowhere (the tool says what went wrong in its own
// line), or, for --verbose, standard error. Call once, before any other libav call.
void routeMediaLog(bool toStandardError);

// Walks the packets of one stream (defined with VideoSource).
class PacketWalker;

class VideoSource {
 public:
  // Opens the file and picks the H.264, H.265, AV1 or VP9 video stream a player would show: one
  // marked default before others, then the largest picture. Throws SourceError when the file cannot
  // be opened or read, or holds no such stream. With `useIndex` false, scan() reads every packet
  // even where the file has an index.
  explicit VideoSource(std::string path, bool useIndex = true);
  ~VideoSource();

  // Reads the whole video stream once. Throws SourceError when it has no keyframe or no
  // complete set of parameter sets.
  StreamInfo scan();

  // Reads the file again and calls `sink` with the number of each keyframe that `wanted` marks
  // (wanted[k] for the k-th keyframe) and its access unit: length-prefixed NAL units, with the
  // configuration record's further parameter sets (beyond those of the key) in front, access
  // unit delimiters left out and in-band parameter sets kept. REQUIRES: scan() was called.
  void readKeyframes(const std::vector<bool>& wanted,
                     const std::function<void(size_t keyframe, mosaickit::Bytes unit)>& sink);

  // For each keyframe k for which targets[k] holds times (playback seconds, ascending), reads
  // its run and calls `sink` with it, in keyframe order. A target shows the last frame whose
  // playback time is at or before it (the keyframe itself when none is). Through the index (MP4,
  // MOV, Matroska) only the frames from each run's keyframe up to its last shown frame are read,
  // and a reordering's depth beyond (no frame after those is shown earlier); else every packet.
  // Each unit is read once, however many targets share its run. REQUIRES: scan() was called.
  // Throws IndexDisagrees like readKeyframes, SourceError when the file cannot be read.
  void readRuns(const std::vector<std::vector<double>>& targets,
                const std::function<void(size_t keyframe, RunFrames run)>& sink);

  // The video frames of the file, as the index or the scan counted them (0 when unknown).
  uint64_t framesInFile() const { return framesInFile_; }

  // Whether scan() read through the file's index (or its blocks' headers) rather than every
  // packet.
  bool readThroughIndex() const { return !indexed_.empty(); }

  struct InputCloser {
    void operator()(AVFormatContext* input) const;
  };

  // A sample (a keyframe, mostly) as the index gives it: where its bytes are, and its timestamp
  // there.
  struct IndexedKeyframe {
    int64_t pos = 0;
    int64_t timestamp = 0;
    // What to seek to for it: the demuxer's seek times differ from its index's by a shift of its
    // own (an edit list's, a decode delay's), so a keyframe is sought halfway to the next one.
    int64_t seekTarget = 0;
    // Set where the bytes are read at `pos` rather than through a seek (Matroska's blocks).
    int64_t size = -1;
  };

 private:
  struct Scan;
  Scan startScan();
  void finishScan(const Scan& scan, const AVFormatContext& input, const AVStream& stream,
                  const PacketWalker& walker, StreamInfo& info);
  bool scanByIndex(AVFormatContext& input, StreamInfo& info);
  bool scanByBlocks(AVFormatContext& input, StreamInfo& info);
  bool giveUpIndex();
  PacketWalker walkerOf(AVFormatContext& input) const;
  void keepKeyframe(const Scan& scan, const PacketWalker& walker, const AVPacket& packet);
  mosaickit::Bytes readBytes(int64_t pos, int64_t size);
  class RunReader;
  void readRunsInOrder(RunReader& reader);
  void readRunsByIndex(const std::vector<std::vector<double>>& targets, RunReader& reader);
  const AVPacket* readIndexed(PacketWalker& walker, const IndexedKeyframe& k);
  const AVPacket* readSample(PacketWalker& walker, const IndexedKeyframe& sample);
  mosaickit::Bytes unitOf(const AVPacket& packet) const;
  mosaickit::Bytes unitOf(mosaickit::ByteView sample) const;

  std::string path_;
  int streamIndex_ = -1;
  mosaickit::Codec codec_ = mosaickit::Codec::h264;
  int nalLengthSize_ = 0;  // 0: the packets are Annex-B
  std::vector<mosaickit::Bytes> recordSets_;
  std::vector<mosaickit::Bytes> extraSets_;
  bool useIndex_ = true;
  // Open from construction; the scan reads it, and readKeyframes() too when it goes through the
  // index.
  std::unique_ptr<AVFormatContext, InputCloser> input_;
  // The file opened once more where its bytes are read at their positions (Matroska's blocks).
  class RawFile;
  std::unique_ptr<RawFile> raw_;
  std::vector<IndexedKeyframe> indexed_;       // the keyframes through the index, when it is used
  std::map<size_t, mosaickit::Bytes> cached_;  // keyframes' units the indexed scan kept
  size_t cachedBytes_ = 0;
  // Matroska's blocks of the video track, when the scan walked them; each keyframe's block.
  std::vector<MatroskaBlock> blocks_;
  std::vector<size_t> keyBlocks_;
  int64_t origin_ = 0;                       // the stream's ticks at playback time 0
  std::vector<mosaickit::Bytes> paramSets_;  // the job's, from the scan
  uint64_t framesInFile_ = 0;
};

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_VIDEO_SOURCE_H_
