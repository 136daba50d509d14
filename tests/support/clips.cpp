/*
 * Finds a named test clip in the clips directory, reads it and splits it into a Clip, choosing the
 * splitter by file extension: AV1 for .obu, VP9 for .ivf, and Annex-B for everything else.
 * loadClip then rejects clips with no access units, or, for any codec but VP9, an empty first
 * parameter set. rowJob turns a loaded Clip into a single-level job over all its frames. The
 * remaining readers load companion files that share the clip's name.
 */
#include "support/clips.h"

#include "mosaickit/annexb.h"
#include "mosaickit/av1.h"
#include "mosaickit/vp9.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

using mosaickit::Bytes;
using mosaickit::Codec;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read clip file " + path);
  // The stream-buffer iterators copy every byte as it is, with no whitespace skipping, so binary
  // streams arrive whole.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

mosaickit::Job rowJob(const Clip& clip, int fitW, int fitH) {
  mosaickit::Job job;
  job.codec = static_cast<uint8_t>(clip.codec);
  job.paramSets = clip.paramSets;
  job.fitW = job.cellW = fitW;
  job.fitH = job.cellH = fitH;
  job.quality = 5;
  job.frames = clip.accessUnits;
  // The indices start empty and the loop fills them with 0..n-1, so a three-frame clip gives {0,
  // 1, 2}.
  mosaickit::Level level{static_cast<int>(job.frames.size()), 1, {}};
  for (size_t k = 0; k < job.frames.size(); ++k) level.indices.push_back(static_cast<uint16_t>(k));
  job.levels = {level};
  return job;
}

std::string clipPath(std::string_view name) {
  const std::string base = std::string(GRIDWRIGHT_CLIPS_DIR) + "/" + std::string(name);
  // The first extension that exists wins, in this order; if none exists, the .h264 path is
  // returned without being checked.
  for (const char* extension : {".h265", ".obu", ".ivf"}) {
    if (std::filesystem::exists(base + extension)) return base + extension;
  }
  return base + ".h264";
}

Clip readClipFile(const std::string& path) {
  if (path.ends_with(".obu")) {
    mosaickit::av1::Stream stream = mosaickit::av1::splitTemporalUnits(readFile(path));
    return Clip{Codec::av1,
                {std::move(stream.sequenceHeader)},
                std::move(stream.temporalUnits),
                std::move(stream.keyframes)};
  }
  if (path.ends_with(".ivf")) {
    // VP9 carries no parameter sets, so keyframes are worked out per sample rather than taken from
    // the splitter.
    Clip clip{Codec::vp9, {}, mosaickit::vp9::splitIvf(readFile(path)).frames, {}};
    for (const Bytes& sample : clip.accessUnits) {
      clip.keyframes.push_back(mosaickit::vp9::startsWithKeyFrame(sample));
    }
    return clip;
  }
  // Any extension other than .obu, .ivf or .h265 is read as H.264.
  const Codec codec = path.ends_with(".h265") ? Codec::h265 : Codec::h264;
  mosaickit::AnnexBStream stream = mosaickit::splitAnnexB(codec, readFile(path));
  return Clip{codec, std::move(stream.paramSets), std::move(stream.accessUnits),
              std::move(stream.keyframes)};
}

Clip loadClip(std::string_view name) {
  const std::string path = clipPath(name);
  const Clip clip = readClipFile(path);
  // VP9 clips never carry parameter sets, so only the access-unit check applies to them.
  const bool setsExpected = clip.codec != Codec::vp9;
  if ((setsExpected && (clip.paramSets.empty() || clip.paramSets[0].empty())) ||
      clip.accessUnits.empty()) {
    throw std::runtime_error("clip without parameter sets or access units: " + path);
  }
  return clip;
}

std::vector<int> loadDisplayOrder(std::string_view name) {
  const std::string path = std::string(GRIDWRIGHT_CLIPS_DIR) + "/" + std::string(name) + ".order";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Reads whitespace-separated integers until end of file or the first token that is not an
  // integer.
  return std::vector<int>(std::istream_iterator<int>(in), std::istream_iterator<int>());
}

Bytes loadReferenceDecode(std::string_view name) {
  return readFile(std::string(GRIDWRIGHT_CLIPS_DIR) + "/" + std::string(name) + ".yuv");
}

}  // namespace testing_support
