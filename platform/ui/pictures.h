// Pictures from anyone (a page's pictures, the file dialog's preview): decoded only when the
// size their header states is at most a ceiling, so that a small file cannot make us
// allocate and decode without end (a header can state any size).
#pragma once

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <functional>
#include <string>

namespace hv::ui {
inline constexpr long long kMaxPicturePixels = 4096LL * 4096; // 64 MB decoded

// The picture, or a null image when the bytes state no size, a larger one, or do not decode.
QImage DecodeBoundedPicture(const QByteArray& bytes, long long max_pixels = kMaxPicturePixels);
// The same for a file: only a regular file (a link to one is followed) of at most
// `max_bytes` is read, and a FIFO or device is never waited on. Its ceiling of pixels may
// grow with the file's size (see PicturePixelsFor).
QImage ReadBoundedPicture(const std::string& path, size_t max_bytes,
                          const std::function<long long(size_t bytes)>& max_pixels);
// A ceiling that grows with the file, so decoding stays linear in what was read: at least
// kMaxPicturePixels, else `per_byte` pixels per byte of the file, up to `most`.
long long PicturePixelsFor(size_t bytes, long long per_byte, long long most);
} // namespace hv::ui
