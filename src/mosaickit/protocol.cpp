/*
 * Encodes and parses the protocol's messages and frames as little-endian bytes. Encoders build
 * their output with ByteWriter and pass each count or size through checkedNarrow, which throws
 * std::length_error instead of writing a value that does not fit. Parsers read with ByteReader,
 * whose need() throws JobError(badRequest) on a short payload, and each parser ends with finish()
 * so that leftover bytes also fail. Text fields go through decodeUTF8Lossy, so ill-formed text
 * never fails a parse. Job::validate runs separately after parsing, applies the job's rules in a
 * fixed order and ends with a memory bound taken from referencedFrames.
 */
#include "mosaickit/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace mosaickit {

namespace {

// Hello::parse compares the first four payload bytes against this byte by byte.
constexpr std::array<uint8_t, 4> kHelloMagic = {'G', 'W', 'R', 'T'};
// The largest value of the u16 length field; JobError::encode cuts longer messages to this many
// bytes.
constexpr size_t kMaxErrorMessageBytes = 65535;

JobError badRequest(std::string message) {
  return JobError(ErrorCode::badRequest, std::move(message));
}

// Encoders never truncate, wrap or clamp: a value too wide for its field is a caller's bug.
template <typename Narrow, typename Wide>
Narrow checkedNarrow(Wide value, const char* field) {
  // The sign test comes first so that a negative int is rejected before its cast to uint64_t would
  // turn it into a huge value; for an unsigned Wide it is always false. Example:
  // checkedNarrow<uint8_t>(256) and checkedNarrow<uint8_t>(-1) both throw.
  if (value < 0 || static_cast<uint64_t>(value) > std::numeric_limits<Narrow>::max()) {
    throw std::length_error(std::string(field) + " does not fit its wire field");
  }
  return static_cast<Narrow>(value);
}

// The view borrows the string's storage, so the string must outlive it.
ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Number of bytes of the well-formed UTF-8 sequence starting at s[0], or 0 when it is
// ill-formed; `bad` then receives the length of its maximal ill-formed subpart (at least 1).
size_t wellFormedLength(ByteView s, size_t& bad) {
  // The caller must pass a non-empty view; decodeUTF8Lossy calls this only while bytes remain.
  const uint8_t b0 = s[0];
  size_t need;
  // The lead byte narrows the second byte's range: E0 needs A0-BF (no overlong forms), ED needs
  // 80-9F (no surrogates), F0 needs 90-BF (no overlong forms), and F4 needs 80-8F (nothing above
  // U+10FFFF).
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  // C0 and C1 would start only overlong forms, and 80-BF and F5-FF never start a sequence, so all
  // of these fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    const uint8_t lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
    // Running off the end counts as ill-formed. `bad` is then the number of bytes that were still
    // valid. Example: E0 A0 41 fails at k=2, so bad=2 and the output is one U+FFFD followed by
    // 'A'.
    if (k >= s.size() || s[k] < lower || s[k] > upper) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<FrameType> frameTypeFromRaw(uint8_t raw) {
  // These ranges must match the enum values in the header; anything outside them yields nullopt.
  if (raw >= 1 && raw <= 4) return static_cast<FrameType>(raw);
  return std::nullopt;
}

std::optional<ErrorCode> errorCodeFromRaw(uint16_t raw) {
  if (raw >= 1 && raw <= 5) return static_cast<ErrorCode>(raw);
  return std::nullopt;
}

std::optional<Codec> codecFromRaw(uint8_t raw) {
  if (raw >= 1 && raw <= 4) return static_cast<Codec>(raw);
  return std::nullopt;
}

size_t parameterSetCount(Codec codec) {
  switch (codec) {
    case Codec::h265:
      return 3;
    case Codec::h264:
      return 2;
    case Codec::av1:
      return 1;
    case Codec::vp9:
      return 0;
  }
  // Reached only for a Codec value outside the enumerators, such as one made by a cast.
  return 0;
}

std::string decodeUTF8Lossy(ByteView bytes) {
  // U+FFFD in UTF-8, three bytes long.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  // This is only a guess: each one-byte replacement grows to three bytes.
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = wellFormedLength(bytes.subspan(i), bad);
    if (n == 0) {
      text += kReplacement;
      // `bad` is always at least 1, so the loop keeps advancing.
      i += bad;
    } else {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return text;
}

// ---- JobError

JobError::JobError(ErrorCode code, std::string message)
    : code_(code), message_(std::move(message)) {}

Bytes JobError::encode() const {
  // The cut may split a multi-byte character; parse turns the broken tail into U+FFFD.
  const size_t kept = std::min(message_.size(), kMaxErrorMessageBytes);
  ByteWriter w;
  w.u16(static_cast<uint16_t>(code_));
  w.u16(static_cast<uint16_t>(kept));
  w.bytes(asBytes(std::string_view(message_).substr(0, kept)));
  return std::move(w).take();
}

JobError JobError::parse(ByteView payload) {
  ByteReader r(payload);
  const uint16_t code = r.u16();
  const uint16_t length = r.u16();
  const Bytes text = r.bytes(length);
  r.finish();
  // An unknown code becomes internalError rather than failing the parse.
  return JobError(errorCodeFromRaw(code).value_or(ErrorCode::internalError), decodeUTF8Lossy(text));
}

// ---- Frame and the byte codec

Bytes Frame::encodeHeader() const {
  ByteWriter w;
  // The length counts the type and reqID (5 bytes) plus the payload, but not the length field
  // itself.
  w.u32(checkedNarrow<uint32_t>(payload.size() + 5, "frame length"));
  w.u8(type);
  w.u32(reqID);
  return std::move(w).take();
}

Bytes Frame::encode() const {
  Bytes wire = encodeHeader();
  wire.insert(wire.end(), payload.begin(), payload.end());
  return wire;
}

void ByteWriter::u16(uint16_t v) {
  // Low byte first, as every integer in this codec.
  buf_.push_back(static_cast<uint8_t>(v));
  buf_.push_back(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::u32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
}

void ByteReader::need(size_t n) const {
  // Comparing n with the remaining count avoids computing i_ + n, which could overflow. The cursor
  // is untouched when this throws.
  if (b_.size() - i_ < n) throw badRequest("payload truncated at byte " + std::to_string(i_));
}

uint8_t ByteReader::u8() {
  need(1);
  return b_[i_++];
}

uint16_t ByteReader::u16() {
  need(2);
  // The bytes are promoted to int before the shift, so the high byte is not lost.
  const uint16_t v = static_cast<uint16_t>(b_[i_] | (b_[i_ + 1] << 8));
  i_ += 2;
  return v;
}

uint32_t ByteReader::u32() {
  need(4);
  uint32_t v = 0;
  // Shifting in from the highest byte down leaves b_[i_] as the lowest byte.
  for (int k = 3; k >= 0; --k) v = (v << 8) | b_[i_ + k];
  i_ += 4;
  return v;
}

Bytes ByteReader::bytes(size_t n) {
  need(n);
  Bytes out(b_.begin() + i_, b_.begin() + i_ + n);
  i_ += n;
  return out;
}

void ByteReader::finish() const {
  if (!atEnd()) throw badRequest(std::to_string(b_.size() - i_) + " trailing bytes in payload");
}

// ---- Hello

Bytes Hello::encode() const {
  ByteWriter w;
  w.bytes(kHelloMagic);
  w.u16(protocolVersion);
  w.u8(caps);
  w.u8(maxInflight);
  // The length is checked before any byte is written.
  w.u16(checkedNarrow<uint16_t>(version.size(), "version text"));
  w.bytes(asBytes(version));
  return std::move(w).take();
}

Hello Hello::parse(ByteView payload) {
  ByteReader r(payload);
  const Bytes magic = r.bytes(kHelloMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kHelloMagic.begin())) throw badRequest("bad magic");
  // The version is checked before any field is read; any other version is rejected.
  if (r.u16() != protocolVersion) throw badRequest("bad proto");
  Hello hello;
  hello.caps = r.u8();
  hello.maxInflight = r.u8();
  const uint16_t length = r.u16();
  hello.version = decodeUTF8Lossy(r.bytes(length));
  r.finish();
  return hello;
}

// ---- Job

namespace {

Level parseLevel(ByteReader& r) {
  Level level;
  level.cellsW = r.u16();
  level.cellsH = r.u16();
  const uint16_t nCells = r.u16();
  // The product is taken in 64 bits so that 65535 × 65535 cannot overflow. Because nCells is a
  // u16, a grid of more than 65535 cells can never parse.
  if (static_cast<uint64_t>(nCells) !=
      static_cast<uint64_t>(level.cellsW) * static_cast<uint64_t>(level.cellsH)) {
    throw badRequest("nCells " + std::to_string(nCells) + " != " + std::to_string(level.cellsW) +
                     "x" + std::to_string(level.cellsH));
  }
  level.indices.reserve(nCells);
  // The reserve is bounded by the u16 count, and each read still throws on truncation.
  for (uint16_t k = 0; k < nCells; ++k) level.indices.push_back(r.u16());
  return level;
}

}  // namespace

Job Job::parse(ByteView payload) {
  ByteReader r(payload);
  Job job;
  job.codec = r.u8();
  job.nalLengthSize = r.u8();
  const uint8_t paramSetCount = r.u8();
  // The inner r.u16() reads the set's length before its bytes, matching the order in encode.
  for (uint8_t k = 0; k < paramSetCount; ++k) job.paramSets.push_back(r.bytes(r.u16()));
  job.fitW = r.u16();
  job.fitH = r.u16();
  job.padX = r.u16();
  job.padY = r.u16();
  job.cellW = r.u16();
  job.cellH = r.u16();
  job.quality = r.u8();
  const uint16_t frameCount = r.u16();
  // Each frame needs at least its 4-byte length field, so a count beyond what the payload can
  // hold is caught by the reads below without reserving memory for it first.
  for (uint16_t k = 0; k < frameCount; ++k) job.frames.push_back(r.bytes(r.u32()));
  const uint8_t levelCount = r.u8();
  for (uint8_t k = 0; k < levelCount; ++k) job.levels.push_back(parseLevel(r));
  r.finish();
  return job;
}

Bytes Job::encode() const {
  ByteWriter w;
  w.u8(codec);
  w.u8(nalLengthSize);
  w.u8(checkedNarrow<uint8_t>(paramSets.size(), "parameter set count"));
  for (const Bytes& set : paramSets) {
    w.u16(checkedNarrow<uint16_t>(set.size(), "parameter set length"));
    w.bytes(set);
  }
  // The int fields may be negative or too wide in memory; checkedNarrow rejects both.
  for (int v : {fitW, fitH, padX, padY, cellW, cellH}) w.u16(checkedNarrow<uint16_t>(v, "size"));
  w.u8(checkedNarrow<uint8_t>(quality, "quality"));
  w.u16(checkedNarrow<uint16_t>(frames.size(), "frame count"));
  for (const Bytes& frame : frames) {
    w.u32(checkedNarrow<uint32_t>(frame.size(), "frame length"));
    w.bytes(frame);
  }
  w.u8(checkedNarrow<uint8_t>(levels.size(), "level count"));
  for (const Level& level : levels) {
    w.u16(checkedNarrow<uint16_t>(level.cellsW, "cellsW"));
    w.u16(checkedNarrow<uint16_t>(level.cellsH, "cellsH"));
    // This writes the index count, not cellsW × cellsH, so a mismatched level encodes and is then
    // rejected by parse.
    w.u16(checkedNarrow<uint16_t>(level.indices.size(), "nCells"));
    for (uint16_t index : level.indices) w.u16(index);
  }
  return std::move(w).take();
}

namespace {

using std::to_string;

void validateLevel(const Level& level, size_t j, const Job& job) {
  const std::string prefix = "level " + to_string(j) + ": ";
  // int64 keeps the product of two large ints from overflowing.
  const int64_t cells = int64_t{level.cellsW} * level.cellsH;
  if (level.cellsW < 1 || level.cellsH < 1 || static_cast<int64_t>(level.indices.size()) != cells) {
    throw badRequest(prefix + "bad grid " + to_string(level.cellsW) + "x" +
                     to_string(level.cellsH));
  }
  const int64_t canvasW = int64_t{level.cellsW} * job.cellW;
  const int64_t canvasH = int64_t{level.cellsH} * job.cellH;
  // Example: 100 cells across with cellW 96 gives a width of 9600, which is over 8192 and
  // rejected.
  if (canvasW > Job::maxCanvasSide || canvasH > Job::maxCanvasSide) {
    throw badRequest(prefix + "canvas " + to_string(canvasW) + "x" + to_string(canvasH) + " over " +
                     to_string(Job::maxCanvasSide));
  }
  for (uint16_t index : level.indices) {
    if (index != blackCell && index >= job.frames.size()) {
      throw badRequest(prefix + "frame index " + to_string(index) +
                       " >= " + to_string(job.frames.size()));
    }
  }
}

}  // namespace

void Job::validate() const {
  // The codec is checked first, so the static_cast to Codec below only ever sees a valid value.
  if (!codecFromRaw(codec)) {
    throw JobError(ErrorCode::unsupported, "codec " + to_string(codec));
  }
  if (nalLengthSize != 4) {
    throw JobError(ErrorCode::unsupported, "nalLengthSize " + to_string(nalLengthSize));
  }
  const size_t wanted = parameterSetCount(static_cast<Codec>(codec));
  const bool anyEmpty =
      std::any_of(paramSets.begin(), paramSets.end(), [](const Bytes& s) { return s.empty(); });
  if (paramSets.size() != wanted || anyEmpty) {
    throw badRequest("want " + to_string(wanted) + " non-empty parameter sets, got " +
                     to_string(paramSets.size()));
  }
  // The quantiser range runs from 1 to 31.
  if (quality < 1 || quality > 31) throw badRequest("quality " + to_string(quality));
  if (fitW < 1 || fitH < 1 || cellW < 1 || cellH < 1) {
    throw badRequest("zero size: fit " + to_string(fitW) + "x" + to_string(fitH) + " cell " +
                     to_string(cellW) + "x" + to_string(cellH));
  }
  // A negative offset (possible only for a job built in memory) would place the picture outside
  // its cell just as an offset that is too large does.
  if (padX < 0 || padY < 0 || int64_t{padX} + fitW > cellW || int64_t{padY} + fitH > cellH) {
    throw badRequest("fit " + to_string(fitW) + "x" + to_string(fitH) + " at " + to_string(padX) +
                     "," + to_string(padY) + " outside cell " + to_string(cellW) + "x" +
                     to_string(cellH));
  }
  // An empty frame list still passes when every index is blackCell.
  if (levels.empty()) throw badRequest("no levels");
  for (const Bytes& frame : frames) {
    if (frame.empty()) throw badRequest("empty frame");
  }
  for (size_t j = 0; j < levels.size(); ++j) validateLevel(levels[j], j, *this);
  // Every scaled picture stays in memory until the job ends, so a small payload of tiny frames
  // with a large fit size could otherwise ask for terabytes.
  const int64_t scaledBytes = static_cast<int64_t>(referencedFrames().size()) * fitW * fitH * 4;
  if (scaledBytes > maxScaledBytes) {
    throw badRequest("scaled pictures need " + to_string(scaledBytes) + " bytes, over " +
                     to_string(maxScaledBytes));
  }
}

std::vector<size_t> Job::referencedFrames() const {
  // Indices outside the frame list are ignored, so this also works on a job that has not been
  // validated.
  std::vector<bool> used(frames.size());
  for (const Level& level : levels) {
    for (uint16_t index : level.indices) {
      if (index != blackCell && index < frames.size()) used[index] = true;
    }
  }
  std::vector<size_t> positions;
  for (size_t k = 0; k < used.size(); ++k) {
    // Scanning positions in order makes the result ascending and free of duplicates.
    if (used[k]) positions.push_back(k);
  }
  return positions;
}

// ---- JobResult

Bytes JobResult::encode() const {
  ByteWriter w;
  w.u32(decodeMicros);
  w.u32(encodeMicros);
  w.u32(cpuMicros);
  // The count is a u8 on the wire, so at most 255 JPEGs fit.
  w.u8(checkedNarrow<uint8_t>(jpegs.size(), "JPEG count"));
  for (const Bytes& jpeg : jpegs) {
    w.u32(checkedNarrow<uint32_t>(jpeg.size(), "JPEG length"));
    w.bytes(jpeg);
  }
  return std::move(w).take();
}

JobResult JobResult::parse(ByteView payload) {
  ByteReader r(payload);
  JobResult result;
  result.decodeMicros = r.u32();
  result.encodeMicros = r.u32();
  result.cpuMicros = r.u32();
  const uint8_t count = r.u8();
  // Each JPEG's u32 length is read first, then exactly that many bytes.
  for (uint8_t k = 0; k < count; ++k) result.jpegs.push_back(r.bytes(r.u32()));
  r.finish();
  return result;
}

}  // namespace mosaickit
