// What a sequence parameter set declares about the pictures that follow it: their coded size,
// and for H.264 whether frame numbers may skip. Read by the daemon before a decoder sees the
// set, so that a set declaring pictures larger than the daemon decodes is refused before
// anything is allocated for them, and so that a gap the stream does not allow is taken for a
// picture missing from the run.
//
// Plain functions over caller-owned bytes: any thread. Nothing here throws: a set that cannot
// be read gives no value.

#ifndef MOSAICKIT_SPS_H_
#define MOSAICKIT_SPS_H_

#include <cstdint>
#include <optional>

#include "mosaickit/protocol.h"

namespace mosaickit {

// A picture's coded size in luma samples: the whole decoded picture, before the display window
// crops it.
struct CodedSize {
  int64_t width = 0;
  int64_t height = 0;

  int64_t samples() const { return width * height; }
  friend bool operator==(const CodedSize&, const CodedSize&) = default;
};

// Whether `nal` (one NAL unit, header first, no length prefix or start code) is a sequence
// parameter set of `codec`; for AV1, whether it is a sequence header OBU. VP9 has none.
bool isSequenceParameterSet(Codec codec, ByteView nal);

// The coded size an H.264 or H.265 sequence parameter set declares (emulation prevention bytes
// are skipped), or the largest frame an AV1 sequence header OBU allows. No value when `nal` is not
// an SPS of `codec` or ends before its size fields.
std::optional<CodedSize> declaredSize(Codec codec, ByteView nal);

// Whether an H.264 sequence parameter set lets frame_num skip values
// (gaps_in_frame_num_value_allowed_flag: pictures left out of the stream on purpose). No value
// when `nal` is not an H.264 SPS or ends before the flag's field.
std::optional<bool> allowsFrameNumGaps(ByteView nal);

}  // namespace mosaickit

#endif  // MOSAICKIT_SPS_H_
