// gridwright-sprites walks a Matroska file's element headers itself to find its keyframes,
// trusting nothing the file states. Any bytes must give either nothing or blocks in file order,
// each with its header inside the file and its frame past that header, only the last cut short
// by the file's end (and every other one whole), and a walk that reads only inside the file.
//
// The first byte chooses the track number (1 to 4); the rest is the file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read/matroska_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* file = data + 1;
  const auto fileSize = static_cast<int64_t>(size - 1);
  const sprites::ReadAt read = [&](int64_t offset, uint8_t* buffer, size_t want) -> size_t {
    if (offset < 0 || offset > fileSize) std::abort();  // a read outside the file
    const size_t n = std::min(want, static_cast<size_t>(fileSize - offset));
    std::memcpy(buffer, file + offset, n);
    return n;
  };
  const auto walk = sprites::readMatroskaBlocks(read, fileSize, uint64_t{1} + data[0] % 4);
  if (!walk) return 0;
  int64_t previous = -1;
  for (size_t i = 0; i < walk->blocks.size(); ++i) {
    const sprites::MatroskaBlock& b = walk->blocks[i];
    if (b.pos <= previous || b.pos >= fileSize || b.framePos <= b.pos || b.frameSize <= 0 ||
        b.timestamp < 0) {
      std::abort();
    }
    // A frame whose group the file's end cuts is cut short with it.
    if (!b.cutShort && b.framePos + b.frameSize > fileSize) std::abort();
    if (b.cutShort && (i + 1 != walk->blocks.size() || !walk->cutShort)) std::abort();
    previous = b.pos;
  }
  return 0;
}
