// Writes one gridwright job frame to standard output: the keyframes of a stream laid out in one
// grid. The stream is a raw H.264 or H.265 stream (Annex-B, as `ffmpeg -f h264` or `-f hevc`
// writes it), an AV1 OBU stream (`ffmpeg -f obu`), or VP9 or AV1 in IVF (`ffmpeg -f ivf`).
//
//   make_job clip.h264 [--columns N] [--fit WxH] [--quality Q] > job.bin
//   make_job clip.h264 | gridwright | describe_frames --save out/
//
// The codec comes from the file name: .h265 or .hevc for H.265, .obu for AV1, .ivf for what the
// IVF header names (VP90 or AV01), anything else H.264.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "mosaickit/annexb.h"
#include "mosaickit/av1.h"
#include "mosaickit/frame_io.h"
#include "mosaickit/protocol.h"
#include "mosaickit/vp9.h"

namespace {

using namespace mosaickit;

struct Options {
  std::string input;
  int columns = 5;
  int fitW = 160, fitH = 90;
  int quality = 5;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr, "make_job: %s\nusage: make_job INPUT [--columns N] [--fit WxH] [--quality Q]\n", why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--columns" && hasValue) {
      o.columns = std::atoi(argv[++i]);
    } else if (arg == "--fit" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &o.fitW, &o.fitH) != 2) usage("bad --fit");
    } else if (arg == "--quality" && hasValue) {
      o.quality = std::atoi(argv[++i]);
    } else if (o.input.empty() && arg[0] != '-') {
      o.input = arg;
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.input.empty()) usage("no input");
  if (o.columns < 1) usage("bad --columns");
  return o;
}

// A stream of any codec as a job carries it. AnnexBStream holds every codec's parts.
AnnexBStream av1Stream(av1::Stream split) {
  AnnexBStream stream;
  stream.codec = Codec::av1;
  if (!split.sequenceHeader.empty()) stream.paramSets = {std::move(split.sequenceHeader)};
  stream.accessUnits = std::move(split.temporalUnits);
  stream.keyframes = std::move(split.keyframes);
  return stream;
}

// The samples of an IVF file: VP9 frames, or AV1 temporal units, whose sequence header is the
// first one they carry.
AnnexBStream ivfStream(const Bytes& bytes) {
  vp9::IvfStream ivf = vp9::splitIvf(bytes);
  AnnexBStream stream;
  stream.codec = ivf.fourcc == "AV01" ? Codec::av1 : Codec::vp9;
  for (const Bytes& sample : ivf.frames) {
    stream.keyframes.push_back(isRandomAccessSample(stream.codec, sample));
    if (stream.codec != Codec::av1 || !stream.paramSets.empty()) continue;
    av1::ObuReader obus(sample);
    while (const std::optional<av1::Obu> obu = obus.next()) {
      if (obu->type != av1::ObuType::sequenceHeader) continue;
      stream.paramSets = {Bytes(obu->whole.begin(), obu->whole.end())};
      break;
    }
  }
  stream.accessUnits = std::move(ivf.frames);
  return stream;
}

AnnexBStream readStream(const std::string& path, const Bytes& bytes) {
  if (path.ends_with(".obu")) return av1Stream(av1::splitTemporalUnits(bytes));
  if (path.ends_with(".ivf")) return ivfStream(bytes);
  const bool h265 = path.ends_with(".h265") || path.ends_with(".hevc");
  return splitAnnexB(h265 ? Codec::h265 : Codec::h264, bytes);
}

Job keyframeJob(const AnnexBStream& stream, const Options& o) {
  Job job;
  job.codec = static_cast<uint8_t>(stream.codec);
  job.paramSets = stream.paramSets;
  job.fitW = job.cellW = o.fitW;
  job.fitH = job.cellH = o.fitH;
  job.quality = o.quality;
  for (size_t k = 0; k < stream.accessUnits.size() && job.frames.size() < blackCell; ++k) {
    if (stream.keyframes[k]) job.frames.push_back(stream.accessUnits[k]);
  }
  const int count = static_cast<int>(job.frames.size());
  const int columns = std::min(o.columns, std::max(count, 1));
  const int rows = std::max((count + columns - 1) / columns, 1);
  Level level{columns, rows, std::vector<uint16_t>(static_cast<size_t>(columns * rows), blackCell)};
  for (int k = 0; k < count; ++k) level.indices[static_cast<size_t>(k)] = static_cast<uint16_t>(k);
  job.levels = {level};
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::ifstream in(options.input, std::ios::binary);
  if (!in) usage(("cannot read " + options.input).c_str());
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const AnnexBStream stream = readStream(options.input, bytes);
  const Job job = keyframeJob(stream, options);
  std::fprintf(stderr, "make_job: %zu frames, %zu keyframes in the job\n",
               stream.accessUnits.size(), job.frames.size());
  try {
    FrameWriter(STDOUT_FILENO).send(Frame{static_cast<uint8_t>(FrameType::job), 1, job.encode()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_job: %s\n", e.what());
    return 1;
  }
  return 0;
}
