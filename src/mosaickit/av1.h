// AV1's bitstream units as a job carries them: OBUs (open bitstream units) in the low-overhead
// format that MP4 and Matroska samples and .obu files hold (each OBU with its size field), a
// temporal unit per frame of the job, and the sequence header OBU as the job's one parameter set.
//
// The parent's side splits .obu streams into temporal units; the daemon reads a temporal unit's
// sequence headers and whether it starts with a key frame shown at once (a random access point).
// Plain functions over caller-owned bytes: any thread. Nothing here throws for bad input: bytes
// that hold no OBUs give an empty result, a header that cannot be read gives no value.

#ifndef MOSAICKIT_AV1_H_
#define MOSAICKIT_AV1_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "mosaickit/protocol.h"

namespace mosaickit::av1 {

enum class ObuType : uint8_t {
  sequenceHeader = 1,
  temporalDelimiter = 2,
  frameHeader = 3,
  tileGroup = 4,
  metadata = 5,
  frame = 6,
  redundantFrameHeader = 7,
  tileList = 8,
  padding = 15,
};

struct Obu {
  ObuType type = ObuType::padding;
  ByteView whole;                     // the header, the size field and the payload
  ByteView payload;                   // after the header and the size field
  int temporalId = 0, spatialId = 0;  // from the extension header; 0 without one
};

// Reads the OBUs of a sample or stream in order, up to its end or to the first OBU that is
// malformed (a forbidden bit set, a size that runs past the end). An OBU without a size field
// runs to the end, as the last OBU of a sample may. Borrows the bytes; allocates nothing.
class ObuReader {
 public:
  explicit ObuReader(ByteView bytes) : bytes_(bytes) {}
  std::optional<Obu> next();
  // Whether the reader stopped at a malformed OBU rather than at the end.
  bool failed() const { return failed_; }

 private:
  ByteView bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

// What a sequence header declares about the frames that follow it.
struct SequenceHeader {
  int profile = 0;
  bool reducedStillPicture = false;
  uint32_t maxWidth = 0;  // the largest frame, in luma samples
  uint32_t maxHeight = 0;
  int bitDepth = 8;
  bool monochrome = false;
  bool subsamplingX = true;  // 4:2:0 when both, 4:2:2 when only X, 4:4:4 when neither
  bool subsamplingY = true;
  bool filmGrain = false;  // frames may carry film grain for the decoder to add

  // What reading a frame header up to its refresh_frame_flags takes.
  struct OperatingPoint {
    uint32_t idc = 0;
    bool decoderModel = false;  // decoder_model_present_for_this_op
  };
  std::vector<OperatingPoint> operatingPoints;
  bool decoderModelInfo = false;
  bool equalPictureInterval = false;
  int bufferRemovalTimeLength = 0;
  int framePresentationTimeLength = 0;
  int frameIdLength = 0;            // 0: no frame ids
  int forceScreenContentTools = 2;  // 2: chosen per frame
  int forceIntegerMv = 2;           // 2: chosen per frame
  int orderHintBits = 0;
};

// Reads a sequence header OBU (`obu` whole: header, optional size field, payload) through its
// film grain flag. No value when it is not a sequence header or ends too soon.
std::optional<SequenceHeader> readSequenceHeader(ByteView obu);

// What a temporal unit holds, read in one pass over its OBUs.
struct TemporalUnit {
  // Whether no later unit can use a frame of it as a reference: it decodes frames and each of
  // their headers reads with refresh_frame_flags 0. False where that cannot be known (no
  // sequence header in force, a header that does not read, a frame that shows an existing one,
  // which for a key frame refreshes every slot).
  bool refreshesNothing = false;
  // Whether it begins with a key frame that is shown at once: no frame after it refers to one
  // before it, so a decoder can start there. A sequence header in the unit is read for a reduced
  // still-picture stream (every frame a shown key frame). False for a malformed unit.
  bool startsWithKeyFrame = false;
  // How many frames it decodes: its frame headers that are not a repeat of an earlier one and do
  // not show an existing frame.
  int framesDecoded = 0;
  // The sequence headers it carries that read whole, in order.
  std::vector<SequenceHeader> sequenceHeaders;
  // Whether an OBU could not be read (ObuReader::failed): what follows it was not looked at, so
  // nothing above describes the whole unit.
  bool malformed = false;
};

// `sequence` is the sequence header in force before the unit (the job's, or the last one in
// band), for reading frame headers; one inside the unit takes over from where it stands.
TemporalUnit readTemporalUnit(ByteView temporalUnit, const SequenceHeader* sequence = nullptr);

// readTemporalUnit(temporalUnit).startsWithKeyFrame, and .framesDecoded.
bool startsWithKeyFrame(ByteView temporalUnit);
int framesDecoded(ByteView temporalUnit);

struct Stream {
  // The first sequence header OBU, whole, as a job carries it.
  Bytes sequenceHeader;
  // One entry per temporal unit, its OBUs as they came without the temporal delimiter.
  std::vector<Bytes> temporalUnits;
  std::vector<bool> keyframes;  // startsWithKeyFrame of each unit
};

// Splits a low-overhead OBU stream (a .obu file: temporal delimiters between temporal units,
// every OBU with its size field) into temporal units. Stops at the first malformed OBU.
Stream splitTemporalUnits(ByteView stream);

}  // namespace mosaickit::av1

#endif  // MOSAICKIT_AV1_H_
