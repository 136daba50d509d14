// VP9's bitstream units as a job carries them: one frame of the job is one container sample, a
// superframe with its hidden frames included; a VP9 job has no parameter sets. IVF files, which
// the ffmpeg command and libvpx write, hold such samples one after another.
//
// The parent's side reads IVF files; the daemon reads each sample's frame headers for the
// picture sizes they declare and whether a sample starts with a key frame (a random access
// point).
// Plain functions over caller-owned bytes: any thread. Nothing here throws for bad input: a
// header that cannot be read gives no value, a file that is no IVF file an empty stream.

#ifndef MOSAICKIT_VP9_H_
#define MOSAICKIT_VP9_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mosaickit/protocol.h"

namespace mosaickit::vp9 {

// A sample as its trailing superframe index describes it. An index is one when its marker byte
// stands at both of its ends; its sizes must then add up to the bytes before it exactly, else
// it is broken (a decoder would cut the sample where the sizes say and decode what it finds).
struct Superframe {
  std::vector<ByteView> frames;  // the listed frames; the sample whole without an index
  bool brokenIndex = false;      // an index whose sizes do not add up; `frames` is empty
};
Superframe readSuperframe(ByteView sample);

// The frames of a sample: those its superframe index lists, or the sample whole when it has no
// index or a broken one. The views point into `sample`.
std::vector<ByteView> framesOf(ByteView sample);

// The start of a frame's uncompressed header.
struct FrameHeader {
  int profile = 0;
  bool showExisting = false;  // the frame only shows one decoded before
  bool keyFrame = false;
  bool intraOnly = false;
  bool showFrame = false;
  // The size the frame states, when it states one (key and intra-only frames always; inter
  // frames when they take none of their references' sizes).
  std::optional<uint32_t> width, height;
};

// Reads the uncompressed header of one frame up to its size. No value when the frame is too
// short or is no VP9 frame (a wrong frame marker or sync code).
std::optional<FrameHeader> readFrameHeader(ByteView frame);

// Whether a sample's first frame is a key frame: a decoder can start there.
bool startsWithKeyFrame(ByteView sample);

struct IvfStream {
  std::string fourcc;  // "VP90", "AV01", ...
  uint16_t width = 0, height = 0;
  std::vector<Bytes> frames;  // one per IVF frame, in file order
};

// Reads an IVF file: its 32-byte header, then frames of a 12-byte header (size, timestamp) and
// their bytes. Stops at the first frame that runs past the end; no frames for a file that does not
// begin with the IVF signature.
IvfStream splitIvf(ByteView file);

}  // namespace mosaickit::vp9

#endif  // MOSAICKIT_VP9_H_
