// Writes the decode target's seeds from the test clips: usage make_decode_seeds OUTDIR.
// Each clip gives a seed for each path (whole runner, decoder alone), in one fit size each.

#include <cstdio>
#include <fstream>
#include <string>

#include "decode_input.h"
#include "support/clips.h"

// Builds a DecodeCase from each entry's test clip, keeping only the entry's first access units,
// and writes it through encodeDecodeInput twice, once for each path, into OUTDIR; then reports how
// many files it wrote.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_decode_seeds OUTDIR\n");
    return 2;
  }
  struct Seed {
    const char* clip;
    size_t units;  // the clip's first access units only
    int fit;
    bool skipFirst;
  };
  // Fit must stay within 0 to 3, because encodeDecodeInput shifts it into bits 2-3 and a 4 would
  // set bit 4, the skip flag.
  const Seed seeds[] = {
      {"h264_bframes", 10, 0, false},
      {"h265_bframes", 10, 2, false},
      {"h264_bframes", 4, 1, true},
      {"h265_bframes", 4, 3, true},
      {"h264_crop_420", 2, 1, false},
      {"h264_crop_444", 2, 0, false},
      {"h265_crop_422_main10", 2, 2, false},
      {"h264_rgb_640x360_full", 3, 3, false},
      {"h265_rgb_640x360_main10", 3, 0, false},
      {"av1_420", 6, 2, false},
      {"av1_444_10bit", 4, 1, true},
      {"vp9_420", 6, 0, false},
      {"vp9_444_10bit", 4, 3, true},
  };
  int written = 0;
  for (const Seed& seed : seeds) {
    const testing_support::Clip clip = testing_support::loadClip(seed.clip);
    decode_fuzz::DecodeCase c;
    c.codec = clip.codec;
    c.fit = seed.fit;
    c.skipFirst = seed.skipFirst;
    c.paramSets = clip.paramSets;
    // When a clip has fewer access units than asked for, it gives them all, though the file name
    // still carries the asked-for count.
    c.units.assign(clip.accessUnits.begin(),
                   clip.accessUnits.begin() + std::min(seed.units, clip.accessUnits.size()));
    for (bool direct : {false, true}) {
      c.direct = direct;
      // The unit count keeps names apart when one clip is used twice: "h264_bframes-10-runner" and
      // "h264_bframes-4-runner".
      const std::string path = std::string(argv[1]) + "/" + seed.clip + "-" +
                               std::to_string(seed.units) + (direct ? "-decoder" : "-runner");
      const mosaickit::Bytes bytes = decode_fuzz::encodeDecodeInput(c);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      ++written;
    }
  }
  std::printf("wrote %d seeds\n", written);
  return 0;
}
