/*
 * Saves pictures of widgets as PNG files for the running test, and fails that test when a name or
 * a picture comes twice. SaveScreenshot grabs the widget and passes the image to
 * SaveScreenshotImage, which checks and writes it. What the test has saved so far sits in one
 * static record without a lock, so calls belong on one thread.
 */
#include "platform/testing/screenshots.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>

namespace hv::testing {
namespace {

// What the running test saved: names and picture digests.
struct Saved {
    std::string test;
    std::set<std::string> names;
    std::set<QByteArray> pictures;
};

// Parameterised tests have a slash in their names, which would act as a folder in the file path:
// "Sizes/Dialog.Opens/0" becomes "Sizes_Dialog.Opens_0".
std::string TestPrefix() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "no_test";
    std::string prefix = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : prefix)
        if (c == '/' || c == ' ') c = '_';
    return prefix;
}

} // namespace

std::string SaveScreenshot(QWidget* widget, const std::string& name) {
    const char* dir = getenv("HV_SCREENSHOTS");
    if (!dir || !*dir || !widget || name.empty()) return {};
    if (!widget->isVisible()) widget->show();
    return SaveScreenshotImage(widget->grab().toImage(), name);
}

std::string SaveScreenshotImage(const QImage& picture, const std::string& name) {
    const char* dir = getenv("HV_SCREENSHOTS");
    if (!dir || !*dir || name.empty()) return {};
    static Saved saved;
    const std::string test = TestPrefix();
    // A change of test name starts an empty record, so names and pictures may recur across tests.
    if (saved.test != test) saved = Saved{test, {}, {}};
    if (!saved.names.insert(name).second) {
        ADD_FAILURE() << "screenshot name \"" << name << "\" used twice in " << test;
        return {};
    }
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(picture.constBits()), picture.sizeInBytes()),
        QCryptographicHash::Sha256);
    // The size is part of the key because the digest covers bare bytes: blank 20x10 and 10x20
    // pictures at 4 bytes a pixel are both the same 800 bytes.
    if (!saved.pictures
             .insert(digest + QByteArray::number(picture.width()) + "x" +
                     QByteArray::number(picture.height()))
             .second) {
        ADD_FAILURE() << "screenshot \"" << name << "\" shows the same picture as an earlier one of " << test;
        return {};
    }
    QDir().mkpath(QString::fromUtf8(dir));
    const QString path = QString::fromUtf8(dir) + "/" + QString::fromStdString(test + "_" + name) + ".png";
    picture.save(path);
    return path.toStdString();
}

} // namespace hv::testing
