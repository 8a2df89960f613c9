#include "platform/testing/screenshots.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>

namespace hv::testing {
std::string SaveScreenshot(QWidget* widget, const std::string& name) {
    const char* dir = getenv("HV_SCREENSHOTS");
    if (!dir || !*dir || !widget) return {};
    QDir().mkpath(QString::fromUtf8(dir));
    const QString path = QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png";
    if (!widget->isVisible()) widget->show();
    widget->grab().save(path);
    return path.toStdString();
}
} // namespace hv::testing
