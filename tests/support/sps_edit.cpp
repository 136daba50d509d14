/*
 * Rewrites H.264 and H.265 sequence parameter sets for tests, and builds an AV1 sequence header or
 * a VP9 key frame with a chosen size. Each SPS edit first turns the payload into a bit vector:
 * `payloadBits` drops emulation prevention bytes and `withoutTrailing` drops the stop bit. A
 * `Reader` then walks the syntax and records the bit positions of the fields to replace. The
 * output vector copies the untouched ranges and re-encodes the replaced fields with `putUe`, and
 * `toNal` adds the header, stop bit, alignment and emulation prevention back. `editedJob` applies
 * the edit to a job's parameter set and repeats the edited set in front of the first frame.
 */
#include "support/sps_edit.h"

#include "mosaickit/annexb.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

using mosaickit::Bytes;
using mosaickit::ByteView;
using mosaickit::Codec;

using Bits = std::vector<bool>;

// The payload after the NAL header as bits, emulation prevention bytes removed.
Bits payloadBits(ByteView nal, size_t headerBytes) {
  Bits bits;
  int zeros = 0;
  for (size_t i = headerBytes; i < nal.size(); ++i) {
    // After two zero bytes, a 03 byte is emulation prevention and is dropped, so 00 00 03 01 gives
    // the bits of 00 00 01.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    for (int b = 7; b >= 0; --b) bits.push_back(((nal[i] >> b) & 1) != 0);
  }
  return bits;
}

// The bits before the RBSP stop bit.
Bits withoutTrailing(Bits bits) {
  while (!bits.empty() && !bits.back()) bits.pop_back();
  // Only zeros remain when the payload has no stop bit.
  if (bits.empty()) throw std::runtime_error("SPS without a stop bit");
  bits.pop_back();
  return bits;
}

// `header` followed by `bits`, a stop bit and alignment, with emulation prevention.
Bytes toNal(ByteView header, Bits bits) {
  // Adds the stop bit, then zero padding to a whole byte.
  bits.push_back(true);
  while (bits.size() % 8 != 0) bits.push_back(false);
  Bytes nal(header.begin(), header.end());
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>((byte << 1) | bits[i + b]);
    // Any byte from 00 to 03 that follows two zeros gets a 03 in front, so 00 00 01 is written 00
    // 00 03 01. The count restarts because the inserted 03 is not zero.
    if (zeros >= 2 && byte <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// Reads most significant bit first and throws when a field runs past the end. It keeps a
// reference, so the bit vector must outlive the reader.
class Reader {
 public:
  explicit Reader(const Bits& bits) : bits_(bits) {}
  size_t position() const { return at_; }

  unsigned u(int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= bits_.size()) throw std::runtime_error("SPS ends inside a field");
      v = (v << 1) | (bits_[at_++] ? 1u : 0u);
    }
    return v;
  }
  // Counts the leading zeros n, then returns 2^n - 1 plus the next n bits. For 00101, n is 2 and
  // the value is 3 + 1 = 4.
  unsigned ue() {
    int zeros = 0;
    while (u(1) == 0) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
  // The value is discarded, so the signed mapping is not needed: the code has the same length.
  void se() { ue(); }
  void skip(int count) { u(count); }

 private:
  const Bits& bits_;
  size_t at_ = 0;
};

void putBits(Bits& out, unsigned value, int count) {
  for (int b = count - 1; b >= 0; --b) out.push_back(((value >> b) & 1) != 0);
}

// Writes value + 1 in length + 1 bits after length zeros. For 4, coded is 101, length is 2 and the
// bits are 00101, the inverse of `ue`.
void putUe(Bits& out, unsigned value) {
  const unsigned coded = value + 1;
  int length = 0;
  while ((coded >> length) > 1) ++length;
  putBits(out, 0, length);
  putBits(out, coded, length + 1);
}

// Whole bytes of `bits`, most significant bit first. REQUIRES: a multiple of 8 bits.
Bytes toBytes(const Bits& bits) {
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>((byte << 1) | bits[i + b]);
    out.push_back(byte);
  }
  return out;
}

void append(Bits& out, const Bits& from, size_t begin, size_t end) {
  out.insert(out.end(), from.begin() + static_cast<ptrdiff_t>(begin),
             from.begin() + static_cast<ptrdiff_t>(end));
}

// --- H.264 ------------------------------------------------------------------------------------

void skipScalingList(Reader& r, int size) {
  // Deltas are coded in the signed Exp-Golomb mapping: odd codes are positive and even codes
  // negative, so 1 gives +1, 2 gives -1 and 3 gives +2. Once `next` reaches 0 no further delta is
  // read, and the sum wraps into 0..255.
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const unsigned code = r.ue();
      const int delta =
          (code & 1) != 0 ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// Up to the coded size fields; `chromaDepth` gets the bit range of bit_depth_chroma_minus8,
// where the profile has it.
void walkToH264Size(Reader& r, std::pair<size_t, size_t>& chromaDepth) {
  const unsigned profile = r.u(8);
  // Skips the 16 bits of constraint flags and level, then the parameter set id.
  r.skip(16);
  r.ue();
  // Only these profiles carry chroma format, bit depths and scaling matrices. The values are
  // distinct, so the body runs at most once; for other profiles `chromaDepth` keeps its (0, 0)
  // start, which `editH264` takes to mean the field is absent.
  for (unsigned p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
    if (p != profile) continue;
    const unsigned chroma = r.ue();
    if (chroma == 3) r.skip(1);
    r.ue();
    chromaDepth.first = r.position();
    r.ue();
    chromaDepth.second = r.position();
    r.skip(1);
    if (r.u(1) != 0) {
      // Eight lists, or twelve with 4:4:4; the first six are 4x4 lists of 16, the rest 8x8 lists
      // of 64.
      for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
        if (r.u(1) != 0) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();
  // Type 0 carries one lsb length, type 1 carries offsets and a cycle of offsets, and type 2
  // carries nothing more.
  const unsigned pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.skip(1);
    r.se();
    r.se();
    const unsigned cycle = r.ue();
    for (unsigned i = 0; i < cycle; ++i) r.se();
  }
  // Stops right at the width field.
  r.ue();
  r.skip(1);
}

void skipHrd(Reader& r) {
  // Reads the count, the two 4-bit scales, then rate, size and CBR flag per CPB, then the four
  // 5-bit delay and length fields.
  const unsigned count = r.ue() + 1;
  r.skip(8);
  for (unsigned i = 0; i < count; ++i) {
    r.ue();
    r.ue();
    r.skip(1);
  }
  r.skip(20);
}

// From after the size fields to the VUI's bitstream_restriction_flag.
void walkToH264Restriction(Reader& r, bool& framePictures) {
  // When frame_mbs_only_flag is 0, the height counts map units, which is why `editH264` refuses
  // size edits then.
  framePictures = r.u(1) != 0;
  if (!framePictures) r.skip(1);
  r.skip(1);
  if (r.u(1) != 0) {
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (r.u(1) == 0) throw std::runtime_error("H.264 SPS without VUI");
  // The u(8) is read only when the aspect flag is set; idc 255 adds 32 bits of sample aspect.
  if (r.u(1) != 0 && r.u(8) == 255) r.skip(32);
  if (r.u(1) != 0) r.skip(1);
  if (r.u(1) != 0) {
    r.skip(4);
    if (r.u(1) != 0) r.skip(24);
  }
  if (r.u(1) != 0) {
    r.ue();
    r.ue();
  }
  // Timing info: two 32-bit fields and a flag.
  if (r.u(1) != 0) r.skip(65);
  const bool nalHrd = r.u(1) != 0;
  if (nalHrd) skipHrd(r);
  const bool vclHrd = r.u(1) != 0;
  if (vclHrd) skipHrd(r);
  // The low-delay flag exists only when either HRD is present.
  if (nalHrd || vclHrd) r.skip(1);
  // pic_struct_present_flag; the reader now sits on bitstream_restriction_flag.
  r.skip(1);
}

void putRestriction(Bits& out, const ReorderDepth& depth) {
  putBits(out, 1, 1);  // bitstream_restriction_flag
  putBits(out, 1, 1);  // motion_vectors_over_pic_boundaries_flag
  putUe(out, 2);       // max_bytes_per_pic_denom
  putUe(out, 1);       // max_bits_per_mb_denom
  putUe(out, 16);      // log2_max_mv_length_horizontal
  putUe(out, 16);      // log2_max_mv_length_vertical
  putUe(out, depth.maxNumReorderFrames);
  putUe(out, depth.maxDecFrameBuffering);
}

Bytes editH264(ByteView sps, const SpsEdit& edit) {
  const Bits bits = withoutTrailing(payloadBits(sps, 1));
  Reader r(bits);
  std::pair<size_t, size_t> chromaDepth;
  walkToH264Size(r, chromaDepth);
  // A second of 0 means the walker never reached the chroma depth field.
  if (edit.chromaBitDepth && chromaDepth.second == 0) {
    throw std::runtime_error("H.264 profile without a chroma bit depth");
  }
  const size_t sizeBegin = r.position();
  const unsigned widthInMbs = r.ue() + 1;
  const unsigned heightInUnits = r.ue() + 1;
  const size_t sizeEnd = r.position();
  bool framePictures = true;
  walkToH264Restriction(r, framePictures);
  const size_t restrictionBegin = r.position();

  Bits out;
  if (edit.chromaBitDepth) {
    append(out, bits, 0, chromaDepth.first);
    // Stored minus 8, so depth 10 is written as ue(2).
    putUe(out, *edit.chromaBitDepth - 8);
    append(out, bits, chromaDepth.second, sizeBegin);
  } else {
    append(out, bits, 0, sizeBegin);
  }
  if (edit.codedSize) {
    if (!framePictures) throw std::runtime_error("size edit of a field-coded SPS");
    // Luma samples become macroblocks minus one: 1920 x 1088 gives 119 and 67.
    putUe(out, edit.codedSize->first / 16 - 1);
    putUe(out, edit.codedSize->second / 16 - 1);
  } else {
    putUe(out, widthInMbs - 1);
    putUe(out, heightInUnits - 1);
  }
  // Everything between the size and the restriction flag is copied as it was.
  append(out, bits, sizeEnd, restrictionBegin);
  if (edit.dropRestriction) {
    // The restriction ends both the VUI and this payload, so writing a 0 flag drops everything
    // after it.
    putBits(out, 0, 1);
  } else if (edit.reorder) {
    putRestriction(out, *edit.reorder);
  } else {
    append(out, bits, restrictionBegin, bits.size());
  }
  // Reuses the original one-byte NAL header.
  return toNal(sps.first(1), out);
}

// --- H.265 ------------------------------------------------------------------------------------

Bytes editH265(ByteView sps, const SpsEdit& edit) {
  if (edit.reorder || edit.dropRestriction) {
    throw std::runtime_error("H.265 reorder edits are not supported");
  }
  const Bits bits = withoutTrailing(payloadBits(sps, 2));
  Reader r(bits);
  // Skips the parameter set id (4 bits), reads the 3-bit sub-layer count minus one, which is also
  // the number of sub-layer entries, then skips the nesting flag and 96 bits of general profile,
  // tier and level.
  r.skip(4);
  const unsigned subLayers = r.u(3);
  r.skip(1);
  r.skip(96);
  std::vector<bool> profilePresent, levelPresent;
  for (unsigned i = 0; i < subLayers; ++i) {
    profilePresent.push_back(r.u(1) != 0);
    levelPresent.push_back(r.u(1) != 0);
  }
  // Reserved 2-bit slots pad the flags out to eight entries.
  if (subLayers > 0) r.skip(2 * static_cast<int>(8 - subLayers));
  for (unsigned i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue();
  // Skips the id; chroma format 3 is followed by the separate colour plane flag.
  if (r.ue() == 3) r.skip(1);
  const size_t sizeBegin = r.position();
  // Unlike H.264, the width and height are stored directly in luma samples.
  const unsigned width = r.ue();
  const unsigned height = r.ue();
  const size_t sizeEnd = r.position();
  if (r.u(1) != 0) {
    for (int i = 0; i < 4; ++i) r.ue();  // conformance window
  }
  r.ue();  // bit_depth_luma_minus8
  const size_t chromaDepthBegin = r.position();
  const unsigned chromaDepth = r.ue() + 8;
  const size_t chromaDepthEnd = r.position();

  Bits out;
  append(out, bits, 0, sizeBegin);
  putUe(out, edit.codedSize ? edit.codedSize->first : width);
  putUe(out, edit.codedSize ? edit.codedSize->second : height);
  append(out, bits, sizeEnd, chromaDepthBegin);
  // Without an edit the original depth is written back unchanged.
  putUe(out, edit.chromaBitDepth.value_or(chromaDepth) - 8);
  append(out, bits, chromaDepthEnd, bits.size());
  // H.265 NAL headers are two bytes.
  return toNal(sps.first(2), out);
}

}  // namespace

Bytes editSps(Codec codec, ByteView sps, const SpsEdit& edit) {
  // Any codec other than H.264 takes the H.265 path.
  return codec == Codec::h264 ? editH264(sps, edit) : editH265(sps, edit);
}

size_t spsIndex(Codec codec) {
  return codec == Codec::h264 ? 0 : 1;
}

mosaickit::Job editedJob(const Clip& clip, const SpsEdit& edit) {
  mosaickit::Job job = rowJob(clip, 64, 64);
  // A reference, so the edit replaces the job's own parameter set.
  Bytes& sps = job.paramSets[spsIndex(clip.codec)];
  sps = editSps(clip.codec, sps, edit);
  Bytes first;
  // The edited set, length-prefixed, goes in front of the first frame's data.
  mosaickit::appendLengthPrefixed(first, sps);
  first.insert(first.end(), job.frames[0].begin(), job.frames[0].end());
  job.frames[0] = std::move(first);
  return job;
}

Bytes av1SequenceHeader(unsigned width, unsigned height, unsigned level) {
  Bits bits;
  putBits(bits, 0, 3);      // seq_profile
  putBits(bits, 0, 2);      // still_picture, reduced_still_picture_header
  putBits(bits, 0, 2);      // timing_info_present_flag, initial_display_delay_present_flag
  putBits(bits, 0, 5);      // operating_points_cnt_minus_1
  putBits(bits, 0, 12);     // operating_point_idc
  putBits(bits, level, 5);  // seq_level_idx
  // seq_tier is present only for levels above 7.
  if (level > 7) putBits(bits, 0, 1);  // seq_tier
  putBits(bits, 15, 4);                // frame_width_bits_minus_1
  putBits(bits, 15, 4);                // frame_height_bits_minus_1
  // The size fields are 16 bits each and store the size minus one, so they reach 65536.
  putBits(bits, width - 1, 16);
  putBits(bits, height - 1, 16);
  putBits(bits, 0, 1);      // frame_id_numbers_present_flag
  putBits(bits, 0, 7);      // 128x128 superblocks ... dual filter
  putBits(bits, 1, 1);      // enable_order_hint
  putBits(bits, 0, 2);      // enable_jnt_comp, enable_ref_frame_mvs
  putBits(bits, 1, 1);      // seq_choose_screen_content_tools
  putBits(bits, 1, 1);      // seq_choose_integer_mv
  putBits(bits, 6, 3);      // order_hint_bits_minus_1
  putBits(bits, 0b011, 3);  // superres off, cdef and restoration on
  putBits(bits, 0, 3);      // 8-bit, not monochrome, no colour description
  putBits(bits, 0, 4);      // color_range, chroma_sample_position, separate_uv_delta_q
  putBits(bits, 0, 1);      // film_grain_params_present
  bits.push_back(true);     // trailing bits
  while (bits.size() % 8 != 0) bits.push_back(false);
  // The size byte holds the payload's byte count, which stays below 128, so a single byte
  // suffices.
  Bytes obu = {0x0A, static_cast<uint8_t>(bits.size() / 8)};
  const Bytes payload = toBytes(bits);
  obu.insert(obu.end(), payload.begin(), payload.end());
  return obu;
}

Bytes vp9KeyFrameOfSize(ByteView frame, unsigned width, unsigned height) {
  // Profile 0: 8 bits of frame marker, profile and flags, the 24-bit sync code, then the colour
  // space and range before the size.
  constexpr size_t kSizeAt = 8 + 24 + 4;
  Bits bits;
  for (uint8_t byte : frame) putBits(bits, byte, 8);
  // The length test comes first, so an empty frame throws before frame[0] is read. The high nibble
  // must be 8: the frame marker with profile 0.
  if (bits.size() < kSizeAt + 32 || (frame[0] & 0xF0) != 0x80) {
    throw std::runtime_error("not a VP9 profile 0 key frame");
  }
  Bits size;
  putBits(size, width - 1, 16);
  putBits(size, height - 1, 16);
  // Overwrites the 32 size bits in place, leaving every other bit as it was.
  std::copy(size.begin(), size.end(), bits.begin() + kSizeAt);
  return toBytes(bits);
}

}  // namespace testing_support
