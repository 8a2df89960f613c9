/*
 * Checks the gradient arithmetic first as plain data and then as painted pixels. CGradientEngine
 * turns colour stops and weights into a list of bands, each a colour with a length, and the tests
 * compare those lists with hand-worked numbers before looking at drawn images. CProgressPainter is
 * tested for its position, range, segment and text rules, and then through Draw into images whose
 * single pixels are read back. The tests share no objects, but steps within one test build on the
 * state left by earlier steps, so their order matters.
 */
#include "shared/controls/gradient_painter.h"
#include "shared/controls/tests/test_util.h"

#include <gtest/gtest.h>

using namespace hv::controls::testing;

namespace {
// The lengths added up give the number of pixels a list covers, which must equal the requested
// range whatever the number of bands. An empty list gives 0.
int Total(const GradientBandList& b) {
    int n = 0;
    for (auto& x : b)
        n += x.length;
    return n;
}
} // namespace

TEST(GradientEngine, TwoEqualStopsGiveOneBandPerSegment) {
    CGradientEngine e;
    e.SetColors(3, RGB(10, 20, 30), RGB(10, 20, 30), RGB(10, 20, 30));
    GradientBandList bands;
    // An end of -1 means the whole length, and UINT_MAX leaves the number of bands unlimited.
    // Three stops make two segments of 200 / 2 = 100 pixels, and with no colour change inside a
    // segment one band is enough.
    e.BuildBands(bands, 200, 0, -1, UINT_MAX);
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0], (GradientBand{RGB(10, 20, 30), 100}));
    EXPECT_EQ(bands[1], (GradientBand{RGB(10, 20, 30), 100}));
}

TEST(GradientEngine, BlackToWhiteBandCounts) {
    CGradientEngine e;
    e.SetColors(2, RGB(0, 0, 0), RGB(255, 255, 255));
    GradientBandList small;
    e.BuildBands(small, 100, 0, -1, UINT_MAX);
    // There are 255 colour steps but only 100 pixels, so the pixels set the limit and each one
    // becomes its own band.
    ASSERT_EQ(small.size(), 100u);
    for (size_t i = 0; i < small.size(); ++i)
        EXPECT_EQ(small[i].length, 1) << i;
    // Step i adds (int)(i * 255 / 100) to every channel.
    EXPECT_EQ(small[0].colour, RGB(0, 0, 0));
    EXPECT_EQ(small[1].colour, RGB(2, 2, 2));
    // 99 * 255 / 100 = 252.45, cut to 252: the last band stops short of the final stop's colour.
    EXPECT_EQ(small[99].colour, RGB(252, 252, 252));

    GradientBandList large;
    e.BuildBands(large, 1000, 0, -1, UINT_MAX);
    // With more pixels than colour steps, the channel difference of 255 sets the number of bands.
    ASSERT_EQ(large.size(), 255u);
    for (auto& b : large)
        EXPECT_TRUE(b.length == 3 || b.length == 4);
    // 1000 / 255 is about 3.92, so lengths of 3 and 4 are mixed; the rounding must neither lose
    // nor add a pixel over the whole run.
    EXPECT_EQ(Total(large), 1000);
    EXPECT_EQ(large.back().colour, RGB(254, 254, 254));

    // A band limit (palette displays) and a partial range.
    GradientBandList limited;
    e.BuildBands(limited, 1000, 0, -1, 10);
    EXPECT_EQ(limited.size(), 10u);
    GradientBandList part;
    e.BuildBands(part, 100, 10, 20, UINT_MAX);
    // The range is half open: from 10 up to but not including 20 makes 10 pixels. Colours still
    // follow the full length of 100, so step 9 gives 9 * 255 / 100 = 22 and step 10 gives 25.
    EXPECT_EQ(Total(part), 10);
    // The step that ends exactly at `from` stays as an empty band.
    EXPECT_EQ(part.front(), (GradientBand{RGB(22, 22, 22), 0}));
    EXPECT_EQ(part[1], (GradientBand{RGB(25, 25, 25), 1}));
}

TEST(GradientEngine, WeightsSplitTheLength) {
    CGradientEngine e;
    e.SetColors(3, RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255));
    // One weight per segment, not per stop: three colours take two weights, here 25% and 75% of
    // the length.
    e.SetWeights(25.0, 75.0);
    EXPECT_DOUBLE_EQ(e.GetWeights()[0], 25.0);
    GradientBandList bands;
    e.BuildBands(bands, 400, 0, -1, UINT_MAX);
    EXPECT_EQ(Total(bands), 400);
    // The first segment covers 100 pixels, so green starts the second one at 100.
    int pos = 0;
    // Adds up the lengths in front of the first pure green band, which gives the pixel where the
    // second segment starts: 400 * 25 / 100 = 100.
    for (auto& b : bands) {
        if (b.colour == RGB(0, 255, 0)) break;
        pos += b.length;
    }
    EXPECT_EQ(pos, 100);
    // A fourth stop adds a third segment, so the weights have to be shared out again to keep their
    // sum at 100. The tolerance allows for floating-point rounding.
    e.AddColor(RGB(1, 2, 3));
    EXPECT_EQ(e.GetColorStops().size(), 4u);
    double sum = 0;
    for (double w : e.GetWeights())
        sum += w;
    EXPECT_NEAR(sum, 100.0, 1e-9);
    COLORREF a, b;
    e.GetFirstColors(&a, &b);
    EXPECT_EQ(a, RGB(255, 0, 0));
    EXPECT_EQ(b, RGB(0, 255, 0));
}

TEST(GradientEngine, RotationWrapsAround) {
    CGradientEngine e;
    e.SetColors(2, RGB(0, 0, 0), RGB(255, 255, 255));
    GradientBandList plain, zero, full, neg, pos;
    e.BuildBands(plain, 100, 0, -1, UINT_MAX);
    // The offset counts modulo the length: 0 and 100 both leave the bands as they were, and -30 is
    // the same as 100 - 30 = 70.
    e.BuildRotatedBands(zero, 0, 100, 0, -1, UINT_MAX);
    e.BuildRotatedBands(full, 100, 100, 0, -1, UINT_MAX);
    EXPECT_EQ(zero, plain);
    EXPECT_EQ(full, plain);
    e.BuildRotatedBands(neg, -30, 100, 0, -1, UINT_MAX);
    e.BuildRotatedBands(pos, 70, 100, 0, -1, UINT_MAX);
    EXPECT_EQ(neg, pos);
    // The last 70 pixels come first.
    ASSERT_EQ(pos.size(), 100u);
    // With an offset of 70, pixel x shows what was at (x + 30) % 100, so the old start turns up at
    // pixel 70. Indexes equal pixels here because each band is one pixel long.
    EXPECT_EQ(pos[0].colour, plain[30].colour);
    EXPECT_EQ(pos[70].colour, plain[0].colour);

    // A band that straddles the offset is split.
    CGradientEngine two;
    two.SetColors(2, RGB(0, 0, 0), RGB(2, 0, 0)); // two bands of 50
    GradientBandList split;
    two.BuildRotatedBands(split, 20, 100, 0, -1, UINT_MAX);
    // The last 20 pixels move to the front. They come from the second band, which is cut into 20
    // at the start and 30 at the end, with the whole first band between them.
    EXPECT_EQ(split, (GradientBandList{{RGB(1, 0, 0), 20}, {RGB(0, 0, 0), 50}, {RGB(1, 0, 0), 30}}));
    GradientBandList clipped;
    two.BuildRotatedBands(clipped, 20, 100, 10, 80, UINT_MAX);
    // The clip applies after the rotation: pixels 10 to 80 keep 10 of the leading 20, the whole 50
    // and 10 of the trailing 30.
    EXPECT_EQ(clipped, (GradientBandList{{RGB(1, 0, 0), 10}, {RGB(0, 0, 0), 50}, {RGB(1, 0, 0), 10}}));
}

TEST(GradientEngine, DrawsBandsInEachDirection) {
    CGradientEngine e;
    e.SetColors(2, RGB(255, 0, 0), RGB(0, 0, 255));
    // For each mode, first_red is a pixel where the gradient starts and first_blue one where it
    // ends: left to right, right to left, top to bottom, bottom to top.
    struct Case {
        int mode;
        POINT first_red, first_blue;
    } cases[] = {{0, {0, 5}, {99, 5}}, {1, {99, 5}, {0, 5}}, {2, {5, 0}, {5, 99}}, {3, {5, 99}, {5, 0}}};
    for (const auto& c : cases) {
        e.SetDirectionMode(c.mode);
        QImage img = PaintImage(100, 100, [&](CDC* dc) {
            e.DrawGradient(dc, RECT{0, 0, 100, 100}, 0, -1, 0);
        });
        EXPECT_EQ(Pixel(img, c.first_red.x, c.first_red.y), RGB(255, 0, 0)) << c.mode;
        // The end is compared loosely because the last of 100 bands only reaches a blue of 99 *
        // 255 / 100 = 252.
        EXPECT_GT(GetBValue(Pixel(img, c.first_blue.x, c.first_blue.y)), 240) << c.mode;
        SaveImageShot(img, "gradient_engine_mode" + std::to_string(c.mode));
    }
}

namespace {
// Notes each old and new position passed to the hook, so a test can tell a real change from a call
// that changed nothing.
struct TestPainter : CProgressPainter {
    std::vector<std::pair<int, int>> changes;
    BOOL OnPosChanging(int o, int n) override {
        changes.emplace_back(o, n);
        return TRUE;
    }
};
} // namespace

TEST(ProgressPainter, PositionsAndRangeClamp) {
    TestPainter p;
    // SetPos, OffsetPos, SetStep and StepIt return the previous value, so each line checks the
    // result of the one before. 150 is cut to the default upper bound of 100.
    EXPECT_EQ(p.SetPos(50), 0);
    EXPECT_EQ(p.SetPos(150), 50);
    EXPECT_EQ(p.GetPos(), 100);
    EXPECT_EQ(p.OffsetPos(-30), 100);
    EXPECT_EQ(p.GetPos(), 70);
    EXPECT_EQ(p.SetStep(5), 10);
    EXPECT_EQ(p.StepIt(), 70);
    EXPECT_EQ(p.GetPos(), 75);
    p.SetRange(60, 10); // order does not matter; position clamps into the new range
    int lo, hi;
    p.GetRange(&lo, &hi);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 60);
    // The position was 75, above the new upper bound of 60.
    EXPECT_EQ(p.GetPos(), 60);
    // Setting the same position again reports no change.
    const size_t n = p.changes.size();
    p.SetPos(60);
    EXPECT_EQ(p.changes.size(), n);
}

TEST(ProgressPainter, MovingSegmentWrapsAndFlips) {
    CProgressPainter p;
    p.SetMovingSegment(TRUE);
    EXPECT_EQ(p.GetStyle() & 0xA000, 0xA000u);
    // Heads: 10, 20 ... 100, then the head runs on past the end up to 140.
    int heads = 0;
    for (int i = 0; i < 14; ++i) {
        p.StepIt();
        ++heads;
        EXPECT_EQ(p.GetStyle() & GPS_BACKWARD, 0u) << i;
    }
    EXPECT_EQ(p.GetPos(), 100);
    // The segment is 40 long, so a head at 140 puts the tail at 100 and the segment has just left
    // the bar. GetPos reports the head cut to the range.
    EXPECT_EQ(p.GetSegmentTail(), 100); // head at 140
    p.StepIt();                         // 150 wraps to 10 and the direction flips
    EXPECT_EQ(p.GetPos(), 10);
    // A head at 10 would put the tail at -30, which is cut to the lower bound.
    EXPECT_EQ(p.GetSegmentTail(), 0);
    EXPECT_NE(p.GetStyle() & GPS_BACKWARD, 0u);
    p.SetMovingSegment(FALSE);
    EXPECT_EQ(p.GetStyle() & 0xA000, 0u);
    // A segment position is refused once the moving mode is off.
    EXPECT_FALSE(p.SetSegmentPos(5, FALSE));
}

TEST(ProgressPainter, TextValuesAndFormats) {
    CProgressPainter p;
    GradientDrawInfo info;
    info.lower = 0;
    info.upper = 200;
    info.pos = 50;
    info.style = GPS_PERCENT;
    // 50 in the range 0 to 200 is 50 * 100 / 200 = 25 percent.
    EXPECT_DOUBLE_EQ(p.GetTextValue(info), 25.0);
    EXPECT_EQ(p.FormatText(info, "", 25.0), "25%");
    // The value is cut, not rounded: 25.9 prints as 25. An empty format, as in the line before,
    // falls back to the mode's own default.
    EXPECT_EQ(p.FormatText(info, "Done : %d%%", 25.9), "Done : 25%");
    info.style = GPS_VALUE;
    EXPECT_EQ(p.FormatText(info, "", p.GetTextValue(info)), "50");
    info.style = GPS_TEXTMODE;
    // Text mode has no default to fall back on, so an empty format stays empty.
    EXPECT_EQ(p.FormatText(info, "", p.GetTextValue(info)), "");
    EXPECT_EQ(p.FormatText(info, "Text", p.GetTextValue(info)), "Text");
    // An empty range shows 0 instead of dividing by zero.
    info.style = GPS_PERCENT;
    info.upper = info.lower = 7;
    EXPECT_DOUBLE_EQ(p.GetTextValue(info), 0.0);
    // Conversions other than %d are shown, never read.
    EXPECT_EQ(hv::controls::FormatIntSafely("%s %n %5d|%-3d|%03d %%", 42), "%s %n    42|42 |042 %");
    // The conversion is written out as printf would (its results spelt out here), and a huge
    // width stops at 63 characters.
    const struct {
        const char* format;
        int value;
        const char* expected;
    } ints[] = {{"%+d", 7, "+7"},          {"% d", 7, " 7"},         {"%.5d", -42, "-00042"},
                {"%-6.3d|", 5, "005   |"}, {"%08d", -42, "-0000042"}, {"%08.3d", 42, "     042"},
                {"%.0d", 0, ""},           {"%i", -2147483647 - 1, "-2147483648"}};
    // A precision sets the least number of digits and switches off zero padding, so "%08.3d" pads
    // 042 with spaces. A precision of 0 prints nothing for the value 0.
    for (const auto& c : ints) EXPECT_EQ(hv::controls::FormatIntSafely(c.format, c.value), c.expected) << c.format;
    // The width has more digits than an int can hold, so reading it must not overflow. The result
    // is 62 spaces and then the digit at index 62.
    const std::string wide = hv::controls::FormatIntSafely("%9999999999999d", 1);
    EXPECT_EQ(wide.size(), 63u);
    EXPECT_EQ(wide.find_first_not_of(' '), 62u);
    // Mode 0 switches the text off and drops the format given with it.
    p.SetTextFormat("x", 0);
    EXPECT_EQ(p.GetStyle() & GPS_TEXTMODE, 0u);
    EXPECT_EQ(p.GetTextFormat(), "");
    p.SetTextFormat("%d", GPS_VALUE);
    EXPECT_EQ(p.GetStyle() & GPS_TEXTMODE, static_cast<DWORD>(GPS_VALUE));
    p.HideText();
    EXPECT_EQ(p.GetStyle() & GPS_TEXTMODE, 0u);
}

TEST(ProgressPainter, TextBoxOfRotatedFonts) {
    SIZE box, adj;
    hv::controls::TextBoxForAngle(90, 40, 12, &box, &adj);
    // A quarter turn swaps the 40 by 12 text to 12 by 40. The adjustment shifts it by the text
    // height, to the right for 90 degrees and to the left for 270.
    EXPECT_EQ(box, (SIZE{12, 40}));
    EXPECT_EQ(adj, (SIZE{12, 0}));
    hv::controls::TextBoxForAngle(270, 40, 12, &box, &adj);
    EXPECT_EQ(adj, (SIZE{-12, 0}));
    hv::controls::TextBoxForAngle(45, 40, 12, &box, &adj);
    // Angles that are not quarter turns yield an empty box.
    EXPECT_EQ(box, (SIZE{0, 0}));
}

TEST(ProgressPainter, DrawsBackgroundBarAndText) {
    CProgressPainter p;
    p.SetBkColor(RGB(255, 255, 255));
    p.SetBarColors(RGB(0, 0, 255), RGB(0, 0, 255));
    const RECT rc{0, 0, 200, 20};
    // At the lower bound no bar is drawn.
    QImage empty = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, FALSE); });
    EXPECT_EQ(Pixel(empty, 1, 10), RGB(255, 255, 255));
    // Half way: the left half is the bar.
    p.SetPos(50);
    QImage half = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, FALSE); });
    EXPECT_EQ(Pixel(half, 1, 10), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(half, 99, 10), RGB(0, 0, 255));
    // 50% of 200 pixels is 100, so the bar covers x = 0 to 99 and pixel 100 is the first of the
    // background.
    EXPECT_EQ(Pixel(half, 100, 10), RGB(255, 255, 255));
    // Growing backwards fills from the right.
    p.ModifyStyle(0, GPS_BACKWARD);
    QImage back = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, TRUE); });
    EXPECT_EQ(Pixel(back, 199, 10), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(back, 99, 10), RGB(255, 255, 255));
    p.ModifyStyle(GPS_BACKWARD, 0);
    // Borders inset the bar; the background stays around it.
    p.SetBorders(RECT{3, 3, 3, 3});
    QImage bordered = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, FALSE); });
    EXPECT_EQ(Pixel(bordered, 1, 10), RGB(255, 255, 255));
    // With a border of 3 the bar starts at x = 3, so x = 1 is still background and x = 4 is bar.
    EXPECT_EQ(Pixel(bordered, 4, 10), RGB(0, 0, 255));
    p.SetBorders(RECT{0, 0, 0, 0});
    // Full: the whole bar, and the percentage text in the bar text colour.
    p.SetPos(100);
    p.SetTextFormat("%d%%", GPS_PERCENT);
    p.SetTextColors(RGB(255, 255, 0), RGB(0, 0, 0));
    QImage full = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, FALSE); });
    int yellow = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 20; ++y) {
            const COLORREF c = Pixel(full, x, y);
            // Loose limits accept smoothed glyph edges as yellow; plain bar pixels have no red or
            // green and cannot match.
            if (GetRValue(c) > 200 && GetGValue(c) > 200 && GetBValue(c) < 80) ++yellow;
            if (x < 60 || x > 140) {
                EXPECT_EQ(c, RGB(0, 0, 255)) << x << "," << y; // the text is centred
            }
        }
    EXPECT_GT(yellow, 10);
    SaveImageShot(full, "progress_painter_full_text");
    // An empty range paints only the background.
    p.SetRange(5, 5);
    QImage none = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, rc, FALSE); });
    EXPECT_EQ(Pixel(none, 100, 10), RGB(255, 255, 255));
}

TEST(ProgressPainter, TextAtEndNeedsRoom) {
    CProgressPainter p;
    p.SetBkColor(RGB(255, 255, 255));
    p.SetBarColors(RGB(0, 128, 0), RGB(0, 128, 0));
    p.SetTextFormat("Done : %d%%", GPS_PERCENT);
    p.ModifyStyle(0, GPS_TEXTATEND);
    p.SetTextColors(RGB(255, 255, 255), RGB(255, 0, 0));
    p.SetPos(5); // 10 pixels: the text does not fit
    QImage img = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, RECT{0, 0, 200, 20}, FALSE); });
    // Had the text been drawn anyway, its pixels would break the plain green of this row.
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(Pixel(img, x, 10), RGB(0, 128, 0));
    p.SetPos(90);
    QImage fits = PaintImage(200, 20, [&](CDC* dc) { p.Draw(dc, RECT{0, 0, 200, 20}, FALSE); });
    int white = 0;
    // Stops at 180, the end of a 90% bar, because the background beyond it is white too. The bar's
    // own green of 128 stays under the limit of 200.
    for (int x = 0; x < 180; ++x)
        for (int y = 0; y < 20; ++y)
            if (GetGValue(Pixel(fits, x, y)) > 200) ++white;
    EXPECT_GT(white, 10);
    SaveImageShot(fits, "progress_painter_text_at_end");
}

TEST(ProgressPainter, VerticalAndOffsetGradient) {
    CProgressPainter p;
    p.SetBkColor(RGB(255, 255, 255));
    p.SetColors(2, RGB(255, 0, 0), RGB(0, 0, 255));
    p.ModifyStyle(0, PBS_VERTICAL);
    p.SetPos(100);
    QImage img = PaintImage(20, 100, [&](CDC* dc) { p.Draw(dc, RECT{0, 0, 20, 100}, FALSE); });
    // A vertical bar grows from the bottom: the first stop is at the bottom.
    EXPECT_EQ(Pixel(img, 10, 99), RGB(255, 0, 0));
    EXPECT_GT(GetBValue(Pixel(img, 10, 0)), 240);
    // An offset shifts the gradient along the bar.
    p.SetGradientOffset(50);
    QImage shifted = PaintImage(20, 100, [&](CDC* dc) { p.Draw(dc, RECT{0, 0, 20, 100}, FALSE); });
    // Counted from the bottom row 99, an offset of 50 moves the first stop up to row 99 - 50 = 49.
    EXPECT_EQ(Pixel(shifted, 10, 49), RGB(255, 0, 0));
    SaveImageShot(img, "progress_painter_vertical");
}

TEST(OffscreenDC, CopiesOnDestructionAndKeepsTheBackground) {
    QImage img = PaintImage(50, 50, [&](CDC* dc) {
        dc->FillSolidRect(RECT{0, 0, 50, 50}, RGB(0, 255, 0));
        RECT area{10, 10, 30, 30};
        // Declared last so that its destructor copies the buffer to dc as the lambda ends, before
        // the image is looked at.
        COffscreenDC off(dc, &area, TRUE, FALSE);
        EXPECT_TRUE(off.IsBuffered());
        off.FillSolidRect(RECT{10, 10, 20, 20}, RGB(255, 0, 0));
        off.FillSolidRect(RECT{0, 0, 50, 50}, RGB(0, 0, 255)); // outside the area only inside shows
    });
    EXPECT_EQ(Pixel(img, 5, 5), RGB(0, 255, 0));
    // The blue fill came later and covers the red one; the pixels at 5 and 35 lie outside the area
    // and keep the green.
    EXPECT_EQ(Pixel(img, 15, 15), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(img, 35, 35), RGB(0, 255, 0));
    QImage img2 = PaintImage(50, 50, [&](CDC* dc) {
        COffscreenDC off(dc); // the clip box: the whole image
        EXPECT_EQ(off.GetArea(), (RECT{0, 0, 50, 50}));
        off.FillSolidRect(RECT{40, 40, 50, 50}, RGB(1, 2, 3));
    });
    EXPECT_EQ(Pixel(img2, 45, 45), RGB(1, 2, 3));
}
