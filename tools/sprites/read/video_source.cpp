#include "read/video_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "mosaickit/annexb.h"
#include "mosaickit/av1.h"
#include "read/config_record.h"
#include "read/matroska_blocks.h"
#include "run/interrupt.h"

namespace sprites {

namespace {

using mosaickit::Bytes;
using mosaickit::ByteView;
using mosaickit::Codec;

using InputPtr = std::unique_ptr<AVFormatContext, VideoSource::InputCloser>;

struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

InputPtr openInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  int status = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (status < 0) throw SourceError(path + ": " + avError(status));
  InputPtr input(raw);
  status = avformat_find_stream_info(input.get(), nullptr);
  if (status < 0) throw SourceError(path + ": cannot read its streams: " + avError(status));
  return input;
}

std::optional<Codec> codecOf(const AVStream& stream) {
  if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) return std::nullopt;
  switch (stream.codecpar->codec_id) {
    case AV_CODEC_ID_H264:
      return Codec::h264;
    case AV_CODEC_ID_HEVC:
      return Codec::h265;
    case AV_CODEC_ID_AV1:
      return Codec::av1;
    case AV_CODEC_ID_VP9:
      return Codec::vp9;
    default:
      return std::nullopt;
  }
}

// The streams a file has, for the message that says none of them will do: "aac audio, vp9 video".
std::string describeStreams(const AVFormatContext& input) {
  std::string text;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVCodecParameters& p = *input.streams[i]->codecpar;
    const char* kind = av_get_media_type_string(p.codec_type);
    if (!text.empty()) text += ", ";
    text += std::string(avcodec_get_name(p.codec_id)) + " " + (kind ? kind : "data");
  }
  return text;
}

// The stream a player would show: of the H.264, H.265, AV1 and VP9 video streams (never an
// attached picture), one marked default before others, then the largest picture, then the
// first; the choice of the ffmpeg command.
int pickStream(const AVFormatContext& input, const std::string& path) {
  int best = -1;
  int64_t bestScore = -1;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    if (!codecOf(stream)) continue;
    const int64_t area = static_cast<int64_t>(std::max(stream.codecpar->width, 0)) *
                         std::max(stream.codecpar->height, 0);
    const int64_t score =
        area + ((stream.disposition & AV_DISPOSITION_DEFAULT) ? int64_t{1} << 40 : 0);
    if (score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  if (best >= 0) return best;
  const std::string found = describeStreams(input);
  throw SourceError(path + ": no H.264, H.265, AV1 or VP9 video stream" +
                    (found.empty() ? "" : " (it has " + found + ")"));
}

std::vector<ByteView> splitLengthPrefixed(ByteView sample, int lengthSize) {
  std::vector<ByteView> units;
  const size_t width = static_cast<size_t>(lengthSize);
  size_t i = 0;
  while (sample.size() - i >= width) {
    size_t length = 0;
    for (size_t k = 0; k < width; ++k) length = length << 8 | sample[i + k];
    i += width;
    if (length > sample.size() - i) break;  // a damaged sample: keep what is whole
    if (length > 0) units.push_back(sample.subspan(i, length));
    i += length;
  }
  return units;
}

// A stream's units, in a sample or a configuration: NAL units (H.264, H.265), OBUs (AV1); a VP9
// sample is one unit whole.
int unitType(Codec codec, ByteView unit) {
  switch (codec) {
    case Codec::h264:
      return unit[0] & 0x1F;
    case Codec::h265:
      return (unit[0] >> 1) & 0x3F;
    case Codec::av1:
      return (unit[0] >> 3) & 0x0F;
    case Codec::vp9:
      return -1;
  }
  return -1;
}

// Access unit delimiters and AV1's temporal delimiters, which no job carries.
bool isDelimiter(Codec codec, ByteView unit) {
  switch (codec) {
    case Codec::h264:
      return unitType(codec, unit) == 9;
    case Codec::h265:
      return unitType(codec, unit) == 35;
    case Codec::av1:
      return unitType(codec, unit) == static_cast<int>(mosaickit::av1::ObuType::temporalDelimiter);
    case Codec::vp9:
      return false;
  }
  return false;
}

// The place of a parameter set in a job's list (SPS, PPS; VPS, SPS, PPS; AV1's sequence
// header), or -1.
int keyPlace(Codec codec, ByteView unit) {
  const int type = unitType(codec, unit);
  switch (codec) {
    case Codec::h264:
      return type == 7 ? 0 : type == 8 ? 1 : -1;
    case Codec::h265:
      return type >= 32 && type <= 34 ? type - 32 : -1;
    case Codec::av1:
      return type == static_cast<int>(mosaickit::av1::ObuType::sequenceHeader) ? 0 : -1;
    case Codec::vp9:
      return -1;
  }
  return -1;
}

// The OBUs of an AV1 sample, whole.
std::vector<ByteView> obusOf(ByteView sample) {
  std::vector<ByteView> obus;
  mosaickit::av1::ObuReader reader(sample);
  while (const std::optional<mosaickit::av1::Obu> obu = reader.next()) obus.push_back(obu->whole);
  return obus;
}

// The units of a sample: its NAL units, behind lengths of `nalLengthSize` bytes or start codes
// (0); its OBUs; a VP9 sample whole.
std::vector<ByteView> unitsOf(ByteView sample, Codec codec, int nalLengthSize) {
  if (codec == Codec::av1) return obusOf(sample);
  if (codec == Codec::vp9) return {sample};
  return nalLengthSize ? splitLengthPrefixed(sample, nalLengthSize)
                       : mosaickit::splitNalUnits(sample);
}

// Collects the first parameter set of each kind a job needs.
class KeyBuilder {
 public:
  explicit KeyBuilder(Codec codec) : codec_(codec), sets_(mosaickit::parameterSetCount(codec)) {}

  // True when `nal` became part of the key.
  bool offer(ByteView nal) {
    const int place = keyPlace(codec_, nal);
    if (place < 0 || !sets_[static_cast<size_t>(place)].empty()) return false;
    sets_[static_cast<size_t>(place)].assign(nal.begin(), nal.end());
    return true;
  }
  bool complete() const {
    return std::none_of(sets_.begin(), sets_.end(), [](const Bytes& s) { return s.empty(); });
  }
  Codec codec() const { return codec_; }
  const std::vector<Bytes>& sets() const { return sets_; }

 private:
  Codec codec_;
  std::vector<Bytes> sets_;
};

}  // namespace

// Walks the packets of one stream, giving each its time in the stream's units (made up from
// the frame rate where the file has none).
class PacketWalker {
 public:
  // `holdsPicture` tells whether a packet the container calls a keyframe holds a picture at all.
  PacketWalker(AVFormatContext& input, int streamIndex,
               std::function<bool(const AVPacket&)> holdsPicture)
      : input_(input),
        stream_(*input.streams[streamIndex]),
        packet_(av_packet_alloc()),
        holdsPicture_(std::move(holdsPicture)) {
    if (!packet_) throw SourceError("out of memory");
    for (unsigned i = 0; i < input.nb_streams; ++i) {
      if (static_cast<int>(i) != streamIndex) input.streams[i]->discard = AVDISCARD_ALL;
    }
    AVRational rate =
        stream_.avg_frame_rate.num > 0 ? stream_.avg_frame_rate : stream_.r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
      frameTicks_ = av_rescale_q(1, av_inv_q(rate), stream_.time_base);
  }

  // The next packet of the stream, or nullptr at the end of the file. A read that fails after
  // some of the stream was read ends it too (readFailed() says so): a file cut short often reads
  // that way, and what came before is still good.
  const AVPacket* next(const std::string& path) {
    for (;;) {
      if (interrupted()) throw SourceError(path + ": interrupted");
      av_packet_unref(packet_.get());
      const int status = av_read_frame(&input_, packet_.get());
      if (status == AVERROR_EOF) return nullptr;
      if (status < 0 && packets_ > 0) {
        readFailed_ = true;
        return nullptr;
      }
      if (status < 0) throw SourceError(path + ": read failed: " + avError(status));
      if (packet_->stream_index != stream_.index) continue;
      ++packets_;
      if (isCutShort()) readFailed_ = true;
      keyframe_ = (packet_->flags & AV_PKT_FLAG_KEY) && !isCutShort() && holdsPicture_(*packet_);
      int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      if (ts == AV_NOPTS_VALUE) ts = nextTs_;
      const int64_t ticks = packet_->duration > 0 ? packet_->duration : frameTicks_;
      time_ = ts;
      end_ = ts + ticks;
      nextTs_ = std::max(nextTs_, end_);
      return packet_.get();
    }
  }

  // Moves to the keyframe of the stream whose index timestamp is `timestamp`, so that next()
  // gives it. False when the demuxer cannot seek there.
  bool seekTo(int64_t timestamp, bool anySample) {
    return av_seek_frame(&input_, stream_.index, timestamp,
                         AVSEEK_FLAG_BACKWARD | (anySample ? AVSEEK_FLAG_ANY : 0)) >= 0;
  }

  int64_t time() const { return time_; }
  int64_t end() const { return end_; }
  // Keyframes include those the edit list leaves out of playback (pre-roll before its start):
  // a player decodes the one before the start to show the start. A packet that holds no picture
  // (bytes the container flags as a keyframe, all zeros) is none: the daemon has nothing to
  // decode in it.
  bool isKeyframe() const { return keyframe_; }
  // Cut short by the end of the file: not a frame anyone can show.
  bool isCutShort() const { return packet_->flags & AV_PKT_FLAG_CORRUPT; }
  // Outside the edit list: decoded by a player, never shown.
  bool isDiscarded() const { return packet_->flags & AV_PKT_FLAG_DISCARD; }
  bool readFailed() const { return readFailed_; }
  double seconds(int64_t ticks) const {
    return static_cast<double>(ticks) * av_q2d(stream_.time_base);
  }

 private:
  AVFormatContext& input_;
  const AVStream& stream_;
  PacketPtr packet_;
  std::function<bool(const AVPacket&)> holdsPicture_;
  bool keyframe_ = false;
  int64_t frameTicks_ = 0;
  int64_t nextTs_ = 0;
  size_t packets_ = 0;
  bool readFailed_ = false;
  int64_t time_ = 0, end_ = 0;
};

namespace {

// The earliest start and latest end of a set of packets, in ticks of the stream's time base.
struct TickSpan {
  int64_t begin = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();

  void add(int64_t packetBegin, int64_t packetEnd) {
    begin = std::min(begin, packetBegin);
    end = std::max(end, packetEnd);
  }
  bool empty() const { return begin > end; }
};

// The turn the stream's display matrix asks for, if it has one.
Orientation orientationOf(const AVStream& stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(int32_t)) return Orientation::none;
  int32_t entries[9];
  std::memcpy(entries, matrix, sizeof entries);
  return sprites::orientationOf(entries);
}

// The end of the stream's playback as its container states it, in ticks of its time base, when
// the container states it from its own index rather than guessing it from the bit rate.
std::optional<int64_t> declaredEnd(const AVFormatContext& input, const AVStream& stream) {
  if (input.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    return start + stream.duration;
  }
  // Matroska states the length of the whole file only (its segment's duration).
  if (input.duration == AV_NOPTS_VALUE || input.duration <= 0) return std::nullopt;
  const int64_t start = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
  return av_rescale_q(start + input.duration, AV_TIME_BASE_Q, stream.time_base);
}

// Where the data ended, when it ended before the stated length by more than a frame's rounding,
// or when a read failed.
std::optional<Truncation> truncationOf(const AVFormatContext& input, const AVStream& stream,
                                       const PacketWalker& walker, int64_t origin, int64_t end) {
  const std::optional<int64_t> stated = declaredEnd(input, stream);
  // Containers round their stated lengths; a quarter of a second more is no truncation.
  const double slack = 0.25;
  const bool short_ = stated && walker.seconds(*stated - end) > slack;
  if (!short_ && !walker.readFailed()) return std::nullopt;
  Truncation t;
  t.dataEnd = walker.seconds(end - origin);
  t.declared = stated ? walker.seconds(*stated - origin) : t.dataEnd;
  return t;
}

// More than any H.264 or H.265 stream may hold back for reordering (16 pictures).
constexpr size_t kReorderMargin = 17;

// How many of the stream's index entries, from the first, have their bytes in the file: where a
// sequential reading stops (the demuxer fails the first sample it cannot read, and the stream
// ends there), whether the file is cut short or its index points past its end in the middle.
int readableEntries(AVFormatContext& input, const AVStream& stream) {
  const int64_t fileSize = input.pb ? avio_size(input.pb) : -1;
  if (fileSize <= 0) return 0;
  const int count = avformat_index_get_entries_count(&stream);
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
    if (e->pos < 0 || e->pos + e->size > fileSize) return i;
  }
  return count;
}

// The keyframes of the stream's index among its first `readable` entries, in decode order, when
// the index is the container's whole sample table (the MP4 and MOV demuxer builds it from the
// sample tables before any packet is read); none otherwise.
std::vector<VideoSource::IndexedKeyframe> indexedKeyframes(AVFormatContext& input,
                                                           const AVStream& stream, int readable) {
  std::vector<VideoSource::IndexedKeyframe> keyframes;
  if (std::string_view(input.iformat->name).find("mov") == std::string_view::npos) return keyframes;
  for (int i = 0; i < readable; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
    if (e->flags & AVINDEX_KEYFRAME) keyframes.push_back({e->pos, e->timestamp, e->timestamp});
  }
  for (size_t k = 0; k < keyframes.size(); ++k) {
    const int64_t gap = k + 1 < keyframes.size()
                            ? keyframes[k + 1].timestamp - keyframes[k].timestamp
                        : k > 0 ? keyframes[k].timestamp - keyframes[k - 1].timestamp
                                : 0;
    keyframes[k].seekTarget += std::max<int64_t>(gap / 2, 0);
  }
  return keyframes;
}

// The sample `margin` samples before the last of the first `readable` entries, when the index is
// the container's sample table.
std::optional<VideoSource::IndexedKeyframe> sampleBeforeEnd(const AVStream& stream, int readable,
                                                            size_t margin) {
  const int last = readable - 1;
  if (last < static_cast<int>(margin)) return std::nullopt;
  const AVIndexEntry* e =
      avformat_index_get_entry(const_cast<AVStream*>(&stream), last - static_cast<int>(margin));
  return VideoSource::IndexedKeyframe{e->pos, e->timestamp, e->timestamp};
}

}  // namespace

// A file descriptor of the file, for reading bytes at their offsets without the demuxer's
// buffer (which would read 32 KiB for every few bytes asked).
class VideoSource::RawFile {
 public:
  explicit RawFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~RawFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }

  // Up to `size` bytes at `offset`: fewer at the end of the file or on an error.
  size_t readAt(int64_t offset, uint8_t* buffer, size_t size) const {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, buffer + got, size - got,
                                static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

void routeMediaLog(bool toStandardError) {
  av_log_set_level(toStandardError ? AV_LOG_INFO : AV_LOG_QUIET);
  av_log_set_callback(toStandardError ? av_log_default_callback
                                      : [](void*, int, const char*, va_list) {});
}

void VideoSource::InputCloser::operator()(AVFormatContext* input) const {
  avformat_close_input(&input);
}

VideoSource::~VideoSource() = default;

VideoSource::VideoSource(std::string path, bool useIndex)
    : path_(std::move(path)), useIndex_(useIndex), input_(openInput(path_)) {
  streamIndex_ = pickStream(*input_, path_);
  const AVStream& stream = *input_->streams[streamIndex_];
  codec_ = *codecOf(stream);
  const ByteView extradata(stream.codecpar->extradata,
                           static_cast<size_t>(std::max(stream.codecpar->extradata_size, 0)));
  if (extradata.empty() || codec_ == Codec::vp9) return;
  if (codec_ == Codec::av1) {
    std::optional<std::vector<Bytes>> headers = av1SequenceHeaders(extradata);
    if (!headers) throw SourceError(path_ + ": unreadable av1C configuration record");
    recordSets_ = std::move(*headers);
    return;
  }
  if (isConfigRecord(extradata)) {
    const std::optional<ConfigRecord> record = parseConfigRecord(codec_, extradata);
    if (!record) {
      throw SourceError(path_ + ": unreadable " + (codec_ == Codec::h264 ? "avcC" : "hvcC") +
                        " configuration record");
    }
    nalLengthSize_ = record->nalLengthSize;
    recordSets_ = record->paramSets;
  } else {
    for (ByteView nal : mosaickit::splitNalUnits(extradata)) {
      if (keyPlace(codec_, nal) >= 0) recordSets_.emplace_back(nal.begin(), nal.end());
    }
  }
}

// What a scan learns from the packets it reads: the parameter sets, the spans of playback and
// every keyframe's time and place, each packet counted as the sequential reading counts it.
struct VideoSource::Scan {
  explicit Scan(Codec codec) : key(codec) {}

  void observe(const PacketWalker& walker, const AVPacket& packet, int nalLengthSize) {
    if (walker.isCutShort()) return;
    ++frames;
    all.add(walker.time(), walker.end());
    if (!walker.isDiscarded()) kept.add(walker.time(), walker.end());
    if (!key.complete()) {
      for (ByteView unit : unitsOf(ByteView(packet.data, static_cast<size_t>(packet.size)),
                                   key.codec(), nalLengthSize)) {
        key.offer(unit);
      }
    }
    if (walker.isKeyframe()) {
      keyTicks.push_back(walker.time());
      keyPositions.push_back(packet.pos);
    }
  }

  KeyBuilder key;
  // Playback runs over the packets the edit list keeps; if it keeps none, over them all.
  TickSpan kept, all;
  std::vector<int64_t> keyTicks;
  std::vector<int64_t> keyPositions;
  uint64_t frames = 0;  // packets read whole
};

StreamInfo VideoSource::scan() {
  // The input opened to pick the stream, nothing of it read yet.
  InputPtr& input = input_;
  const AVStream* stream = input->streams[streamIndex_];
  StreamInfo info;
  info.codec = codec_;
  info.width = stream->codecpar->width;
  info.height = stream->codecpar->height;
  const AVRational sar =
      av_guess_sample_aspect_ratio(input.get(), const_cast<AVStream*>(stream), nullptr);
  if (sar.num > 0 && sar.den > 0) {
    info.sarNum = sar.num;
    info.sarDen = sar.den;
  }
  info.orientation = orientationOf(*stream);

  if (useIndex_ && scanByIndex(*input, info)) return info;
  // No usable index, or one that did not match the packets: every packet, in order.
  input = openInput(path_);
  stream = input->streams[streamIndex_];
  Scan scan = startScan();
  PacketWalker walker = walkerOf(*input);
  while (const AVPacket* packet = walker.next(path_)) scan.observe(walker, *packet, nalLengthSize_);
  finishScan(scan, *input, *stream, walker, info);
  return info;
}

// With an index that is the container's whole sample table (MP4, MOV), only some packets are
// read, each as the sequential reading would read it: the first ones, up to a reordering's
// depth past the first packet played (so the earliest playback time is known whatever the edit
// list keeps); the last ones, from that depth before the last sample whose bytes are in the
// file to the end (the latest time, and where the data ends); and in between each keyframe
// alone, found through the index. A packet that is not where the index says makes this give up
// (false) before anything is decided.
bool VideoSource::scanByIndex(AVFormatContext& input, StreamInfo& info) {
  if (std::string_view(input.iformat->name).find("matroska") != std::string_view::npos) {
    return scanByBlocks(input, info);
  }
  const AVStream& stream = *input.streams[streamIndex_];
  const int readable = readableEntries(input, stream);
  indexed_ = indexedKeyframes(input, stream, readable);
  const std::optional<IndexedKeyframe> tailStart =
      sampleBeforeEnd(stream, readable, kReorderMargin);
  if (indexed_.size() < 3 || !tailStart) return giveUpIndex();
  Scan scan = startScan();
  PacketWalker walker = walkerOf(input);
  auto observe = [&](const AVPacket& packet) {
    scan.observe(walker, packet, nalLengthSize_);
    keepKeyframe(scan, walker, packet);
  };

  size_t pastPlayed = 0;
  int64_t headEnd = -1;
  bool played = false;
  while (pastPlayed < kReorderMargin) {
    const AVPacket* packet = walker.next(path_);
    if (packet == nullptr) return giveUpIndex();  // the whole stream is short
    observe(*packet);
    headEnd = packet->pos;
    played |= !walker.isCutShort() && !walker.isDiscarded();
    if (played) ++pastPlayed;
  }
  if (headEnd >= tailStart->pos || !scan.key.complete()) return giveUpIndex();
  for (const IndexedKeyframe& k : indexed_) {
    if (k.pos <= headEnd || k.pos >= tailStart->pos) continue;
    const AVPacket* packet = readIndexed(walker, k);
    if (packet == nullptr) return giveUpIndex();
    observe(*packet);
  }
  const AVPacket* tail = readSample(walker, *tailStart);
  if (tail == nullptr) return giveUpIndex();
  for (const AVPacket* packet = tail; packet != nullptr; packet = walker.next(path_)) {
    observe(*packet);
  }
  const bool same = std::equal(scan.keyPositions.begin(), scan.keyPositions.end(), indexed_.begin(),
                               indexed_.end(),
                               [](int64_t pos, const IndexedKeyframe& k) { return pos == k.pos; });
  if (!same) return giveUpIndex();
  finishScan(scan, input, stream, walker, info);
  framesInFile_ = static_cast<uint64_t>(readable);
  return true;
}

// Matroska: the blocks' headers say where every keyframe is and when. Packets are read as
// through the sample tables (the head; the tail where the file is cut short), and each must be
// the block the headers gave, or this gives up before anything is decided. The rest is taken
// from the headers: the keyframes between, and the span of a whole file's playback, each frame
// lasting what the head's frames last.
bool VideoSource::scanByBlocks(AVFormatContext& input, StreamInfo& info) {
  const AVStream& stream = *input.streams[streamIndex_];
  const int64_t fileSize = input.pb ? avio_size(input.pb) : -1;
  raw_ = std::make_unique<RawFile>(path_);
  if (fileSize <= 0 || !raw_->isOpen()) return giveUpIndex();
  const ReadAt read = [this](int64_t offset, uint8_t* buffer, size_t size) {
    return raw_->readAt(offset, buffer, size);
  };
  Scan scan = startScan();
  PacketWalker walker = walkerOf(input);
  std::optional<MatroskaBlocks> walk;
  size_t next = 0;  // the block that the next packet read must be
  bool checkedBytes = false;
  std::optional<int64_t> frameTicks;  // what every frame of the head lasts, if they agree
  // Reads on from the demuxer's place; false when a packet is not the block expected.
  auto observe = [&](const AVPacket& packet) {
    if (next >= walk->blocks.size()) return false;
    const MatroskaBlock& b = walk->blocks[next++];
    if (packet.pos != b.pos || packet.pts != b.timestamp || packet.size != b.frameSize ||
        walker.isCutShort() || walker.isKeyframe() != b.keyframe) {
      return false;
    }
    // A track whose frames the demuxer changes (compressed headers) is not read at its bytes.
    if (!checkedBytes && walker.isKeyframe()) {
      const Bytes bytes = readBytes(b.framePos, b.frameSize);
      if (!std::equal(bytes.begin(), bytes.end(), packet.data, packet.data + packet.size)) {
        return false;
      }
      checkedBytes = true;
    }
    scan.observe(walker, packet, nalLengthSize_);
    keepKeyframe(scan, walker, packet);
    return true;
  };

  for (size_t head = 0; head < kReorderMargin; ++head) {
    const AVPacket* packet = walker.next(path_);
    if (packet == nullptr) return giveUpIndex();  // the whole stream is short
    if (!walk) {
      const std::optional<uint64_t> track = blockTrackNumber(read, packet->pos);
      if (track) walk = readMatroskaBlocks(read, fileSize, *track);
      if (!walk) return giveUpIndex();
    }
    if (!observe(*packet)) return giveUpIndex();
    const int64_t ticks = walker.end() - walker.time();
    frameTicks =
        head == 0 || (frameTicks && *frameTicks == ticks) ? std::optional(ticks) : std::nullopt;
  }
  if (!scan.key.complete()) return giveUpIndex();
  const std::vector<MatroskaBlock>& blocks = walk->blocks;
  const size_t whole = blocks.size() - (!blocks.empty() && blocks.back().cutShort ? 1 : 0);
  const bool grouped = std::any_of(blocks.begin() + static_cast<ptrdiff_t>(next), blocks.end(),
                                   [](const MatroskaBlock& b) { return b.grouped; });
  // A file cut short ends where the demuxer's reading stops, and a frame may state a duration of
  // its own: the tail is read through the demuxer then, from the last keyframe a reordering's
  // depth before the end.
  auto readTail = [&] {
    size_t tailStart = next;
    for (size_t i = whole; i-- > next;) {
      if (blocks[i].keyframe && i + kReorderMargin < whole) {
        tailStart = i;
        break;
      }
    }
    const AVPacket* packet = nullptr;
    if (tailStart == next) {
      packet = walker.next(path_);
    } else {
      if (!walker.seekTo(blocks[tailStart].timestamp, false)) return false;
      packet = walker.next(path_);
      if (packet == nullptr) return false;
      const auto landed =
          std::lower_bound(blocks.begin(), blocks.end(), packet->pos,
                           [](const MatroskaBlock& b, int64_t pos) { return b.pos < pos; });
      const auto at = static_cast<size_t>(landed - blocks.begin());
      if (at < next || at > tailStart) return false;
      for (; next < at; ++next) {
        if (!blocks[next].keyframe) continue;
        scan.keyTicks.push_back(blocks[next].timestamp);
        scan.keyPositions.push_back(blocks[next].pos);
      }
    }
    for (; packet != nullptr; packet = walker.next(path_)) {
      if (!observe(*packet)) return false;
    }
    return next == whole;
  };
  if (!walk->cutShort && frameTicks && !grouped) {
    for (; next < whole; ++next) {
      const MatroskaBlock& b = blocks[next];
      scan.all.add(b.timestamp, b.timestamp + *frameTicks);
      scan.kept.add(b.timestamp, b.timestamp + *frameTicks);
      if (!b.keyframe) continue;
      scan.keyTicks.push_back(b.timestamp);
      scan.keyPositions.push_back(b.pos);
    }
  } else if (!readTail()) {
    return giveUpIndex();
  }
  for (size_t i = 0; i < whole; ++i) {
    const MatroskaBlock& b = blocks[i];
    if (!b.keyframe) continue;
    indexed_.push_back({b.framePos, b.timestamp, b.timestamp, b.frameSize});
    keyBlocks_.push_back(i);
  }
  if (indexed_.size() != scan.keyTicks.size()) return giveUpIndex();
  finishScan(scan, input, stream, walker, info);
  blocks_.assign(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(whole));
  framesInFile_ = whole;
  return true;
}

PacketWalker VideoSource::walkerOf(AVFormatContext& input) const {
  // A sample already in the job's form (4-byte lengths, OBUs, a VP9 sample) is looked at as it
  // is; only other forms are rewritten first.
  const bool asJob = codec_ == Codec::av1 || codec_ == Codec::vp9 || nalLengthSize_ == 4;
  return PacketWalker(input, streamIndex_, [this, asJob](const AVPacket& packet) {
    const ByteView sample(packet.data, static_cast<size_t>(packet.size));
    return asJob ? mosaickit::holdsPicture(codec_, sample)
                 : mosaickit::holdsPicture(codec_, unitOf(sample));
  });
}

// Keyframes' bytes are kept as far as a small budget goes, so that readKeyframes() need not
// read them again.
void VideoSource::keepKeyframe(const Scan& scan, const PacketWalker& walker,
                               const AVPacket& packet) {
  constexpr size_t kKeptBytes = 32u << 20;
  if (!walker.isKeyframe() || cachedBytes_ + static_cast<size_t>(packet.size) > kKeptBytes) return;
  cachedBytes_ += static_cast<size_t>(packet.size);
  cached_[scan.keyPositions.size() - 1] = unitOf(packet);
}

bool VideoSource::giveUpIndex() {
  indexed_.clear();
  cached_.clear();
  cachedBytes_ = 0;
  keyBlocks_.clear();
  blocks_.clear();
  return false;
}

// A frame's bytes at their place in the file.
Bytes VideoSource::readBytes(int64_t pos, int64_t size) {
  Bytes bytes(static_cast<size_t>(size));
  if (!raw_ || raw_->readAt(pos, bytes.data(), bytes.size()) != bytes.size()) {
    throw SourceError(path_ + ": cannot read " + std::to_string(size) + " bytes at " +
                      std::to_string(pos) + " (was the file changed?)");
  }
  return bytes;
}

// The packet of keyframe `k` through a seek; nothing when it is not where the index says.
const AVPacket* VideoSource::readIndexed(PacketWalker& walker, const IndexedKeyframe& k) {
  if (!walker.seekTo(k.seekTarget, false)) return nullptr;
  const AVPacket* packet = walker.next(path_);
  if (packet == nullptr || packet->pos != k.pos || !walker.isKeyframe()) return nullptr;
  return packet;
}

// The packet of any sample through a seek. The shift between the demuxer's seek times and its
// index's is not known, so it is found by bisection: a seek that lands before the sample asks
// for more, one after it for less. Nothing when no seek lands on it.
const AVPacket* VideoSource::readSample(PacketWalker& walker, const IndexedKeyframe& sample) {
  int64_t low = -(int64_t{1} << 40), high = int64_t{1} << 40;
  while (low <= high) {
    const int64_t shift = low + (high - low) / 2;
    if (!walker.seekTo(sample.timestamp + shift, true)) return nullptr;
    const AVPacket* packet = walker.next(path_);
    if (packet == nullptr || packet->pos > sample.pos) {
      high = shift - 1;
    } else if (packet->pos < sample.pos) {
      low = shift + 1;
    } else {
      return packet;
    }
  }
  return nullptr;
}

// The configuration record's sets come first; the sets it holds beyond the key travel in front
// of every access unit, so that slices referring to them still decode.
VideoSource::Scan VideoSource::startScan() {
  Scan scan(codec_);
  extraSets_.clear();
  for (const Bytes& set : recordSets_) {
    if (!scan.key.offer(set)) extraSets_.push_back(set);
  }
  return scan;
}

void VideoSource::finishScan(const Scan& scan, const AVFormatContext& input, const AVStream& stream,
                             const PacketWalker& walker, StreamInfo& info) {
  if (scan.keyTicks.empty()) throw SourceError(path_ + ": the video stream has no keyframe");
  if (!scan.key.complete()) {
    throw SourceError(path_ + ": the video stream has no complete set of parameter sets");
  }
  const auto [origin, end] = scan.kept.empty() ? scan.all : scan.kept;
  origin_ = origin;
  framesInFile_ = scan.frames;
  info.paramSets = scan.key.sets();
  paramSets_ = info.paramSets;
  info.duration = walker.seconds(end - origin);
  for (int64_t t : scan.keyTicks) info.keyframeTimes.push_back(walker.seconds(t - origin));
  info.truncation = truncationOf(input, stream, walker, origin, end);
}

Bytes VideoSource::unitOf(const AVPacket& packet) const {
  return unitOf(ByteView(packet.data, static_cast<size_t>(packet.size)));
}

Bytes VideoSource::unitOf(ByteView data) const {
  // A VP9 sample is the job's frame as it is; an AV1 sample, its OBUs as they are.
  if (codec_ == Codec::vp9) return Bytes(data.begin(), data.end());
  Bytes unit;
  if (codec_ == Codec::av1) {
    for (ByteView obu : obusOf(data)) {
      if (!isDelimiter(codec_, obu)) unit.insert(unit.end(), obu.begin(), obu.end());
    }
    return unit;
  }
  for (const Bytes& set : extraSets_) mosaickit::appendLengthPrefixed(unit, set);
  for (ByteView nal : unitsOf(data, codec_, nalLengthSize_)) {
    if (!isDelimiter(codec_, nal)) mosaickit::appendLengthPrefixed(unit, nal);
  }
  return unit;
}

void VideoSource::readKeyframes(const std::vector<bool>& wanted,
                                const std::function<void(size_t, Bytes)>& sink) {
  // Through the index, the input the scan used; else every packet again, from a new one.
  if (indexed_.empty()) input_ = openInput(path_);
  PacketWalker walker = walkerOf(*input_);
  if (!indexed_.empty()) {
    // Only the keyframes asked for, each through the index.
    for (size_t k = 0; k < wanted.size() && k < indexed_.size(); ++k) {
      if (!wanted[k]) continue;
      if (auto kept = cached_.find(k); kept != cached_.end()) {
        sink(k, std::move(kept->second));
        cached_.erase(kept);
        continue;
      }
      const AVPacket* packet = nullptr;
      if (indexed_[k].size < 0 && (packet = readIndexed(walker, indexed_[k])) == nullptr) {
        throw IndexDisagrees(path_ + ": keyframe " + std::to_string(k + 1) +
                             " is not where the file's index says");
      }
      Bytes unit = packet ? unitOf(*packet) : unitOf(readBytes(indexed_[k].pos, indexed_[k].size));
      if (!mosaickit::holdsPicture(codec_, unit)) {
        throw IndexDisagrees(path_ + ": keyframe " + std::to_string(k + 1) +
                             " holds no picture where the file's index says");
      }
      sink(k, std::move(unit));
    }
    cached_.clear();
    return;
  }
  size_t keyframe = 0;
  while (const AVPacket* packet = walker.next(path_)) {
    if (!walker.isKeyframe()) continue;
    const size_t k = keyframe++;
    if (k >= wanted.size() || !wanted[k]) continue;
    sink(k, unitOf(*packet));
  }
}

// ---- runs, for --exact

// Gathers the runs that readRuns gives, from frames offered in decode order: a run from each
// keyframe that has targets, collecting until a reordering's depth of frames in a row play after
// its last target (no later frame can play before it then), several at once where runs overlap.
class VideoSource::RunReader {
 public:
  RunReader(const VideoSource& source, const std::vector<std::vector<double>>& targets, int depth,
            const std::function<void(size_t, RunFrames)>& sink)
      : source_(source), targets_(targets), depth_(depth), sink_(sink) {}

  // The next frame of the stream; `keyframe` its number when it is one.
  void offer(std::optional<size_t> keyframe, ByteView data, double time) {
    if (keyframe && *keyframe < targets_.size() && !targets_[*keyframe].empty()) {
      open_.push_back({*keyframe, {}, {}, 0});
    }
    if (open_.empty()) return;
    Bytes unit = source_.unitOf(data);
    for (Open& run : open_) {
      // Runs that overlap each hold the frame; the last one takes it.
      run.units.push_back(&run == &open_.back() ? std::move(unit) : unit);
      run.times.push_back(time);
      run.past = time > targets_[run.keyframe].back() ? run.past + 1 : 0;
    }
    while (!open_.empty() && open_.front().past > depth_) finishFront();
  }

  bool idle() const { return open_.empty(); }

  // The data has ended: every run open is as long as it gets.
  void finish() {
    while (!open_.empty()) finishFront();
  }

 private:
  struct Open {
    size_t keyframe;
    std::vector<Bytes> units;
    std::vector<double> times;
    int past;
  };

  void finishFront() {
    Open run = std::move(open_.front());
    open_.pop_front();
    sink_(run.keyframe, shownFrames(run));
  }

  // Each target's frame, the units up to the last of them, less those that no later unit refers
  // to and none shows (the daemon would not decode them).
  RunFrames shownFrames(Open& run) const {
    std::vector<size_t> shown;
    for (double t : targets_[run.keyframe]) {
      size_t pick = 0;
      for (size_t i = 0; i < run.times.size(); ++i) {
        if (run.times[i] <= t + 1e-9 && run.times[i] >= run.times[pick]) pick = i;
      }
      shown.push_back(pick);
    }
    const size_t used = *std::max_element(shown.begin(), shown.end()) + 1;
    run.units.resize(used);
    std::vector<ByteView> views(run.units.begin(), run.units.end());
    const std::vector<bool> referenced =
        mosaickit::mayBeReferenced(source_.codec_, source_.paramSets_, views);
    RunFrames out;
    std::vector<size_t> renumbered(used);
    for (size_t i = 0; i < used; ++i) {
      const bool isShown = std::find(shown.begin(), shown.end(), i) != shown.end();
      if (!referenced[i] && !isShown && i > 0) continue;
      renumbered[i] = out.units.size();
      out.units.push_back(std::move(run.units[i]));
    }
    for (size_t s : shown) {
      out.shown.push_back(renumbered[s]);
      out.shownTimes.push_back(run.times[s]);
    }
    return out;
  }

  const VideoSource& source_;
  const std::vector<std::vector<double>>& targets_;
  const int depth_;
  const std::function<void(size_t, RunFrames)>& sink_;
  std::deque<Open> open_;
};

void VideoSource::readRuns(const std::vector<std::vector<double>>& targets,
                           const std::function<void(size_t, RunFrames)>& sink) {
  // Frames after a run's last target that still play before it: at most the stream's reorder
  // depth, and a margin for a stream that states too little.
  const int depth = std::max(input_->streams[streamIndex_]->codecpar->video_delay, 0) + 2;
  RunReader reader(*this, targets, depth, sink);
  if (indexed_.empty()) {
    readRunsInOrder(reader);
  } else {
    readRunsByIndex(targets, reader);
  }
  reader.finish();
}

// Every packet, from a new reading of the file.
void VideoSource::readRunsInOrder(RunReader& reader) {
  input_ = openInput(path_);
  PacketWalker walker = walkerOf(*input_);
  size_t keyframes = 0;
  while (const AVPacket* packet = walker.next(path_)) {
    if (walker.isCutShort()) continue;
    std::optional<size_t> keyframe;
    if (walker.isKeyframe()) keyframe = keyframes++;
    reader.offer(keyframe, ByteView(packet->data, static_cast<size_t>(packet->size)),
                 walker.seconds(walker.time() - origin_));
  }
}

// From each run's keyframe through the index, reading on in decode order while a run is open:
// the sample table's packets through the demuxer, Matroska's blocks at their places.
void VideoSource::readRunsByIndex(const std::vector<std::vector<double>>& targets,
                                  RunReader& reader) {
  PacketWalker walker = walkerOf(*input_);
  const double scale = av_q2d(input_->streams[streamIndex_]->time_base);
  size_t k = 0;
  while (k < indexed_.size()) {
    if (k >= targets.size() || targets[k].empty()) {
      ++k;
      continue;
    }
    size_t next = k;  // the next keyframe the reading meets
    if (!blocks_.empty()) {
      for (size_t b = keyBlocks_[k]; b < blocks_.size(); ++b) {
        const MatroskaBlock& block = blocks_[b];
        std::optional<size_t> keyframe;
        if (next < keyBlocks_.size() && b == keyBlocks_[next]) keyframe = next++;
        const Bytes data = readBytes(block.framePos, block.frameSize);
        reader.offer(keyframe, data, static_cast<double>(block.timestamp - origin_) * scale);
        if (reader.idle()) break;
      }
    } else {
      const AVPacket* packet = readIndexed(walker, indexed_[k]);
      if (packet == nullptr) {
        throw IndexDisagrees(path_ + ": keyframe " + std::to_string(k + 1) +
                             " is not where the file's index says");
      }
      for (; packet != nullptr; packet = walker.next(path_)) {
        if (walker.isCutShort()) break;
        std::optional<size_t> keyframe;
        if (walker.isKeyframe()) {
          if (next >= indexed_.size() || packet->pos != indexed_[next].pos) {
            throw IndexDisagrees(path_ + ": a keyframe after keyframe " + std::to_string(k + 1) +
                                 " is not where the file's index says");
          }
          keyframe = next++;
        }
        reader.offer(keyframe, ByteView(packet->data, static_cast<size_t>(packet->size)),
                     walker.seconds(walker.time() - origin_));
        if (reader.idle()) break;
      }
    }
    reader.finish();
    k = std::max(next, k + 1);
  }
}

}  // namespace sprites
