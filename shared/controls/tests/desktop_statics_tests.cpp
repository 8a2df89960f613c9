// Static texts as a real desktop shows them (an X server of the test's own with a window
// manager): a plain label's text cells have the dialog's own background, never a highlight.
#include "platform/testing/screenshots.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/ui.h"
#include "shared/controls/statics.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

namespace {

class Dialog : public CWnd {
public:
    Dialog() {
        CreateEx(0, nullptr, "Labels", WS_OVERLAPPED | WS_VISIBLE, 80, 80, 360, 160, nullptr, 0);
    }
};

// The colour most pixels of `area` have.
QRgb CommonColour(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb common = 0;
    int most = -1;
    for (const auto& [colour, count] : counts)
        if (count > most) most = count, common = colour;
    return common;
}

// "More about this computer:" and the labels of the cleanup page and the selected-files
// dialog are colour statics: blue text whose cells are filled, with the dialog's face.
TEST(DesktopStatics, ColourStaticTextCellsHaveTheDialogsBackground) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Dialog dialog;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.widget()));
    HWND made = nullptr;
    {
        CWnd maker;
        maker.CreateEx(0, "Static", "More about this computer:", WS_CHILD | WS_VISIBLE, 10, 20, 300, 20,
                       dialog.m_hWnd, 1118);
        made = maker.Detach();
    }
    CColorStatic label;
    ASSERT_TRUE(label.SubclassWindow(made));
    label.widget()->update();
    QTest::qWait(200);
    const QImage screen =
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    hv::testing::SaveScreenshotImage(screen, "colour_static");
    QWidget* w = label.widget();
    const QFontMetrics fm(w->font());
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    const QRect cells(at.x(), at.y(), fm.horizontalAdvance(QStringLiteral("More about this computer:")),
                      fm.height());
    const QPoint outside = dialog.widget()->mapToGlobal(QPoint(330, 120));
    const QRgb face = screen.pixel(outside), behind = CommonColour(screen, cells);
    EXPECT_EQ(QColor(behind).name().toStdString(), QColor(face).name().toStdString())
        << "the label's text cells are not drawn on the dialog's background";
}

} // namespace
