// Helpers of the controls' tests: painting onto images, pixel reads, screenshots of images.
#pragma once

#include "platform/testing/screenshots.h"
#include "platform/ui/ui.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <functional>
#include <string>

namespace hv::controls::testing {
inline QImage PaintImage(int w, int h, const std::function<void(CDC*)>& paint, QColor fill = Qt::white) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(fill);
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        paint(&dc);
    }
    return img;
}
inline COLORREF Pixel(const QImage& img, int x, int y) {
    return hv::ui::FromQColor(img.pixelColor(x, y));
}
inline QImage Grab(QWidget* w) {
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}
// Saves an image as a screenshot (through a label, as the saver takes widgets).
inline void SaveImageShot(const QImage& img, const std::string& name) {
    QLabel label;
    label.setPixmap(QPixmap::fromImage(img));
    label.resize(img.size());
    hv::testing::SaveScreenshot(&label, name);
}
} // namespace hv::controls::testing
