// The screen outside windows: the surface that desktop drawing lands on.
#include "platform/ui/gdi.h"

#include <QApplication>
#include <QBitmap>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace hv::ui {
void ScreenSurface::Wait(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, std::max<int>(1, ms - int(t.elapsed())));
        else break;
    }
}

QPaintDevice* ImageSurface::Device() { return image_; }
void ImageSurface::Flush() {
    if (on_flush) on_flush(*image_);
}
RECT ImageSurface::Bounds() const { return RECT{0, 0, image_->width(), image_->height()}; }

namespace {
// The frames of desktop drawing shown in a click-through window above everything else:
// its image starts black, inverted pixels become visible lines. The window is shaped to
// those pixels rather than translucent: without a compositor a translucent window is drawn
// opaque, and a full-screen one would black out the whole screen.
class OverlayWidget : public QWidget {
public:
    OverlayWidget()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                               Qt::WindowTransparentForInput) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_ShowWithoutActivating);
        QScreen* s = QGuiApplication::primaryScreen();
        setGeometry(s ? s->geometry() : QRect(0, 0, 1024, 768));
        image = QImage(size(), QImage::Format_RGB32);
        image.fill(0);
    }
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QImage mask = image.createMaskFromColor(0xFF000000u, Qt::MaskInColor);
        p.setClipRegion(QRegion(QBitmap::fromImage(mask)));
        p.fillRect(rect(), Qt::black);
    }
};

class OverlaySurface : public ScreenSurface {
public:
    QPaintDevice* Device() override {
        Ensure();
        return &widget_->image;
    }
    void Flush() override {
        Ensure();
        const QImage mask = widget_->image.createMaskFromColor(0xFF000000u, Qt::MaskInColor);
        const QRegion drawn(QBitmap::fromImage(mask));
        // Hide the overlay again once nothing is drawn on it.
        if (drawn.isEmpty()) {
            widget_->hide();
            return;
        }
        widget_->setMask(drawn);
        if (!widget_->isVisible()) widget_->show();
        widget_->update();
        QCoreApplication::processEvents();
    }
    RECT Bounds() const override {
        QScreen* s = QGuiApplication::primaryScreen();
        const QRect g = s ? s->geometry() : QRect(0, 0, 1024, 768);
        return RECT{g.left(), g.top(), g.right() + 1, g.bottom() + 1};
    }

private:
    void Ensure() {
        if (!widget_) widget_ = new OverlayWidget;
    }
    OverlayWidget* widget_ = nullptr;
};

ScreenSurface* g_surface = nullptr;
} // namespace

ScreenSurface* SetScreenSurface(ScreenSurface* surface) {
    std::swap(surface, g_surface);
    return surface;
}

ScreenSurface* CurrentScreenSurface() {
    if (g_surface) return g_surface;
    static OverlaySurface overlay;
    return &overlay;
}
} // namespace hv::ui

HDC GetDC(HWND hwnd) {
    if (hwnd) return nullptr; // only the screen is drawn on outside paint handlers
    auto* dc = new CDC(hv::ui::CurrentScreenSurface()->Device());
    return dc->GetSafeHdc();
}

int ReleaseDC(HWND, HDC dc) {
    if (!dc) return 0;
    delete CDC::FromHandle(dc);
    hv::ui::CurrentScreenSurface()->Flush();
    return 1;
}

void GdiFlush() { hv::ui::CurrentScreenSurface()->Flush(); }

std::vector<hv::ui::AnimatedRectsCall>& hv::ui::AnimatedRectsCalls() {
    static std::vector<AnimatedRectsCall> calls;
    return calls;
}

BOOL DrawAnimatedRects(HWND hwnd, int animation, const RECT* from, const RECT* to) {
    if (!from || !to) return FALSE;
    hv::ui::AnimatedRectsCalls().push_back({hwnd, animation, *from, *to});
    return TRUE;
}
