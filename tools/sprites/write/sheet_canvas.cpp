/*
 * Builds a sheet by decoding each cell's JPEG directly into its place in one BGRA image, then
 * encoding the whole once. Every paste reuses the constructor's decompressor.
 */
#include "write/sheet_canvas.h"

#include <turbojpeg.h>

#include <string>

#include "mosaickit/jpeg.h"

namespace sprites {

SheetCanvas::SheetCanvas(int columns, int rows, int cellW, int cellH)
    : cellW_(cellW),
      cellH_(cellH),
      image_(int64_t{columns} * cellW, int64_t{rows} * cellH),
      decoder_(tjInitDecompress()) {
  if (!decoder_) throw SheetError("tjInitDecompress: " + std::string(tjGetErrorStr()));
}

void SheetCanvas::paste(int column, int row, const mosaickit::Bytes& jpeg) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The header is checked before decoding, so a JPEG of another size is rejected rather than
  // written past its cell.
  if (tjDecompressHeader3(decoder_.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width != cellW_ || height != cellH_) {
    throw SheetError("tjDecompressHeader3: not a cell of " + std::to_string(cellW_) + "x" +
                     std::to_string(cellH_));
  }
  // Byte offset of the cell's top-left pixel at 4 bytes per pixel. For example, row 1, column 2,
  // 160x90 cells and an 800-wide sheet give (90*800 + 320)*4 = 289280.
  uint8_t* at = image_.pixels().data() +
                (int64_t{row} * cellH_ * image_.width() + int64_t{column} * cellW_) * 4;
  // Using the sheet's rowBytes as the pitch lands each decoded row in the sheet's own row instead
  // of packing the rows together.
  if (tjDecompress2(decoder_.get(), jpeg.data(), jpeg.size(), at, width,
                    static_cast<int>(image_.rowBytes()), height, TJPF_BGRA, 0) != 0) {
    throw SheetError("tjDecompress2: " + std::string(tjGetErrorStr2(decoder_.get())));
  }
}

mosaickit::Bytes SheetCanvas::encode(int quality) const {
  try {
    return mosaickit::JPEG::encode(image_, mosaickit::JPEG::quality(quality));
  } catch (const mosaickit::JobError& e) {
    throw SheetError(e.message());
  }
}

}  // namespace sprites
