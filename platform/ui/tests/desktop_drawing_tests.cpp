// Drawing that only a real desktop shows: these tests run on an X server of their own with a
// window manager and no compositor (a DESKTOP test program), and read the screen itself.
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/frame.h"
#include "platform/ui/gdi.h"
#include "platform/ui/help.h"
#include "platform/ui/testing/ui_testing.h"

#include <QElapsedTimer>
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <functional>

namespace {

#define SKIP_WITHOUT_DESKTOP()                                                                          \
    do {                                                                                                \
        const std::string missing = hv::testing::TestDesktopMissing();                                  \
        if (!missing.empty()) GTEST_SKIP() << missing;                                                  \
    } while (0)

QImage Screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// Waits (bounded) until the screen shows what `shown` looks for; gives the last picture.
QImage ScreenWhen(const std::function<bool(const QImage&)>& shown) {
    QElapsedTimer waited;
    waited.start();
    QImage picture = Screen();
    while (!shown(picture) && waited.elapsed() < 10000) {
        QTest::qWait(20);
        picture = Screen();
    }
    return picture;
}

bool IsWhite(QRgb pixel) {
    return qRed(pixel) > 240 && qGreen(pixel) > 240 && qBlue(pixel) > 240;
}
bool IsBlack(QRgb pixel) {
    return qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16;
}

// The frames an animation draws on the screen (the About box's opening rectangles) are
// inverted lines over whatever is shown; the rest of the screen stays as it was. A
// translucent full-screen window would turn it black where no compositor runs.
TEST(DesktopDrawing, ScreenFramesLeaveTheRestOfTheScreenAlone) {
    SKIP_WITHOUT_DESKTOP();
    QWidget under;
    QPalette white;
    white.setColor(QPalette::Window, Qt::white);
    under.setPalette(white);
    under.setAutoFillBackground(true);
    under.setWindowTitle(QStringLiteral("under the frames"));
    under.setGeometry(60, 60, 500, 400);
    under.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
    const QPoint inside = under.mapToGlobal(QPoint(250, 200)), corner = under.mapToGlobal(QPoint(60, 60));
    const QPoint on_line = under.mapToGlobal(QPoint(100, 150));
    ASSERT_TRUE(IsWhite(ScreenWhen([&](const QImage& s) { return IsWhite(s.pixel(inside)); }).pixel(inside)));

    auto frame = [&] {
        HDC hdc = GetDC(nullptr);
        ASSERT_NE(hdc, nullptr);
        CDC* dc = CDC::FromHandle(hdc);
        dc->SetROP2(R2_NOT);
        const QPoint a = under.mapToGlobal(QPoint(100, 100)), b = under.mapToGlobal(QPoint(400, 300));
        POINT corners[] = {{a.x(), a.y()}, {b.x(), a.y()}, {b.x(), b.y()}, {a.x(), b.y()}, {a.x(), a.y()}};
        dc->Polyline(corners, 5);
        ReleaseDC(nullptr, hdc);
    };
    frame();
    const QImage drawn = ScreenWhen([&](const QImage& s) { return IsBlack(s.pixel(on_line)); });
    hv::testing::SaveScreenshotImage(drawn, "frame_drawn");
    EXPECT_TRUE(IsBlack(drawn.pixel(on_line))) << "the frame is not on the screen";
    EXPECT_TRUE(IsWhite(drawn.pixel(inside))) << "inside the frame the window is covered";
    EXPECT_TRUE(IsWhite(drawn.pixel(corner))) << "outside the frame the window is covered";
    // Drawn again, the frame is gone and the screen is as it was.
    frame();
    const QImage undone = ScreenWhen([&](const QImage& s) { return IsWhite(s.pixel(on_line)); });
    EXPECT_TRUE(IsWhite(undone.pixel(on_line)));
    EXPECT_TRUE(IsWhite(undone.pixel(inside)));
}

// A message box is as wide as its caption: a short message under a long caption is not
// cut to "Com…ed" in the window manager's title bar.
TEST(DesktopMessageBoxes, AShortMessageKeepsItsCaptionWhole) {
    SKIP_WITHOUT_DESKTOP();
    const QString caption = QStringLiteral("Compare Files: the comparison is completed");
    int width = 0;
    hv::ui::testing::WhenModal("short_message", [&width](QWidget* w) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        width = w->width();
        hv::testing::TestDesktopServer()->SaveScreen("short_message_screen");
        qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(MessageBox(nullptr, "Done.", caption.toUtf8().constData(), MB_OK), IDOK);
    EXPECT_GT(width, QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(caption) + 60);
}

// A tint2 panel on the test's desktop, with a notification area and the strip it keeps for
// itself; its process id (the caller ends it), or -1.
pid_t StartPanel(const std::string& position, const std::string& width) {
    const std::string folder = hv::testing::MakeTempDir("tint2");
    const std::string config = folder + "/tint2rc";
    std::ofstream(config) << "panel_items = S\npanel_position = " << position << " horizontal\npanel_size = "
                          << width << " 30\nstrut_policy = follow_size\nsystray_padding = 2 2 2\n"
                          << "systray_icon_size = 22\n";
    const pid_t panel = fork();
    if (panel == 0) {
        setenv("DISPLAY", hv::testing::TestDesktopServer()->DisplayName().c_str(), 1);
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        execlp("tint2", "tint2", "-c", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return panel;
}

// The help, asked for from the main window, comes in front of it and takes the keyboard.
TEST(DesktopHelp, TheHelpWindowOpensInFrontOfTheMainWindow) {
    SKIP_WITHOUT_DESKTOP();
    // A panel across the top (tint2, when installed) keeps its strip: the help stays out of it.
    const pid_t panel = hv::testing::HaveProgram("tint2") ? StartPanel("top center", "100%") : -1;
    QElapsedTimer placed;
    placed.start();
    while (panel > 0 && QGuiApplication::primaryScreen()->availableGeometry().top() == 0 && placed.elapsed() < 10000)
        QTest::qWait(50);
    const std::string page = hv::testing::MakeTempDir("help") + "/QUOVAN.chm";
    std::ofstream(page) << "<html><head><title>Halvorn Help</title></head><body><p>Contents</p></body></html>";
    QWidget main;
    main.setWindowTitle(QStringLiteral("main window"));
    main.setGeometry(40, 40, 600, 450);
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    HWND help = HtmlHelp(nullptr, page.c_str(), HH_DISPLAY_TOPIC, 0);
    ASSERT_NE(help, nullptr);
    QWidget* window = QApplication::activeWindow();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000 && (window = QApplication::activeWindow()) == &main)
        QTest::qWait(20);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Halvorn Help");
    // Whole, frame and all, inside the screen's free area (a panel keeps its own strip).
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << "frame at " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " outside " << area.x()
        << "," << area.y() << " " << area.width() << "x" << area.height();
    hv::testing::TestDesktopServer()->SaveScreen("help_in_front");
    window->close();
    if (panel > 0) {
        kill(panel, SIGTERM);
        waitpid(panel, nullptr, 0);
    }
}

// A start-up balloon points at its tray icon: never at the screen's corner, where the icon
// sits before the notification area has placed it. This desktop has no notification area,
// so the icon never gets a place and the balloon goes to the notification service.
TEST(DesktopTray, ABalloonWaitsForItsIconsPlace) {
    SKIP_WITHOUT_DESKTOP();
    hv::ui::SetTrayAvailability(true);
    std::vector<hv::ui::Balloon> seen;
    hv::ui::SetBalloonHook([&seen](const hv::ui::Balloon& b) { seen.push_back(b); });
    {
        CTrayIcon tray;
        ASSERT_TRUE(tray.Create("tray", nullptr, 0, 0, 0, 0));
        ASSERT_TRUE(tray.icon()->geometry().isEmpty());
        tray.ShowBalloonTip("Disks are mounted", "Halvorn", NIIF_INFO, 1000);
        EXPECT_TRUE(seen.empty()) << "the balloon went out before its icon had a place";
        QElapsedTimer waited;
        waited.start();
        while (seen.empty() && waited.elapsed() < 10000)
            QTest::qWait(20);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].in_tray);
        EXPECT_EQ(seen[0].text, "Disks are mounted");
    }
    hv::ui::SetBalloonHook(nullptr);
    hv::ui::SetTrayAvailability(std::nullopt);
}

// With a notification area on the desktop (tint2, when installed), a balloon asked for as
// the icon is made, as the program's start-up balloon is, goes out only once the area has
// placed the icon: where the icon then stays, not the screen's corner.
TEST(DesktopTray, AStartUpBalloonPointsAtTheIconsPlaceInTheArea) {
    SKIP_WITHOUT_DESKTOP();
    if (!hv::testing::HaveProgram("tint2")) GTEST_SKIP() << "tint2 is not installed (package tint2)";
    const pid_t panel = StartPanel("bottom right", "40%");
    ASSERT_GT(panel, 0);
    QElapsedTimer waited;
    waited.start();
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 20000)
        QTest::qWait(50);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        kill(panel, SIGTERM);
        waitpid(panel, nullptr, 0);
        GTEST_SKIP() << "tint2 gave no notification area";
    }
    QRect at_delivery;
    std::vector<hv::ui::Balloon> seen;
    CTrayIcon tray;
    hv::ui::SetBalloonHook([&](const hv::ui::Balloon& b) {
        seen.push_back(b);
        at_delivery = tray.icon()->geometry();
    });
    ASSERT_TRUE(tray.Create("tray", nullptr, 0, 0, 0, 0));
    tray.ShowBalloonTip("Disks are mounted", "Halvorn", NIIF_INFO, 1000);
    waited.restart();
    while (seen.empty() && waited.elapsed() < 10000)
        QTest::qWait(20);
    QTest::qWait(500);
    const QRect settled = tray.icon()->geometry();
    hv::testing::TestDesktopServer()->SaveScreen("tray_icon_placed");
    hv::ui::SetBalloonHook(nullptr);
    kill(panel, SIGTERM);
    waitpid(panel, nullptr, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].in_tray);
    const auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    EXPECT_NE(at_delivery.topLeft(), QPoint(0, 0)) << text(at_delivery);
    EXPECT_EQ(at_delivery, settled) << text(at_delivery) << " then " << text(settled);
}

} // namespace
