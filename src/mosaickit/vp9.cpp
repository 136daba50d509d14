/*
 * Parses VP9 units held in caller-owned bytes. readSuperframe splits a sample using the superframe
 * index at its end. framesOf falls back to the whole sample when that index is broken.
 * readFrameHeader reads one frame's uncompressed header bit by bit, up to the frame size.
 * startsWithKeyFrame splits a sample and reads its first frame's header, while splitIvf separately
 * copies each IVF frame's payload out of a whole file.
 */
#include "mosaickit/vp9.h"

#include "mosaickit/bit_reader.h"

namespace mosaickit::vp9 {

namespace {

constexpr uint32_t kSyncCode = 0x498342;
constexpr uint32_t kColourSpaceRgb = 7;

// Joins `count` bytes from `at`, with the first byte least significant. Callers check the range
// first and pass at most 4, so the shifts stay within 32 bits.
uint32_t littleEndian(ByteView bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

void skipColourConfig(BitReader& bits, int profile) {
  if (profile >= 2) bits.skip(1);  // ten_or_twelve_bit
  const uint32_t colourSpace = bits.bits(3);
  const bool fourFourFour = profile == 1 || profile == 3;
  if (colourSpace != kColourSpaceRgb) {
    bits.skip(1);                            // color_range
    if (fourFourFour) bits.skip(1 + 1 + 1);  // subsampling_x, subsampling_y, reserved_zero
  } else if (fourFourFour) {
    bits.skip(1);  // reserved_zero
  }
}

void readFrameSize(BitReader& bits, FrameHeader& header) {
  header.width = bits.bits(16) + 1;
  header.height = bits.bits(16) + 1;
}

}  // namespace

Superframe readSuperframe(ByteView sample) {
  if (sample.empty()) return {};
  const uint8_t marker = sample.back();
  // For marker 0xC9: count is (0x09 & 7) + 1 = 2 frames, sizeBytes is ((0x09 >> 3) & 3) + 1 = 2,
  // and the index takes 2 + 2 * 2 = 6 bytes.
  const size_t count = (marker & 0x07) + 1;
  const size_t sizeBytes = ((marker >> 3) & 0x03) + 1;
  const size_t indexSize = 2 + sizeBytes * count;
  if ((marker & 0xE0) != 0xC0 || sample.size() < indexSize ||
      sample[sample.size() - indexSize] != marker) {
    return {{sample}, false};
  }
  Superframe out;
  size_t at = 0;
  const size_t dataEnd = sample.size() - indexSize;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = littleEndian(sample, dataEnd + 1 + i * sizeBytes, sizeBytes);
    // Compared against the remaining bytes, so a huge listed size cannot overflow `at`. Sizes that
    // overrun here, or that fall short of the index below, give a broken index with no frames.
    if (size > dataEnd - at) return {{}, true};
    out.frames.push_back(sample.subspan(at, size));
    at += size;
  }
  if (at != dataEnd) return {{}, true};
  return out;
}

std::vector<ByteView> framesOf(ByteView sample) {
  Superframe read = readSuperframe(sample);
  if (read.brokenIndex) return {sample};
  return std::move(read.frames);
}

std::optional<FrameHeader> readFrameHeader(ByteView frame) {
  BitReader bits(frame);
  FrameHeader header;
  if (bits.bits(2) != 2) return std::nullopt;  // frame_marker
  const uint32_t low = bits.bits(1);
  // The profile's low bit comes first in the stream, then its high bit.
  header.profile = static_cast<int>((bits.bits(1) << 1) | low);
  if (header.profile == 3) bits.skip(1);
  header.showExisting = bits.flag();
  if (header.showExisting) {
    bits.skip(3);
    return bits.ok() ? std::optional(header) : std::nullopt;
  }
  header.keyFrame = bits.bits(1) == 0;
  header.showFrame = bits.flag();
  const bool errorResilient = bits.flag();
  if (header.keyFrame) {
    if (bits.bits(24) != kSyncCode) return std::nullopt;
    skipColourConfig(bits, header.profile);
    readFrameSize(bits, header);
  } else {
    // intra_only is read only on hidden frames; a shown inter frame keeps it false.
    header.intraOnly = !header.showFrame && bits.flag();
    if (!errorResilient) bits.skip(2);  // reset_frame_context
    if (header.intraOnly) {
      if (bits.bits(24) != kSyncCode) return std::nullopt;
      if (header.profile > 0) skipColourConfig(bits, header.profile);
      bits.skip(8);  // refresh_frame_flags
      readFrameSize(bits, header);
    } else {
      bits.skip(8 + 3 * 4);  // refresh_frame_flags, three references and their sign bias
      bool sizeFromReference = false;
      // The first set flag ends the loop, and the frame then states no size of its own.
      for (int i = 0; i < 3 && !sizeFromReference; ++i) sizeFromReference = bits.flag();
      if (!sizeFromReference) readFrameSize(bits, header);
    }
  }
  // The reader's state is checked once, after every branch has read, so no branch needs its own
  // length checks.
  if (!bits.ok()) return std::nullopt;
  return header;
}

bool startsWithKeyFrame(ByteView sample) {
  const std::vector<ByteView> frames = framesOf(sample);
  if (frames.empty()) return false;
  const std::optional<FrameHeader> header = readFrameHeader(frames.front());
  return header && header->keyFrame;
}

IvfStream splitIvf(ByteView file) {
  IvfStream stream;
  constexpr size_t kFileHeader = 32, kFrameHeader = 12;
  if (file.size() < kFileHeader || file[0] != 'D' || file[1] != 'K' || file[2] != 'I' ||
      file[3] != 'F') {
    return stream;
  }
  const size_t headerSize = littleEndian(file, 6, 2);
  stream.fourcc.assign(file.begin() + 8, file.begin() + 12);
  stream.width = static_cast<uint16_t>(littleEndian(file, 12, 2));
  stream.height = static_cast<uint16_t>(littleEndian(file, 14, 2));
  // At least the fixed 32 bytes are skipped. The `at <= file.size()` test below stops a larger
  // declared header from reaching past the file.
  size_t at = std::max(headerSize, kFileHeader);
  while (at <= file.size() && file.size() - at >= kFrameHeader) {
    // Only the first four of the twelve header bytes, the frame size, are read.
    const size_t size = littleEndian(file, at, 4);
    at += kFrameHeader;
    if (size > file.size() - at) break;
    stream.frames.emplace_back(file.begin() + static_cast<ptrdiff_t>(at),
                               file.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
  }
  return stream;
}

}  // namespace mosaickit::vp9
