// Image of the primary display, and PNG files of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The primary display at its full resolution: the primary output of the X screen when the
// server names one (RandR), else the whole root window. nullopt with `why` when there is no X
// display or the image cannot be read.
std::optional<RgbImage> capturePrimaryDisplay(std::string* why);

// Writes the image as PNG to a new file at `path`: the file is created exclusively (an existing
// file or link there is an error, never followed or overwritten) and removed again when writing
// fails. `why` gets the reason of a failure; `exists` is set when the name was taken.
bool writePngFile(const std::string& path, const RgbImage& image, std::string* why,
                  bool* exists = nullptr);

// Reads a PNG file into 8-bit RGB (tests and checks); nullopt when it is no readable PNG.
std::optional<RgbImage> readPngFile(const std::string& path);

}  // namespace qm::platform
