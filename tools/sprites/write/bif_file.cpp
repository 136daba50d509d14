/*
 * Builds a BIF file in memory. It checks that the whole file fits 32-bit offsets, then writes the
 * 64-byte header, an index of (i, offset) pairs closed by a sentinel entry, and the images back to
 * back.
 */
#include "write/bif_file.h"

#include <array>
#include <string>

namespace sprites {

namespace {

constexpr std::array<uint8_t, 8> kMagic = {0x89, 0x42, 0x49, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kVersion = 0;
constexpr size_t kHeaderSize = 64;

// Low byte first, e.g. 0x01020304 becomes 04 03 02 01.
void putU32(mosaickit::Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

mosaickit::Bytes bifFile(uint32_t intervalMillis, const std::vector<mosaickit::Bytes>& images) {
  // Eight bytes per entry, one more for the sentinel, e.g. 3 images take 32 bytes.
  const size_t indexSize = (images.size() + 1) * 8;
  uint64_t length = kHeaderSize + indexSize;
  for (const mosaickit::Bytes& image : images) length += image.size();
  // The sum is made in 64 bits before any value is narrowed; the count limit keeps every index i
  // below the sentinel's FFFFFFFF.
  if (length > UINT32_MAX || images.size() >= UINT32_MAX) {
    throw BifError("its " + std::to_string(images.size()) + " images take " +
                   std::to_string(length) + " bytes, over the 4 GiB a BIF file can index");
  }
  mosaickit::Bytes out(kMagic.begin(), kMagic.end());
  out.reserve(static_cast<size_t>(length));
  putU32(out, kVersion);
  putU32(out, static_cast<uint32_t>(images.size()));
  putU32(out, intervalMillis);
  // Twenty bytes are written by now, so this pads 44 zeros.
  out.resize(kHeaderSize, 0);
  // E.g. images of 100 and 50 bytes: index 24, offsets 88 and 188, and the sentinel gets 238, the
  // file's length.
  uint32_t offset = static_cast<uint32_t>(kHeaderSize + indexSize);
  for (size_t i = 0; i < images.size(); ++i) {
    putU32(out, static_cast<uint32_t>(i));
    putU32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  putU32(out, 0xFFFFFFFF);
  putU32(out, offset);
  for (const mosaickit::Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace sprites
