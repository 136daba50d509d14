// The blocks of one track of a Matroska (or WebM) file, found from the element headers alone:
// each cluster's timestamp and each block's header are read, and the frames' bytes are skipped.
// A film's blocks cost a few dozen bytes each to list, where the demuxer reads them whole.
//
// Matroska's Cues need not name every keyframe (muxers may index one per cluster, or none), so
// the blocks themselves are what say which frames are keyframes.
//
// Thread-compatible: a pure function of what `read` gives. Never throws on any bytes; what it
// cannot follow exactly (laced frames on the track, a cluster without its timestamp, an element
// of unknown size other than the segment or a cluster), or would take too long to walk (more
// than 16 million elements), gives nothing, and the caller reads the file through the demuxer
// instead.

#ifndef GRIDWRIGHT_TOOLS_MATROSKA_BLOCKS_H_
#define GRIDWRIGHT_TOOLS_MATROSKA_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sprites {

struct MatroskaBlock {
  int64_t pos = 0;        // where the block's body begins (its track number): libavformat's pos
  int64_t framePos = 0;   // where the frame's bytes begin, past the block's header
  int64_t frameSize = 0;  // how many they are (as the element states them)
  // The cluster's timestamp plus the block's, in the segment's timestamp ticks.
  int64_t timestamp = 0;
  bool keyframe = false;
  bool cutShort = false;  // the file ends before the block does
  bool grouped = false;   // a BlockGroup's block, which may state a duration of its own
};

struct MatroskaBlocks {
  std::vector<MatroskaBlock> blocks;
  // The file ends inside an element or before the segment's stated end.
  bool cutShort = false;
};

// Fills `buffer` with up to `size` bytes from `offset`, returning how many it gave: fewer at the
// end of the file, and 0 past it or on an error.
using ReadAt = std::function<size_t(int64_t offset, uint8_t* buffer, size_t size)>;

// The blocks of track `trackNumber` in file order, up to and including the first one that the
// file's end cuts short; nothing when the file cannot be followed exactly. `fileSize` is the
// file's length in bytes.
std::optional<MatroskaBlocks> readMatroskaBlocks(const ReadAt& read, int64_t fileSize,
                                                 uint64_t trackNumber);

// The track number at the start of a block's body (the bytes at MatroskaBlock::pos).
std::optional<uint64_t> blockTrackNumber(const ReadAt& read, int64_t bodyPos);

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_MATROSKA_BLOCKS_H_
