// A sheet put together by the tool from cells that the daemon made one by one: for a sheet whose
// frames one job cannot carry (the runs of exact thumbnails), each cell's JPEG is decoded into its
// place and the whole is encoded once, as the daemon encodes the sheets it makes itself.
//
// One thread per SheetCanvas. Errors: SheetError, one line naming the TurboJPEG call that failed.

#ifndef GRIDWRIGHT_TOOLS_SHEET_CANVAS_H_
#define GRIDWRIGHT_TOOLS_SHEET_CANVAS_H_

#include <stdexcept>

#include "mosaickit/compositor.h"
#include "mosaickit/protocol.h"
#include "mosaickit/turbojpeg_handle.h"

namespace sprites {

class SheetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SheetCanvas {
 public:
  // A black sheet of columns x rows cells of cellW x cellH pixels. Throws SheetError when no
  // decompressor can be had.
  SheetCanvas(int columns, int rows, int cellW, int cellH);

  // Decodes `jpeg`, a cell of cellW x cellH, into the cell at `column`, `row`.
  void paste(int column, int row, const mosaickit::Bytes& jpeg);

  // The sheet as a JPEG of the job quality `quality` (FFmpeg's quantiser scale, 2 to 31).
  mosaickit::Bytes encode(int quality) const;

 private:
  int cellW_, cellH_;
  mosaickit::BGRAImage image_;
  mosaickit::TjHandle decoder_;  // one for every cell
};

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_SHEET_CANVAS_H_
