/*
 * Parses AV1 in its low-overhead form: ObuReader walks OBU headers and size fields,
 * readSequenceHeader reads a sequence header payload field by field through BitReader, and
 * readTemporalUnit combines both to classify one temporal unit. Frame headers are read twice,
 * briefly: once to test for a shown key frame, and once, under the sequence header in force, as
 * far as refresh_frame_flags. Most sequence header fields kept exist only so that this second read
 * knows which optional bits are present. splitTemporalUnits cuts a whole stream at temporal
 * delimiters and classifies each unit with the same pass.
 */
#include "mosaickit/av1.h"

#include "mosaickit/bit_reader.h"

namespace mosaickit::av1 {

namespace {

constexpr int kKeyFrame = 0;

// leb128(): up to 8 bytes, 7 bits each, least significant first; values past 32 bits are
// malformed here, as no OBU of a sample is that long.
std::optional<uint64_t> readLeb128(ByteView bytes, size_t& at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    // Running out of bytes mid-number is malformed; the caller then marks its reader failed.
    if (at >= bytes.size()) return std::nullopt;
    const uint8_t byte = bytes[at++];
    // Byte i supplies bits 7i to 7i+6: bytes 0x96 0x01 give 0x16 + (1 << 7) = 150, with `at`
    // advanced by 2.
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (value > UINT32_MAX) return std::nullopt;
      return value;
    }
  }
  // Eight bytes all with the continuation bit set leave the number unterminated.
  return std::nullopt;
}

// uvlc(): leading zeros, then as many bits of value.
uint32_t readUvlc(BitReader& bits) {
  int leadingZeros = 0;
  while (bits.ok() && !bits.flag()) ++leadingZeros;
  // Keeps the shift below defined; such a value is reported as UINT32_MAX.
  if (leadingZeros >= 32) return UINT32_MAX;
  // Two leading zeros, then bits 01, give 1 + ((1 << 2) - 1) = 4.
  return bits.bits(leadingZeros) + ((uint32_t{1} << leadingZeros) - 1);
}

// bufferDelayLength goes back through the reference because only readOperatingPoints needs it; it
// is not kept in the header.
void readTimingAndDecoderModel(BitReader& bits, SequenceHeader& seq, int& bufferDelayLength) {
  if (!bits.flag()) return;  // timing_info_present_flag
  bits.skip(64);             // num_units_in_display_tick, time_scale
  seq.equalPictureInterval = bits.flag();
  if (seq.equalPictureInterval) readUvlc(bits);  // num_ticks_per_picture_minus_1
  seq.decoderModelInfo = bits.flag();
  if (seq.decoderModelInfo) {
    // Lengths are coded minus 1, so 5 bits give 1 to 32.
    bufferDelayLength = static_cast<int>(bits.bits(5)) + 1;
    bits.skip(32);  // num_units_in_decoding_tick
    seq.bufferRemovalTimeLength = static_cast<int>(bits.bits(5)) + 1;
    seq.framePresentationTimeLength = static_cast<int>(bits.bits(5)) + 1;
  }
}

void readOperatingPoints(BitReader& bits, SequenceHeader& seq, int bufferDelayLength) {
  const bool initialDisplayDelay = bits.flag();
  const uint32_t count = bits.bits(5) + 1;
  // Stops on overrun, so a truncated header does not add up to 32 zero-filled points.
  for (uint32_t i = 0; i < count && bits.ok(); ++i) {
    SequenceHeader::OperatingPoint point;
    point.idc = bits.bits(12);
    // The one-bit tier follows only a level index above 7.
    if (bits.bits(5) > 7) bits.skip(1);  // seq_level_idx, seq_tier
    if (seq.decoderModelInfo) {
      point.decoderModel = bits.flag();
      // Two delays of bufferDelayLength bits each plus a low-delay flag: a length of 10 skips 21
      // bits.
      if (point.decoderModel) bits.skip(2 * bufferDelayLength + 1);
    }
    if (initialDisplayDelay && bits.flag()) bits.skip(4);
    seq.operatingPoints.push_back(point);
  }
}

// The tools between the frame size and the colour configuration.
void readCodingTools(BitReader& bits, SequenceHeader& seq) {
  const bool reducedStillPicture = seq.reducedStillPicture;
  if (!reducedStillPicture && bits.flag()) {  // frame_id_numbers_present_flag
    // The frame id length is coded as two offsets: fields 5 and 3 give delta 7 and a length of 3 +
    // 1 + 7 = 11.
    const int delta = static_cast<int>(bits.bits(4)) + 2;
    seq.frameIdLength = static_cast<int>(bits.bits(3)) + 1 + delta;
  }
  bits.skip(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reducedStillPicture) {
    bits.skip(4);  // interintra, masked compound, warped motion, dual filter
    const bool orderHint = bits.flag();
    if (orderHint) bits.skip(2);  // jnt_comp, ref_frame_mvs
    // A set choose bit means per frame (2); otherwise the next bit is the fixed value 0 or 1.
    seq.forceScreenContentTools = bits.flag() ? 2 : static_cast<int>(bits.bits(1));
    if (seq.forceScreenContentTools > 0) {
      seq.forceIntegerMv = bits.flag() ? 2 : static_cast<int>(bits.bits(1));
    }
    // Read only with order hints on, so it stays 0 otherwise and refreshFlags skips no order hint.
    if (orderHint) seq.orderHintBits = static_cast<int>(bits.bits(3)) + 1;
  }
  bits.skip(3);  // superres, cdef, restoration
}

void readColourConfig(BitReader& bits, SequenceHeader& seq) {
  const bool highBitDepth = bits.flag();
  // twelve_bit is read only for profile 2, so other profiles reach at most 10 bits.
  seq.bitDepth = highBitDepth ? (seq.profile == 2 && bits.flag() ? 12 : 10) : 8;
  // Profile 1 has no mono_chrome bit and is never monochrome.
  seq.monochrome = seq.profile != 1 && bits.flag();
  uint32_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (bits.flag()) {
    primaries = bits.bits(8);
    transfer = bits.bits(8);
    matrix = bits.bits(8);
  }
  // A monochrome config ends after color_range and keeps the struct's default subsampling values.
  if (seq.monochrome) {
    bits.skip(1);  // color_range
    return;
  }
  // This exact triple implies full range and 4:4:4, so no color_range bit is read for it.
  const bool srgb = primaries == 1 && transfer == 13 && matrix == 0;
  if (srgb) {
    seq.subsamplingX = seq.subsamplingY = false;
  } else {
    bits.skip(1);  // color_range
    if (seq.profile == 0) {
      seq.subsamplingX = seq.subsamplingY = true;
    } else if (seq.profile == 1) {
      seq.subsamplingX = seq.subsamplingY = false;
    } else if (seq.bitDepth == 12) {
      seq.subsamplingX = bits.flag();
      seq.subsamplingY = seq.subsamplingX && bits.flag();
    } else {
      seq.subsamplingX = true;
      seq.subsamplingY = false;
    }
    if (seq.subsamplingX && seq.subsamplingY) bits.skip(2);  // chroma_sample_position
  }
  bits.skip(1);  // separate_uv_delta_q
}

// The first bits of a frame header: whether it is a shown key frame, or a frame decoded at all.
struct FrameStart {
  bool showExisting = false;
  bool shownKeyFrame = false;
};

FrameStart readFrameStart(ByteView payload, bool reducedStillPicture) {
  // A reduced still-picture header has no show_existing_frame or frame_type: every frame is a
  // shown key frame.
  if (reducedStillPicture) return {false, true};
  BitReader bits(payload);
  FrameStart start;
  start.showExisting = bits.flag();
  if (start.showExisting) return start;
  const uint32_t frameType = bits.bits(2);
  const bool showFrame = bits.flag();
  // A payload too short for these bits counts as not a shown key frame.
  start.shownKeyFrame = bits.ok() && frameType == kKeyFrame && showFrame;
  return start;
}

// The refresh_frame_flags of a frame header that does not show an existing frame: the header
// read as far as them under `seq`. No value where the header shows an existing frame or ends.
std::optional<uint32_t> refreshFlags(const Obu& obu, const SequenceHeader& seq) {
  constexpr uint32_t kIntraOnly = 2, kSwitch = 3;
  // Such frames carry no fields before refresh, and a shown key frame refreshes every slot.
  if (seq.reducedStillPicture) return 0xFF;  // a shown key frame
  BitReader bits(obu.payload);
  if (bits.flag()) return std::nullopt;  // show_existing_frame
  const uint32_t frameType = bits.bits(2);
  const bool intra = frameType == kKeyFrame || frameType == kIntraOnly;
  const bool showFrame = bits.flag();
  if (showFrame && seq.decoderModelInfo && !seq.equalPictureInterval) {
    bits.skip(seq.framePresentationTimeLength);  // temporal_point_info
  }
  if (!showFrame) bits.skip(1);  // showable_frame
  // Switch frames and shown key frames are error resilient without a bit; otherwise
  // error_resilient_mode is read.
  const bool errorResilient =
      frameType == kSwitch || (frameType == kKeyFrame && showFrame) || bits.flag();
  bits.skip(1);  // disable_cdf_update
  const bool screenContentTools =
      seq.forceScreenContentTools == 2 ? bits.flag() : seq.forceScreenContentTools == 1;
  if (screenContentTools && seq.forceIntegerMv == 2) bits.skip(1);  // force_integer_mv
  // A frameIdLength of 0 skips nothing.
  bits.skip(seq.frameIdLength);                                     // current_frame_id
  if (frameType != kSwitch) bits.skip(1);                           // frame_size_override_flag
  bits.skip(seq.orderHintBits);                                     // order_hint
  if (!intra && !errorResilient) bits.skip(3);                      // primary_ref_frame
  if (seq.decoderModelInfo && bits.flag()) {  // buffer_removal_time_present_flag
    for (const SequenceHeader::OperatingPoint& point : seq.operatingPoints) {
      if (!point.decoderModel) continue;
      // An idc of 0 covers every layer; otherwise bit temporalId and bit 8 + spatialId must both
      // be set: idc 0x103 with temporal 1, spatial 0 has bits 1 and 8 set, so its removal time is
      // present.
      const bool inTemporal = (point.idc >> obu.temporalId) & 1;
      const bool inSpatial = (point.idc >> (obu.spatialId + 8)) & 1;
      if (point.idc == 0 || (inTemporal && inSpatial)) bits.skip(seq.bufferRemovalTimeLength);
    }
  }
  const uint32_t flags =
      frameType == kSwitch || (frameType == kKeyFrame && showFrame) ? 0xFF : bits.bits(8);
  // An overrun gives no value, which readTemporalUnit counts as refreshing.
  if (!bits.ok()) return std::nullopt;
  return flags;
}

bool isFrameHeader(ObuType type) {
  // Redundant frame headers are left out, so a repeat is neither counted nor read.
  return type == ObuType::frame || type == ObuType::frameHeader;
}

}  // namespace

std::optional<Obu> ObuReader::next() {
  // failed_ is sticky: after one malformed OBU every later call returns nothing.
  if (failed_ || at_ >= bytes_.size()) return std::nullopt;
  const size_t begin = at_;
  const uint8_t header = bytes_[at_++];
  const bool extension = (header & 0x04) != 0;
  const bool hasSize = (header & 0x02) != 0;
  if ((header & 0x80) != 0 || (extension && at_ >= bytes_.size())) {
    failed_ = true;
    return std::nullopt;
  }
  const uint8_t ext = extension ? bytes_[at_++] : 0;
  // Without a size field the OBU runs to the end of the bytes.
  uint64_t size = bytes_.size() - at_;
  if (hasSize) {
    const std::optional<uint64_t> declared = readLeb128(bytes_, at_);
    // A declared size past the remaining bytes is malformed rather than clipped.
    if (!declared || *declared > bytes_.size() - at_) {
      failed_ = true;
      return std::nullopt;
    }
    size = *declared;
  }
  Obu obu;
  obu.type = static_cast<ObuType>((header >> 3) & 0x0F);
  // The extension byte holds temporal_id in its top three bits and spatial_id in the next two:
  // 0x48 gives temporal 2, spatial 1.
  obu.temporalId = ext >> 5;
  obu.spatialId = (ext >> 3) & 0x03;
  obu.payload = bytes_.subspan(at_, size);
  at_ += size;
  obu.whole = bytes_.subspan(begin, at_ - begin);
  return obu;
}

std::optional<SequenceHeader> readSequenceHeader(ByteView obu) {
  // Only the first OBU in `obu` is read; any bytes after it are ignored.
  ObuReader reader(obu);
  const std::optional<Obu> read = reader.next();
  if (!read || read->type != ObuType::sequenceHeader) return std::nullopt;
  BitReader bits(read->payload);
  SequenceHeader seq;
  seq.profile = static_cast<int>(bits.bits(3));
  bits.skip(1);  // still_picture
  seq.reducedStillPicture = bits.flag();
  if (seq.reducedStillPicture) {
    bits.skip(5);  // seq_level_idx[0]
  } else {
    int bufferDelayLength = 0;
    readTimingAndDecoderModel(bits, seq, bufferDelayLength);
    readOperatingPoints(bits, seq, bufferDelayLength);
  }
  // Bit counts and dimensions are both coded minus 1: widthBits 11 and a field of 1919 give
  // maxWidth 1920.
  const int widthBits = static_cast<int>(bits.bits(4)) + 1;
  const int heightBits = static_cast<int>(bits.bits(4)) + 1;
  seq.maxWidth = bits.bits(widthBits) + 1;
  seq.maxHeight = bits.bits(heightBits) + 1;
  readCodingTools(bits, seq);
  readColourConfig(bits, seq);
  seq.filmGrain = bits.flag();
  if (!bits.ok()) return std::nullopt;
  return seq;
}

TemporalUnit readTemporalUnit(ByteView temporalUnit, const SequenceHeader* sequence) {
  TemporalUnit out;
  const SequenceHeader* inForce = sequence;  // the caller's, then the unit's last one read
  bool unreadableBeforeFirstFrame = false;
  bool sawFrame = false;
  bool refreshesSome = false;
  ObuReader reader(temporalUnit);
  while (const std::optional<Obu> obu = reader.next()) {
    if (obu->type == ObuType::sequenceHeader) {
      if (std::optional<SequenceHeader> seq = readSequenceHeader(obu->whole)) {
        out.sequenceHeaders.push_back(std::move(*seq));
        inForce = &out.sequenceHeaders.back();
      } else if (!sawFrame) {
        unreadableBeforeFirstFrame = true;
      }
    } else if (isFrameHeader(obu->type)) {
      const bool reducedStillPicture = inForce && inForce->reducedStillPicture;
      const FrameStart start = readFrameStart(obu->payload, reducedStillPicture);
      // Only the first frame header decides whether the unit starts with a key frame.
      if (!sawFrame) out.startsWithKeyFrame = !unreadableBeforeFirstFrame && start.shownKeyFrame;
      sawFrame = true;
      if (!start.showExisting) ++out.framesDecoded;
      const std::optional<uint32_t> flags =
          inForce ? refreshFlags(*obu, *inForce) : std::optional<uint32_t>();
      // Flags that cannot be read, or a frame that shows an existing one, count as refreshing, so
      // refreshesNothing errs towards false.
      refreshesSome = refreshesSome || !flags || *flags != 0;
    }
  }
  out.malformed = reader.failed();
  // A malformed unit was not read to its end, so it never claims to refresh nothing.
  out.refreshesNothing = sawFrame && !refreshesSome && !out.malformed;
  return out;
}

bool startsWithKeyFrame(ByteView temporalUnit) {
  // No sequence header is passed, so a reduced still-picture stream is recognised only by a header
  // inside the unit.
  return readTemporalUnit(temporalUnit).startsWithKeyFrame;
}

int framesDecoded(ByteView temporalUnit) {
  return readTemporalUnit(temporalUnit).framesDecoded;
}

Stream splitTemporalUnits(ByteView stream) {
  Stream out;
  Bytes unit;
  auto finishUnit = [&] {
    // Empty units are skipped, so leading or back-to-back delimiters add nothing and keyframes
    // stays index-aligned with temporalUnits.
    if (unit.empty()) return;
    out.keyframes.push_back(startsWithKeyFrame(unit));
    out.temporalUnits.push_back(std::move(unit));
    // Clearing after the move leaves the buffer empty for the next unit.
    unit.clear();
  };
  ObuReader reader(stream);
  while (const std::optional<Obu> obu = reader.next()) {
    if (obu->type == ObuType::temporalDelimiter) {
      finishUnit();
      continue;
    }
    // Only the first sequence header is kept; later ones stay inside their units.
    if (obu->type == ObuType::sequenceHeader && out.sequenceHeader.empty()) {
      out.sequenceHeader.assign(obu->whole.begin(), obu->whole.end());
    }
    unit.insert(unit.end(), obu->whole.begin(), obu->whole.end());
  }
  // The last unit has no delimiter after it, so it is finished here, as is a unit cut short by a
  // malformed OBU.
  finishUnit();
  return out;
}

}  // namespace mosaickit::av1
