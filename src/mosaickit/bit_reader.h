// Reads a bitstream's fields most significant bit first, as the AV1 and VP9 headers lay them out.
// Reading past the end gives zeros and sets a flag, so a parser reads its fields straight through
// and checks once, at the end, whether they were all there.
//
// Not thread-safe: one reader per thread. Borrows its bytes, which must outlive it.

#ifndef MOSAICKIT_BIT_READER_H_
#define MOSAICKIT_BIT_READER_H_

#include <cstdint>

#include "mosaickit/protocol.h"

namespace mosaickit {

class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  // The next `n` bits as an unsigned number. REQUIRES: n <= 32.
  uint32_t bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 1) | bit();
    return value;
  }
  bool flag() { return bit() != 0; }
  void skip(int n) {
    for (int i = 0; i < n; ++i) bit();
  }
  // Whether every field read so far lay within the bytes.
  bool ok() const { return !overrun_; }

 private:
  uint32_t bit() {
    if (at_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }

  ByteView bytes_;
  size_t at_ = 0;
  bool overrun_ = false;
};

}  // namespace mosaickit

#endif  // MOSAICKIT_BIT_READER_H_
