// Fuzz target: a picture from anyone, decoded as a page's picture or the file dialog's
// preview is (the format from its content, its size from its header).
#include "platform/testing/sandbox.h"
#include "platform/ui/pictures.h"

#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    hv::testing::ProcessSandbox();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)hv::ui::DecodeBoundedPicture(bytes);
    return 0;
}
