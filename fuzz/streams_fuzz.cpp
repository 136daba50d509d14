// The readers of a codec's bitstream units that run on what a parent or a file sends, before any
// decoder does: AV1 OBUs, sequence headers and frame headers (to their refresh_frame_flags), VP9
// superframe indexes, frame headers and IVF files, H.264/H.265 Annex-B streams and which of their
// access units later ones may refer to. Whatever the bytes, they must end without
// a crash or a read outside them, and what they hand back must lie within the input. The first
// byte picks the codec for the Annex-B splitter.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "mosaickit/annexb.h"
#include "mosaickit/av1.h"
#include "mosaickit/vp9.h"

namespace {

using namespace mosaickit;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

void readAv1(ByteView bytes) {
  av1::ObuReader reader(bytes);
  while (const std::optional<av1::Obu> obu = reader.next()) {
    check(within(obu->whole, bytes) && within(obu->payload, obu->whole));
    if (obu->type == av1::ObuType::sequenceHeader) {
      if (const std::optional<av1::SequenceHeader> seq = av1::readSequenceHeader(obu->whole)) {
        check(seq->maxWidth >= 1 && seq->maxHeight >= 1);
        check(seq->bitDepth == 8 || seq->bitDepth == 10 || seq->bitDepth == 12);
      }
    }
  }
  check(av1::framesDecoded(bytes) >= 0);
  av1::startsWithKeyFrame(bytes);
  // Frame headers read as far as their refresh_frame_flags, under each sequence header the
  // bytes hold in turn.
  std::optional<av1::SequenceHeader> inForce;
  for (const Bytes& unit : av1::splitTemporalUnits(bytes).temporalUnits) {
    const av1::TemporalUnit read = av1::readTemporalUnit(unit, inForce ? &*inForce : nullptr);
    check(!read.refreshesNothing || read.framesDecoded > 0);
    if (!read.sequenceHeaders.empty()) inForce = read.sequenceHeaders.back();
  }
  const av1::Stream split = av1::splitTemporalUnits(bytes);
  check(split.keyframes.size() == split.temporalUnits.size());
  size_t total = 0;
  for (const Bytes& unit : split.temporalUnits) total += unit.size();
  check(total <= bytes.size());
}

void readVp9(ByteView bytes) {
  size_t total = 0;
  for (ByteView frame : vp9::framesOf(bytes)) {
    check(within(frame, bytes));
    total += frame.size();
    if (const std::optional<vp9::FrameHeader> header = vp9::readFrameHeader(frame)) {
      check(!header->width || (*header->width >= 1 && *header->width <= 65536));
    }
  }
  check(total <= bytes.size());
  vp9::startsWithKeyFrame(bytes);
  const vp9::IvfStream ivf = vp9::splitIvf(bytes);
  size_t ivfTotal = 0;
  for (const Bytes& frame : ivf.frames) ivfTotal += frame.size() + 12;
  check(ivfTotal <= bytes.size());
}

void readAnnexB(Codec codec, ByteView bytes) {
  for (ByteView nal : splitNalUnits(bytes)) check(within(nal, bytes));
  const AnnexBStream stream = splitAnnexB(codec, bytes);
  check(stream.keyframes.size() == stream.accessUnits.size());
  // Which access units a later one may refer to, and RASL pictures, as a job's run is read.
  const std::vector<ByteView> units(stream.accessUnits.begin(), stream.accessUnits.end());
  check(mayBeReferenced(codec, stream.paramSets, units).size() == units.size());
  for (ByteView unit : units) isRaslSample(codec, unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView bytes(data + 1, size - 1);
  readAv1(bytes);
  readVp9(bytes);
  readAnnexB((data[0] & 1) ? Codec::h265 : Codec::h264, bytes);
  return 0;
}
