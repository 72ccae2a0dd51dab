/*
 * Turns text into a QR code PNG held in a string. libqrencode builds the module grid, QRCodePNG
 * paints it scaled and centred onto a white grey-scale pixel square, and EncodePNG streams those
 * pixels through libpng into memory. Failures of either library come back as base::Error results;
 * the QRcode is released by a unique_ptr with QRFree, and EncodePNG destroys its libpng structures
 * on each return, the setjmp error path included.
 */
#include "localui/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace localui {
namespace {

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// libpng write callback: the io pointer is the output string given to png_set_write_fn, so each
// encoded chunk is appended to it.
void AppendBytes(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
// Nothing to flush: the output is an in-memory string.
void NoFlush(png_structp) {}

base::Result<std::string> EncodePNG(const std::vector<uint8_t>& pixels, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Error("png: cannot start encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Error("png: cannot start encoder");
  }
  std::string out;
  std::vector<png_const_bytep> rows(static_cast<size_t>(size));
  // One byte per pixel, so row y starts at y*size; pixels must hold size*size bytes.
  for (int y = 0; y < size; ++y) rows[static_cast<size_t>(y)] = pixels.data() + static_cast<size_t>(y) * size;
  // libpng longjmps back here on any write error; the structures are freed and an error returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Error("png: encoding failed");
  }
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(size));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

base::Result<std::string> QRCodePNG(std::string_view text, int size) {
  std::string copy(text);  // qrencode wants a terminated string
  // Version 0 lets qrencode pick the smallest symbol that fits; the final 1 keeps the text
  // case-sensitive.
  std::unique_ptr<QRcode, QRFree> qr(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) return base::Error("qrencode: cannot encode text");
  const int modules = qr->width;
  // Example: size 256 with 25 modules gives scale 256/33 = 7, a 175-pixel grid and offset
  // (256-175)/2 = 40, wider than the 28-pixel quiet zone.
  const int scale = size / (modules + 8);  // room for a 4-module quiet zone on each side
  if (scale < 1) return base::Errorf("qrencode: {} modules do not fit in {} pixels", modules, size);
  const int offset = (size - modules * scale) / 2;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size, 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // The low bit of each qrencode byte marks a dark module.
      if (!(qr->data[my * modules + mx] & 1)) continue;
      for (int y = 0; y < scale; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(offset + my * scale + y) * size + offset + mx * scale;
        std::fill(row, row + scale, 0x00);
      }
    }
  }
  return EncodePNG(pixels, size);
}

}  // namespace localui
