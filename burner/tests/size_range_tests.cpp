// The capacity bar drawn into an image and read back pixel by pixel.
#include "burner/size_range.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

const COLORREF kBlue = RGB(35, 126, 216);
const COLORREF kAmber = RGB(247, 200, 10);
const COLORREF kRed = RGB(218, 17, 5);

// The burner's CD scale.
void CdScale(CSizeRange& bar) {
    bar.SetMax(750);
    bar.SetTickStep(20);
    bar.SetLabelStep(100);
    bar.SetUnit("MB");
    bar.ClearMarkers();
    bar.ClearRanges();
    bar.AddRange(0, kBlue);
    bar.AddMarker(670, kAmber, 0);
    bar.AddRange(670, kAmber);
    bar.AddMarker(700, kRed, 0);
    bar.AddRange(700, kRed);
}

class Bar : public ::testing::Test {
protected:
    // 750 pixels wide: one pixel per MB on the CD scale.
    QImage Paint(CSizeRange& bar, int width = 750, int height = 40) {
        QImage img(width, height, QImage::Format_RGB32);
        img.fill(Qt::white);
        CDC dc(&img);
        bar.Paint(&dc, width, height);
        return img;
    }
    static COLORREF At(const QImage& img, int x, int y) {
        QRgb p = img.pixel(x, y);
        return RGB(qRed(p), qGreen(p), qBlue(p));
    }
    // The middle of the band, away from ticks and shadow.
    static constexpr int kBandY = 8;
};

TEST_F(Bar, ZonesFillFromTheirStartToThePosition) {
    CSizeRange bar;
    CdScale(bar);
    struct Case {
        int pos;
        int x;
        COLORREF colour;
    } cases[] = {
        {690, 300, kBlue},  {690, 665, kBlue}, {690, 680, kAmber}, {690, 688, kAmber},
        {720, 690, kAmber}, {720, 710, kRed},  {720, 718, kRed},
    };
    for (const auto& c : cases) {
        bar.SetPos(c.pos);
        QImage img = Paint(bar);
        EXPECT_EQ(At(img, c.x, kBandY), c.colour) << "position " << c.pos << " at x " << c.x;
    }
    // Beyond the position nothing is filled.
    bar.SetPos(690);
    QImage img = Paint(bar);
    EXPECT_EQ(At(img, 695, kBandY), GetSysColor(COLOR_BTNFACE));
}

TEST_F(Bar, PositionBeyondTheMaximumFillsToTheEndAndIsKept) {
    CSizeRange bar;
    CdScale(bar);
    bar.SetPos(900);
    QImage img = Paint(bar);
    EXPECT_EQ(At(img, 745, kBandY), kRed);
    EXPECT_EQ(At(img, 100, kBandY), kBlue);
    EXPECT_EQ(bar.GetPos(), 900);
}

TEST_F(Bar, TicksLabelsAndEmptyCases) {
    CSizeRange bar;
    CdScale(bar);
    bar.SetPos(0);
    QImage img = Paint(bar);
    const int tick_y = 3; // inside the top fifth (ticks) and half (labels)
    // Minor ticks every 20 MB: 0 to 720 (750 / 20 = 37 ticks).
    for (int mb : {20, 40, 660, 720})
        EXPECT_NE(At(img, mb, tick_y), GetSysColor(COLOR_BTNFACE)) << mb;
    EXPECT_EQ(At(img, 740, tick_y), GetSysColor(COLOR_BTNFACE));
    // Label lines reach half the height; 700 lies left of 95 % of 750 pixels.
    EXPECT_NE(At(img, 700, 15), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(At(img, 720, 15), GetSysColor(COLOR_BTNFACE));
    // Markers are drawn down the whole height.
    EXPECT_NE(At(img, 670, 38), GetSysColor(COLOR_BTNFACE));

    CSizeRange none;
    none.SetMax(100);
    none.SetTickStep(200);
    none.SetPos(50);
    QImage plain = Paint(none, 100, 40);
    for (int x = 0; x < 100; x += 7)
        for (int y = 0; y < 40; y += 5)
            ASSERT_EQ(At(plain, x, y), GetSysColor(COLOR_BTNFACE)) << x << "," << y;
}

// The first label lies on the bar's left edge: it is drawn whole, not cut in half.
TEST_F(Bar, TheLabelAtTheLeftEdgeIsWhole) {
    CSizeRange bar;
    CdScale(bar);
    const QImage img = Paint(bar);
    QImage alone(100, 40, QImage::Format_RGB32);
    alone.fill(Qt::white);
    {
        CDC dc(&alone);
        CFont font;
        font.CreateFont(15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        CFont* old = dc.SelectObject(&font);
        dc.FillSolidRect(RECT{0, 0, 100, 40}, GetSysColor(COLOR_BTNFACE));
        dc.SetBkMode(TRANSPARENT);
        dc.TextOut(0, 24, "0MB");
        dc.SelectObject(old);
    }
    // Text pixels below the label lines (from 60 % of the height), left of the next label.
    const auto inked = [](const QImage& i) {
        int n = 0;
        for (int y = 24; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                if (qGray(i.pixel(x, y)) < 128) ++n;
        return n;
    };
    ASSERT_GT(inked(alone), 20);
    EXPECT_GE(inked(img), inked(alone) * 9 / 10);
}

TEST_F(Bar, DvdScaleShowsNoAmberBand) {
    CSizeRange bar;
    bar.SetMax(4800);
    bar.SetTickStep(100);
    bar.SetLabelStep(500);
    bar.SetUnit("MB");
    bar.AddRange(0, kBlue);
    bar.AddMarker(4200, kAmber, 0);
    bar.AddRange(4200, kAmber);
    bar.AddMarker(4200, kRed, 0);
    bar.AddRange(4200, kRed);
    bar.SetPos(4500);
    QImage img = Paint(bar, 480, 40); // ten MB per pixel
    EXPECT_EQ(At(img, 400, kBandY), kBlue);
    EXPECT_EQ(At(img, 440, kBandY), kRed);
}

} // namespace
