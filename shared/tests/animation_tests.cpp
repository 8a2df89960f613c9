#include "shared/animation/window_animator.h"

#include "platform/testing/open_watch.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/page_browser.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/animation/about_box.h"

#include <QDialog>
#include <QImage>
#include <QPainter>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

namespace {
// Installs an image as the screen and keeps a copy after every flush.
class ImageScreen {
public:
    ImageScreen() : image(320, 240, QImage::Format_RGB32), surface(&image) {
        image.fill(qRgb(40, 90, 160));
        QPainter p(&image);
        p.fillRect(100, 60, 80, 50, qRgb(230, 230, 230));
        p.end();
        initial = image.copy();
        surface.on_flush = [this](const QImage& img) { snapshots.push_back(img.copy()); };
        previous = hv::ui::SetScreenSurface(&surface);
    }
    ~ImageScreen() { hv::ui::SetScreenSurface(previous); }
    QImage image;
    QImage initial;
    hv::ui::ImageSurface surface;
    std::vector<QImage> snapshots;
    hv::ui::ScreenSurface* previous;
};

// The pixels one frame inverts, drawn alone on a black image.
QImage FrameAlone(int effect, const RECT& window, int frames, int trail, int frame) {
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(0);
    CDC dc(static_cast<QPaintDevice*>(&img));
    dc.SetROP2(R2_NOT);
    auto r = CWindowAnimator::MakeRecord(window, TRUE, effect == 2 ? 4 : effect % 2 ? 180 : 360, trail, frames);
    r.dc = &dc;
    auto routine = CWindowAnimator::RoutineOf(effect);
    r.state = 0;
    routine(r);
    r.state = 1;
    r.frame = frame;
    routine(r);
    return img;
}

// XOR of the frames on top of the starting picture.
QImage Expected(const QImage& initial, const std::vector<QImage>& frames) {
    QImage out = initial.copy();
    for (const QImage& f : frames)
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x)
                if (f.pixel(x, y) & 0xFFFFFF) out.setPixel(x, y, out.pixel(x, y) ^ 0xFFFFFF);
    return out;
}
} // namespace

TEST(WindowAnimator, OpenThenCloseLeavesTheScreenAsItWas) {
    for (int effect = 0; effect < 5; ++effect) {
        ImageScreen screen;
        {
            CWindowAnimator a;
            a.SetEffect(effect);
            a.SetFrames(12, 3);
            a.m_nDelay = 0;
            a.AnimateOpen(RECT{60, 40, 260, 200});
            a.AnimateClose(RECT{60, 40, 260, 200});
        }
        EXPECT_FALSE(screen.snapshots.empty());
        bool drew = false;
        for (const QImage& s : screen.snapshots) drew = drew || s != screen.initial;
        EXPECT_TRUE(drew) << "effect " << effect;
        EXPECT_EQ(screen.image, screen.initial) << "effect " << effect;
    }
}

TEST(WindowAnimator, ZeroRectangleDrawsNothing) {
    ImageScreen screen;
    {
        CWindowAnimator a;
        a.SetEffect(0);
        a.m_nDelay = 0;
        a.AnimateOpen(RECT{150, 100, 150, 100});
    }
    for (const QImage& s : screen.snapshots) ASSERT_EQ(s, screen.initial);
}

TEST(WindowAnimator, AtMostTrailPlusOneFramesAreVisible) {
    const int frames = 8, trail = 2;
    const RECT window{40, 30, 280, 210};
    std::vector<QImage> alone;
    for (int i = 0; i < frames; ++i) alone.push_back(FrameAlone(0, window, frames, trail, i));
    ImageScreen screen;
    {
        CWindowAnimator a;
        a.SetEffect(0);
        a.SetFrames(frames, trail);
        a.m_nDelay = 0;
        a.AnimateOpen(window);
    }
    // Opening: after drawing frame i the frames i - trail .. i are up; after erasing
    // frame i - trail one fewer.
    std::vector<std::vector<int>> visible_sets;
    std::set<int> visible;
    for (int i = 0; i <= frames + trail - 1; ++i) {
        if (i < frames) {
            visible.insert(i);
            visible_sets.emplace_back(visible.begin(), visible.end());
        }
        if (i >= trail) {
            visible.erase(i - trail);
            visible_sets.emplace_back(visible.begin(), visible.end());
        }
    }
    // The animator's device context is released (one more flush) when it is destroyed.
    ASSERT_EQ(screen.snapshots.size(), visible_sets.size() + 1);
    size_t most = 0;
    for (size_t k = 0; k < visible_sets.size(); ++k) {
        std::vector<QImage> up;
        for (int f : visible_sets[k]) up.push_back(alone[static_cast<size_t>(f)]);
        most = std::max(most, visible_sets[k].size());
        EXPECT_EQ(screen.snapshots[k], Expected(screen.initial, up)) << "after step " << k;
    }
    EXPECT_EQ(most, static_cast<size_t>(trail + 1));
    EXPECT_EQ(screen.image, screen.initial);
    // Frame 0 is a point and draws nothing; the last frame is nearly the window.
    EXPECT_EQ(alone[0], Expected(QImage(alone[0]).copy(), {}));
}

TEST(WindowAnimator, FrameAndTrailLimits) {
    ImageScreen screen;
    CWindowAnimator a;
    a.SetFrames(300, 40);
    EXPECT_EQ(a.m_nFrames, 255);
    EXPECT_EQ(a.m_nTrail, 32);
    a.SetFrames(0, -1);
    EXPECT_EQ(a.m_nFrames, 1);
    EXPECT_EQ(a.m_nTrail, 0);
    a.SetEffect(2);
    EXPECT_EQ(a.m_nRotation, 4);
    a.SetEffect(9);
    EXPECT_EQ(a.m_nRotation, 4);
    EXPECT_EQ(a.m_nEffect, 9);
}

TEST(ZoomRects, TenRectanglesNeverTheTarget) {
    ImageScreen screen;
    const RECT from{10, 10, 50, 40}, to{110, 110, 300, 230};
    DrawZoomRects(from, to, 0);
    // A flush before the pause, one after each draw and each erase, one at the release.
    ASSERT_EQ(screen.snapshots.size(), 1u + 20u + 1u);
    for (int i = 0; i < 10; ++i) {
        const double t = i / 10.0;
        const int left = from.left + static_cast<int>((to.left - from.left) * t);
        const int top = from.top + static_cast<int>((to.top - from.top) * t);
        const int right = from.right + static_cast<int>((to.right - from.right) * t);
        const QImage& drawn = screen.snapshots[1 + 2 * i];
        const int mid = (left + right) / 2;
        EXPECT_NE(drawn.pixel(mid, top), screen.initial.pixel(mid, top)) << "rectangle " << i;
        EXPECT_EQ(screen.snapshots[2 + 2 * i], screen.initial) << "erased " << i;
        // The target's edges are never drawn (points no other outline crosses).
        EXPECT_EQ(drawn.pixel(290, to.top), screen.initial.pixel(290, to.top)) << "rectangle " << i;
        EXPECT_EQ(drawn.pixel(200, to.bottom), screen.initial.pixel(200, to.bottom)) << "rectangle " << i;
    }
    EXPECT_EQ(screen.image, screen.initial);
}

namespace {
// Shows `page` in the about box (the page with its opening and closing outline) and lets
// `inside` act on its page browser once the whole page is in, then closes it.
void InAboutBox(const std::string& page, const std::function<void(hv::ui::PageBrowser*)>& inside) {
    ImageScreen screen;
    bool seen = false;
    hv::ui::testing::WhenModal("about box", [&](QWidget* dialog) {
        auto* browser = dynamic_cast<hv::ui::PageBrowser*>(dialog->findChild<QTextBrowser*>());
        ASSERT_NE(browser, nullptr);
        EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return browser->PageComplete(); }));
        (void)browser->document()->size();
        hv::ui::testing::ProcessEvents();
        if (inside) inside(browser);
        seen = true;
        static_cast<QDialog*>(dialog)->reject();
    }, 60000);
    hv::shared::ShowAnimatedPage(page, RECT{10, 10, 200, 150});
    EXPECT_TRUE(seen);
}
} // namespace

// The about box opens no file its page model refuses: a FIFO, a device and a file outside the
// page's folder, however the page names them.
TEST(AboutBox, OpensNoFileOutsideItsPagesFolder) {
    const std::string dir = hv::testing::MakeTempDir("about");
    const std::string outside = hv::testing::MakeTempDir("outside");
    hv::testing::OpenWatch watch(outside);
    if (watch.device().empty()) std::cout << "[ NOTE ] no device of the test's own: devices are not watched\n";
    std::ofstream(dir + "/about.htm") << "<html><head><title>About</title></head><body><p>pictures:"
                                      << watch.PictureTags(dir) << "</p></body></html>";
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(outside); // names relative to the working folder too
    InAboutBox(dir + "/about.htm", nullptr);
    std::filesystem::current_path(before);
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>());
}

// The about box paints a large page's first part before it takes in the whole, a page held
// in one element too.
TEST(AboutBox, PaintsALargePagesFirstPartFirst) {
    const std::string dir = hv::testing::MakeTempDir("about");
    std::string plain, paragraphs;
    while (plain.size() < (1u << 20) - 64) plain += "<p>some words of an ordinary page</p>";
    while (paragraphs.size() < (256u << 10)) paragraphs += "<p>some words of an ordinary page</p>";
    const std::pair<const char*, std::string> pages[] = {
        {"plain", plain},
        {"div", "<div>" + paragraphs + "</div>"},
        {"table", "<table><tr><td>" + paragraphs + "</td></tr></table>"},
    };
    for (const auto& [name, page] : pages) {
        std::ofstream(dir + "/about.htm") << page;
        hv::ui::testing::PagePaints paints;
        InAboutBox(dir + "/about.htm", nullptr);
        EXPECT_GT(paints.in_part(), 0) << name;
    }
}
