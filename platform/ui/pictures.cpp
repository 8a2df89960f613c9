/*
 * Decodes pictures from memory or from files, with a ceiling on the bytes read and another on the
 * pixels decoded. A file's real size goes to the caller's function, which answers with the pixel
 * ceiling for that decode. Every failure gives a null image.
 */
#include "platform/ui/pictures.h"

#include "platform/files/files.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace hv::ui {

QImage DecodeBoundedPicture(const QByteArray& bytes, long long max_pixels) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // The size from the header: a picture that does not state it is not decoded.
    const QSize size = reader.size();
    // Widened before multiplying: 65536 by 65536 would overflow an int.
    if (!size.isValid() || size.isEmpty() || static_cast<long long>(size.width()) * size.height() > max_pixels)
        return {};
    QImage image = reader.read();
    // Checked again on the decoded image, whose size need not be the header's.
    if (image.isNull() || static_cast<long long>(image.width()) * image.height() > max_pixels) return {};
    return image;
}

long long PicturePixelsFor(size_t bytes, long long per_byte, long long most) {
    // The clamp to 2^40 bytes keeps the product from overflowing for ordinary `per_byte` values.
    const long long grown = static_cast<long long>(std::min<size_t>(bytes, 1ull << 40)) * per_byte;
    return std::min(most, std::max(kMaxPicturePixels, grown));
}

QImage ReadBoundedPicture(const std::string& path, size_t max_bytes,
                          const std::function<long long(size_t bytes)>& max_pixels) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real) return {};
    std::string data;
    if (files::ReadRegularFile(real.get(), max_bytes, &data) != ERROR_SUCCESS) return {};
    return DecodeBoundedPicture(QByteArray::fromStdString(data), max_pixels(data.size()));
}
} // namespace hv::ui
