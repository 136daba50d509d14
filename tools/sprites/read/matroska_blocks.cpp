#include "read/matroska_blocks.h"

#include <array>

namespace sprites {

namespace {

constexpr uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kClusterTimestamp = 0xE7;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
constexpr uint32_t kReferenceBlock = 0xFB;

// The elements a cluster holds; any other ends a cluster whose size is unknown.
bool belongsToCluster(uint32_t id) {
  switch (id) {
    case kClusterTimestamp:
    case kSimpleBlock:
    case kBlockGroup:
    case 0xA7:    // Position
    case 0xAB:    // PrevSize
    case 0xAF:    // EncryptedBlock
    case 0x5854:  // SilentTracks
    case 0xEC:    // Void
    case 0xBF:    // CRC-32
      return true;
    default:
      return false;
  }
}

// More than an element's ID and size (12 bytes) and a block header (at most 11) take.
constexpr size_t kPeek = 32;

struct Peek {
  std::array<uint8_t, kPeek> bytes{};
  size_t size = 0;
};

// A variable-length integer of EBML at `bytes[i]`: its length, and its value with the length
// marker kept (IDs) or removed (sizes, track numbers). Nothing when it does not fit.
struct Vint {
  size_t length = 0;
  uint64_t value = 0;
  bool allOnes = false;  // an unknown size
};

std::optional<Vint> vintAt(const Peek& peek, size_t i, size_t maxLength, bool keepMarker) {
  if (i >= peek.size || peek.bytes[i] == 0) return std::nullopt;
  size_t length = 1;
  while (!(peek.bytes[i] & (0x80 >> (length - 1)))) ++length;
  if (length > maxLength || i + length > peek.size) return std::nullopt;
  const uint64_t marker = uint64_t{0x80} >> (length - 1);
  uint64_t value = keepMarker ? peek.bytes[i] : peek.bytes[i] & (marker - 1);
  bool allOnes = (peek.bytes[i] & (marker - 1)) == marker - 1;
  for (size_t k = 1; k < length; ++k) {
    value = value << 8 | peek.bytes[i + k];
    allOnes = allOnes && peek.bytes[i + k] == 0xFF;
  }
  return Vint{length, value, allOnes};
}

struct Element {
  uint32_t id = 0;
  int64_t start = 0;
  int64_t dataPos = 0;
  std::optional<int64_t> size;  // none: unknown
  Peek peek;                    // the bytes from `start`

  int64_t end() const { return dataPos + *size; }
  // The byte at `offset` into the element's data, as far as the peek holds it.
  size_t dataOffset() const { return static_cast<size_t>(dataPos - start); }
};

class BlockWalk {
 public:
  BlockWalk(const ReadAt& read, int64_t fileSize, uint64_t track)
      : read_(read), fileSize_(fileSize), track_(track) {}

  std::optional<MatroskaBlocks> run() {
    std::optional<Element> header = elementAt(0);
    if (!header || header->id != kEbmlHeader || !header->size) return std::nullopt;
    std::optional<Element> segment = elementAt(header->end());
    if (!segment || segment->id != kSegment) return std::nullopt;
    const int64_t end = segment->size ? segment->end() : fileSize_;
    if (end > fileSize_) cut_ = true;
    if (!walkSegment(segment->dataPos, end) || failed_) return std::nullopt;
    return MatroskaBlocks{std::move(blocks_), cut_};
  }

 private:
  // The top-level elements; clusters are walked, everything else skipped by its size.
  bool walkSegment(int64_t pos, int64_t end) {
    while (pos < end && !done_) {
      std::optional<Element> e = elementAt(pos);
      if (!e) return cutAt(pos);
      if (e->id == kCluster) {
        pos = walkCluster(*e, end);
      } else if (!e->size) {
        return false;
      } else {
        pos = e->end();
      }
      if (failed_) return false;
    }
    return true;
  }

  // Returns where the next top-level element begins.
  int64_t walkCluster(const Element& cluster, int64_t segmentEnd) {
    const int64_t end = cluster.size ? cluster.end() : segmentEnd;
    std::optional<int64_t> timestamp;
    int64_t pos = cluster.dataPos;
    while (pos < end && !done_ && !failed_) {
      std::optional<Element> e = elementAt(pos);
      if (!e) {
        cutAt(pos);
        return end;
      }
      if (!cluster.size && !belongsToCluster(e->id)) return pos;
      if (!e->size) {
        failed_ = true;
        break;
      }
      if (e->id == kClusterTimestamp) {
        timestamp = unsignedValue(*e);
      } else if (e->id == kSimpleBlock) {
        addBlock(*e, timestamp, std::nullopt);
      } else if (e->id == kBlockGroup) {
        walkGroup(*e, timestamp);
      }
      if (e->end() > fileSize_) cut_ = done_ = true;  // what follows is past the file's end
      pos = e->end();
    }
    return end;
  }

  void walkGroup(const Element& group, std::optional<int64_t> timestamp) {
    std::optional<Element> block;
    bool referenced = false;
    for (int64_t pos = group.dataPos; pos < group.end();) {
      std::optional<Element> e = elementAt(pos);
      if (!e || !e->size) break;
      if (e->id == kBlock && !block) block = e;
      if (e->id == kReferenceBlock) referenced = true;
      pos = e->end();
    }
    // A group the file's end cuts short may have lost its references: its block is cut short
    // anyway.
    if (block) addBlock(*block, timestamp, !referenced, group.end() > fileSize_);
    if (group.end() > fileSize_) cut_ = done_ = true;
  }

  // A block's header: its track, its timestamp relative to the cluster's and its flags.
  void addBlock(const Element& e, std::optional<int64_t> clusterTimestamp,
                std::optional<bool> keyframe, bool cut = false) {
    const std::optional<Vint> track = vintAt(e.peek, e.dataOffset(), 8, false);
    if (!track || e.dataOffset() + track->length + 3 > e.peek.size) {
      // A header the file's end cuts off is the end of the walk; anywhere else, damage.
      if (e.end() > fileSize_) {
        cut_ = done_ = true;
      } else {
        failed_ = true;
      }
      return;
    }
    if (track->value != track_) return;
    const int64_t headerSize = static_cast<int64_t>(track->length) + 3;
    // The demuxer skips a block with no frame bytes.
    if (*e.size <= headerSize) return;
    const size_t at = e.dataOffset() + track->length;
    if (!clusterTimestamp) {
      failed_ = true;
      return;
    }
    const uint8_t flags = e.peek.bytes[at + 2];
    if (flags & 0x06) {  // laced frames: more than one frame to a block
      failed_ = true;
      return;
    }
    if (blocks_.size() >= kMostBlocks) {
      failed_ = true;
      return;
    }
    MatroskaBlock b;
    b.pos = e.dataPos;
    b.framePos = e.dataPos + headerSize;
    b.frameSize = *e.size - headerSize;
    const auto relative = static_cast<int16_t>(e.peek.bytes[at] << 8 | e.peek.bytes[at + 1]);
    b.timestamp = *clusterTimestamp + relative;
    if (b.timestamp < 0) {  // the demuxer gives such a block no timestamp at all
      failed_ = true;
      return;
    }
    b.keyframe = keyframe ? *keyframe : (flags & 0x80) != 0;
    b.cutShort = cut || e.end() > fileSize_;
    b.grouped = keyframe.has_value();
    blocks_.push_back(b);
    if (b.cutShort) cut_ = done_ = true;
  }

  std::optional<int64_t> unsignedValue(const Element& e) {
    if (*e.size > 8 || e.dataOffset() + static_cast<size_t>(*e.size) > e.peek.size) {
      failed_ = true;
      return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t k = 0; k < static_cast<size_t>(*e.size); ++k) {
      value = value << 8 | e.peek.bytes[e.dataOffset() + k];
    }
    if (value > static_cast<uint64_t>(INT64_MAX / 2)) {
      failed_ = true;
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }

  // An element whose header lies in the file; nothing at the file's end or on bytes that are no
  // element.
  std::optional<Element> elementAt(int64_t pos) {
    if (pos < 0 || pos >= fileSize_) return std::nullopt;
    // Each element costs a read: a file of countless tiny ones is read by the demuxer instead.
    if (++elements_ > kMostElements) {
      failed_ = true;
      return std::nullopt;
    }
    Element e;
    e.start = pos;
    e.peek.size = read_(pos, e.peek.bytes.data(), kPeek);
    const std::optional<Vint> id = vintAt(e.peek, 0, 4, true);
    if (!id) return std::nullopt;
    const std::optional<Vint> size = vintAt(e.peek, id->length, 8, false);
    if (!size) return std::nullopt;
    e.id = static_cast<uint32_t>(id->value);
    e.dataPos = pos + static_cast<int64_t>(id->length + size->length);
    // Sizes beyond what any file holds are unknown or damaged; neither can be followed.
    if (!size->allOnes) {
      if (size->value > static_cast<uint64_t>(INT64_MAX / 4)) return std::nullopt;
      e.size = static_cast<int64_t>(size->value);
    }
    return e;
  }

  // No element where one should begin: the file's end (a file cut short) ends the walk; bytes
  // that are no element inside the file make it give up.
  bool cutAt(int64_t pos) {
    cut_ = done_ = true;
    if (pos + static_cast<int64_t>(kPeek) < fileSize_) failed_ = true;
    return !failed_;
  }

  // Four million frames: 37 hours at 30 frames a second, 200 MB of this list.
  static constexpr size_t kMostBlocks = size_t{1} << 22;
  // Sixteen million elements of any track: a day of video with its sound, some seconds of reads.
  static constexpr size_t kMostElements = size_t{1} << 24;

  const ReadAt& read_;
  int64_t fileSize_;
  uint64_t track_;
  std::vector<MatroskaBlock> blocks_;
  size_t elements_ = 0;
  bool done_ = false;
  bool cut_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<MatroskaBlocks> readMatroskaBlocks(const ReadAt& read, int64_t fileSize,
                                                 uint64_t trackNumber) {
  return BlockWalk(read, fileSize, trackNumber).run();
}

std::optional<uint64_t> blockTrackNumber(const ReadAt& read, int64_t bodyPos) {
  Peek peek;
  peek.size = read(bodyPos, peek.bytes.data(), 8);
  const std::optional<Vint> track = vintAt(peek, 0, 8, false);
  if (!track) return std::nullopt;
  return track->value;
}

}  // namespace sprites
