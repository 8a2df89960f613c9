/*
 * Draws moving outlines on the screen for a window that opens or closes. Run puts a pen and
 * inverting raster mode into the screen's device context, then passes one FrameRecord to the
 * chosen routine: state 0 lets it prepare points and matrices, states 1 and 2 draw and erase a
 * numbered frame. The routines treat 1 and 2 alike, so the same record must give the same pixels
 * both times. Positions are whole pixels, scales and angles 16.16 fixed point. The free functions
 * at the end move a plain rectangle between two places without the class.
 */
#include "shared/animation/window_animator.h"

#include <cmath>

namespace {
using Fixed = CWindowAnimator::Fixed;
using Matrix = CWindowAnimator::Matrix;
constexpr Fixed kOne = 0x10000;

// MulDiv keeps the product in 64 bits before dividing, so half of 360 degrees (0x8000 times 360 *
// 0x10000) does not overflow. One factor may be a pixel count; the result is then in rounded
// pixels.
Fixed Mul(Fixed a, Fixed b) { return MulDiv(a, b, kOne); }
// a / b in 16.16: 25 of 50 gives 0x8000. A zero divisor gives 0 instead of a failed division.
Fixed Ratio(int a, int b) { return (a == 0 || b == 0) ? 0 : MulDiv(kOne, a, b); }

Matrix Identity() { return Matrix{{kOne, 0, 0, 0, kOne, 0, 0, 0, 1}}; }
Matrix Translation(LONG dx, LONG dy) { return Matrix{{kOne, 0, 0, 0, kOne, 0, dx, dy, 1}}; }

// Row-vector order: A is applied first.
Matrix Product(const Matrix& a, const Matrix& b) {
    // Only the six affine entries are computed; the third column keeps 0, 0, 1 from the identity.
    // Entries 6 and 7 are whole pixels, so b's are added without scaling.
    Matrix c = Identity();
    c.m[0] = Mul(a.m[0], b.m[0]) + Mul(a.m[1], b.m[3]);
    c.m[1] = Mul(a.m[0], b.m[1]) + Mul(a.m[1], b.m[4]);
    c.m[3] = Mul(a.m[3], b.m[0]) + Mul(a.m[4], b.m[3]);
    c.m[4] = Mul(a.m[3], b.m[1]) + Mul(a.m[4], b.m[4]);
    c.m[6] = Mul(a.m[6], b.m[0]) + Mul(a.m[7], b.m[3]) + b.m[6];
    c.m[7] = Mul(a.m[6], b.m[1]) + Mul(a.m[7], b.m[4]) + b.m[7];
    return c;
}

// Moves p to the origin, scales there and moves back, so p is the one point that stays put.
Matrix Scaling(Fixed sx, Fixed sy, POINT p) {
    Matrix s{{sx, 0, 0, 0, sy, 0, 0, 0, 1}};
    return Product(Product(Translation(-p.x, -p.y), s), Translation(p.x, p.y));
}

// The angle is in 16.16 degrees. As y grows downwards, a positive angle turns clockwise on the
// screen: at 90 degrees (1, 0) becomes (0, 1).
Matrix Rotation(Fixed angle, POINT p) {
    const double radians = (angle / 65536.0) * 3.141592654 / 180.0;
    const Fixed ca = static_cast<Fixed>(std::cos(radians) * 65536.0);
    const Fixed sa = static_cast<Fixed>(std::sin(radians) * 65536.0);
    Matrix r{{ca, sa, 0, -sa, ca, 0, 0, 0, 1}};
    return Product(Product(Translation(-p.x, -p.y), r), Translation(p.x, p.y));
}

// t is the weight of a: kOne gives a, 0 gives b. BlendPoints weighs its two points the same way.
Matrix Blend(const Matrix& a, const Matrix& b, Fixed t) {
    Matrix c = Identity();
    for (int i : {0, 1, 3, 4, 6, 7}) c.m[i] = Mul(a.m[i], t) + Mul(b.m[i], kOne - t);
    return c;
}

POINT BlendPoints(POINT p, POINT q, Fixed t) {
    return POINT{Mul(p.x, t) + Mul(q.x, kOne - t), Mul(p.y, t) + Mul(q.y, kOne - t)};
}

POINT Apply(POINT p, const Matrix& m) {
    return POINT{Mul(p.x, m.m[0]) + Mul(p.y, m.m[3]) + m.m[6], Mul(p.x, m.m[1]) + Mul(p.y, m.m[4]) + m.m[7]};
}

POINT Rotate(POINT p, int degrees, POINT about) { return Apply(p, Rotation(degrees * kOne, about)); }

// Nothing for no points or when the last point equals the first.
void ClosedPolygon(CDC* dc, const POINT* pts, int n) {
    // A figure scaled to nothing has all its corners on one point and is skipped here, as happens
    // at frame 0.
    if (n <= 0 || pts[n - 1] == pts[0]) return;
    // Starting at the last point makes the first line the closing side, so n points need just n
    // lines.
    dc->MoveTo(pts[n - 1].x, pts[n - 1].y);
    for (int i = 0; i < n; ++i) dc->LineTo(pts[i].x, pts[i].y);
}

// c is the centre, a and b the half sizes. Their sign does not matter to the outline, which is why
// the negative half.y of a record can be passed on.
void RectangleOutline(CDC* dc, POINT c, LONG a, LONG b) {
    if (a == 0 && b == 0) return;
    dc->MoveTo(c.x - a, c.y - b);
    dc->LineTo(c.x - a, c.y + b);
    dc->LineTo(c.x + a, c.y + b);
    dc->LineTo(c.x + a, c.y - b);
    dc->LineTo(c.x - a, c.y - b);
}

const POINT kOrigin{0, 0};
} // namespace

CWindowAnimator::CWindowAnimator()
    : m_rcScreen{0, 0, GetSystemMetrics(SM_CXFULLSCREEN), GetSystemMetrics(SM_CYFULLSCREEN)},
      m_hScreenDC(GetDC(nullptr)), m_pen(PS_SOLID, 1, RGB(0, 0, 0)) {}

CWindowAnimator::~CWindowAnimator() {
    if (m_hScreenDC) ReleaseDC(nullptr, m_hScreenDC);
}

// The rotation is the total turn in degrees over a run. -1 asks Run for a random effect each time;
// a number without a routine leaves the rotation as it was and draws nothing.
void CWindowAnimator::SetEffect(int effect) {
    if (effect == 0 || effect == 4) m_nRotation = 360;
    else if (effect == 1 || effect == 3) m_nRotation = 180;
    else if (effect == 2) m_nRotation = 4;
    m_nEffect = effect;
}

void CWindowAnimator::SetFrames(int frames, int trail) {
    // At least one frame is required, since the routines divide by the frame count.
    m_nFrames = std::clamp(frames, 1, 255);
    m_nTrail = std::clamp(trail, 0, 32);
}

CWindowAnimator::FrameRoutine CWindowAnimator::RoutineOf(int effect) {
    switch (effect) {
    case 0: return &SpinningRectangle;
    case 1: return &CirclingRectangles;
    case 2: return &ShrinkingGrid;
    case 3: return &FlyingTriangles;
    case 4: return &OrbitingRectangles;
    default: return nullptr;
    }
}

CWindowAnimator::FrameRecord CWindowAnimator::MakeRecord(const RECT& w, BOOL opening, int rotation, int trail,
                                                         int frames) {
    FrameRecord r;
    r.opening = opening;
    r.window = w;
    r.rotation = rotation;
    r.trail = trail;
    r.frames = frames;
    r.centre = POINT{(w.left + w.right) / 2, (w.top + w.bottom) / 2};
    // half points from the centre to the top right corner, so half.y is negative for an ordinary
    // window. The window (0, 0, 101, 60) has centre (50, 30) and half (51, -30): the odd pixel
    // goes to the right.
    r.half = POINT{w.right - r.centre.x, w.top - r.centre.y};
    return r;
}

void CWindowAnimator::AnimateOpen(const RECT& window) { Run(window, TRUE); }
void CWindowAnimator::AnimateClose(const RECT& window) { Run(window, FALSE); }

void CWindowAnimator::Run(const RECT& window, BOOL opening) {
    CDC* dc = CDC::FromHandle(m_hScreenDC);
    if (!dc) return;
    const bool random = m_nEffect == -1;
    // The choice lasts for this run only; the last line puts -1 back so that the next run picks
    // again.
    if (random) SetEffect(crt_rand() % 5);
    m_pfnFrame = RoutineOf(m_nEffect);
    CPen* old_pen = dc->SelectObject(&m_pen);
    // Inverting twice restores a pixel whatever was under it, and in whatever order, so
    // overlapping frames of the trail can be erased one by one.
    const int old_rop = dc->SetROP2(R2_NOT);
    FrameRecord r = MakeRecord(window, opening, m_nRotation, m_nTrail, m_nFrames);
    r.dc = dc;
    hv::ui::ScreenSurface* surface = hv::ui::CurrentScreenSurface();
    auto step = [&](int state, int frame) {
        r.state = state;
        r.frame = frame;
        if (m_pfnFrame) m_pfnFrame(r);
        // Pushes the lines out before the wait that follows, or the frame might not be seen in
        // time.
        GdiFlush();
    };
    const int f = m_nFrames, t = m_nTrail;
    // The preparing call has to come before the first frame: three routines read the points or
    // matrices it leaves in the record.
    r.state = 0;
    if (m_pfnFrame) m_pfnFrame(r);
    if (opening) {
        // Frame i appears at tick i and goes at tick i + t, so about t outlines show at once. With
        // 50 frames and a trail of 6 there are 56 ticks: frame 49 is drawn at tick 49 and erased
        // at tick 55, the last. Both bounds are needed for each frame to be drawn once and erased
        // once.
        for (int i = 0; i <= f + t - 1; ++i) {
            if (i < f) step(1, i);
            surface->Wait(m_nDelay);
            if (i >= t) step(2, i - t);
        }
    } else {
        // The same ticks backwards: with 50 and 6, frame 49 is drawn at tick 55 and erased at tick
        // 49, and frame 0 is drawn at tick 6 and erased at tick 0.
        for (int i = f + t - 1; i >= 0; --i) {
            if (i >= t) step(1, i - t);
            surface->Wait(m_nDelay);
            if (i < f) step(2, i);
        }
    }
    r.state = 3;
    if (m_pfnFrame) m_pfnFrame(r);
    dc->SetROP2(old_rop);
    dc->SelectObject(old_pen);
    if (random) m_nEffect = -1;
}

// ---- frame routines -----------------------------------------------------------------------------
void CWindowAnimator::SpinningRectangle(FrameRecord& r) {
    if (r.state != 1 && r.state != 2) return;
    const Fixed t = Ratio(r.frame, r.frames);
    // The rectangle grows from nothing while its remaining turn runs out: at frame 25 of 50 with a
    // rotation of 360 it has half its size and is turned by 180 degrees.
    const Matrix m = Product(Scaling(t, t, kOrigin), Rotation(Ratio((r.frames - r.frame) * r.rotation, r.frames), kOrigin));
    const POINT p1 = Apply(r.half, m);
    const POINT p2 = Apply(POINT{r.half.x, -r.half.y}, m);
    const POINT z = r.centre;
    // Opposite corners mirror each other in the centre, so two transformed points give all four,
    // in order around the outline.
    const POINT pts[4] = {{z.x - p1.x, z.y - p1.y}, {z.x - p2.x, z.y - p2.y}, {z.x + p1.x, z.y + p1.y},
                          {z.x + p2.x, z.y + p2.y}};
    ClosedPolygon(r.dc, pts, 4);
}

void CWindowAnimator::CirclingRectangles(FrameRecord& r) {
    if (r.state == 0) {
        // A fifth of a full turn, which leads from each of the five rectangles to the next.
        r.matrices[0] = Rotation(72 * kOne, r.centre);
        return;
    }
    if (r.state != 1 && r.state != 2) return;
    const LONG a = r.half.x * r.frame / r.frames, b = r.half.y * r.frame / r.frames;
    // The distance from the centre shrinks from 4/3 of half to nothing as the rectangles grow. At
    // frame 25 of 50 it is 2/3, with the ring turned by 90 of its 180 degrees.
    const Fixed l = Ratio(4 * (r.frames - r.frame), 3 * r.frames);
    const Matrix m = Product(Product(Translation(r.half.x, r.half.y), Scaling(l, l, r.centre)),
                             Rotation(Ratio(r.rotation * r.frame, r.frames), r.centre));
    POINT p = Apply(r.centre, m);
    for (int k = 0; k < 5; ++k) {
        RectangleOutline(r.dc, p, a, b);
        p = Apply(p, r.matrices[0]);
    }
}

void CWindowAnimator::ShrinkingGrid(FrameRecord& r) {
    if (r.state != 1 && r.state != 2) return;
    const int n = 4;
    const LONG a = r.half.x * r.frame / (n * r.frames), b = r.half.y * r.frame / (n * r.frames);
    // The spread falls from 3 towards 1 while the sixteen cells grow. With half.x 200 the columns
    // belong at -150, -50, 50 and 150; at frame 25 of 50 they stand at twice that, each 25 pixels
    // to either side. At spread 1 the cells would tile the window.
    const Fixed s = Ratio(3 * r.frames - 2 * r.frame, r.frames);
    const Matrix m = Product(Scaling(s, s, kOrigin), Translation(r.centre.x, r.centre.y));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const POINT p{(2 * i - n + 1) * r.half.x / n, (2 * j - n + 1) * r.half.y / n};
            RectangleOutline(r.dc, Apply(p, m), a, b);
        }
}

void CWindowAnimator::FlyingTriangles(FrameRecord& r) {
    const POINT z = r.centre;
    if (r.state == 0) {
        // The outline in sixteen segments, four per side: bottom left to right, right
        // bottom to top, top right to left, left top to bottom.
        const RECT& w = r.window;
        // The first corner is repeated at the end so that side 3 finds its end at corners[side +
        // 1].
        POINT corners[5] = {{w.left, w.bottom}, {w.right, w.bottom}, {w.right, w.top}, {w.left, w.top}, {w.left, w.bottom}};
        for (int side = 0; side < 4; ++side)
            for (int k = 0; k < 4; ++k) {
                const POINT a = corners[side], b = corners[side + 1];
                const int m = side * 4 + k;
                // A segment's end uses the same formula as the next one's start, so rounding
                // leaves no gaps along a side.
                const POINT s{a.x + (b.x - a.x) * k / 4, a.y + (b.y - a.y) * k / 4};
                const POINT e{a.x + (b.x - a.x) * (k + 1) / 4, a.y + (b.y - a.y) * (k + 1) / 4};
                r.triangles[m][0] = z;
                r.triangles[m][1] = s;
                r.triangles[m][2] = e;
                r.points[m] = POINT{(z.x + s.x + e.x) / 3, (z.y + s.y + e.y) / 3};
                // Each triangle gets its own place around the centre, 22 degrees from its
                // neighbour's; the matrix carries its centre of gravity there.
                const POINT target = Rotate(POINT{z.x, z.y + 4 * (r.half.x + r.half.y) / 5}, 33 - 22 * m, z);
                r.matrices[m] = Translation(target.x - r.points[m].x, target.y - r.points[m].y);
            }
        return;
    }
    if (r.state != 1 && r.state != 2) return;
    const Fixed s = Ratio(r.frame, r.frames);
    for (int m = 0; m < 16; ++m) {
        const POINT g = r.points[m];
        Matrix t;
        // In the first half the triangles grow and spin at their outer places, the spin reaching
        // zero halfway; in the second they slide home, still growing. At frame 25 of 50 e is 0,
        // which gives the whole displacement, so the two halves meet without a jump.
        if (r.frame < r.frames / 2) {
            const Fixed d = Ratio(2 * r.frame, r.frames);
            // Scaling and spin are about g, the untranslated centre of gravity, so they must come
            // before the move outwards.
            t = Product(Product(Scaling(s, s, g), Rotation(Mul(kOne - d, r.rotation * kOne), g)), r.matrices[m]);
        } else {
            const Fixed e = Ratio(2 * r.frame - r.frames, r.frames);
            t = Product(Scaling(s, s, g), Blend(Identity(), r.matrices[m], e));
        }
        const POINT pts[3] = {Apply(r.triangles[m][0], t), Apply(r.triangles[m][1], t), Apply(r.triangles[m][2], t)};
        ClosedPolygon(r.dc, pts, 3);
    }
}

void CWindowAnimator::OrbitingRectangles(FrameRecord& r) {
    const POINT z = r.centre;
    if (r.state == 0) {
        for (int k = 0; k < 10; ++k) r.points[k] = Rotate(POINT{z.x, z.y + 5 * (r.half.x + r.half.y) / 3}, 36 * k, z);
        return;
    }
    if (r.state != 1 && r.state != 2) return;
    const Fixed t = Ratio(r.frame, r.frames);
    const LONG w = r.half.x, h = r.half.y;
    for (int k = 0; k < 10; ++k) {
        // t weighs the centre: the rectangle starts at its outer point and ends at z.
        const POINT to = BlendPoints(z, r.points[k], t);
        // Shaped around the origin and only then moved into place; the other order would swing it
        // about the screen's corner.
        const Matrix m = Product(Product(Scaling(t, t, kOrigin), Rotation(Mul(kOne - t, r.rotation * kOne), kOrigin)),
                                 Translation(to.x, to.y));
        const POINT pts[4] = {Apply(POINT{-w, h}, m), Apply(POINT{w, h}, m), Apply(POINT{w, -h}, m),
                              Apply(POINT{-w, -h}, m)};
        ClosedPolygon(r.dc, pts, 4);
    }
}

void DrawZoomRects(const RECT& from, const RECT& to, int milliseconds) {
    GdiFlush();
    hv::ui::ScreenSurface* surface = hv::ui::CurrentScreenSurface();
    surface->Wait(50);
    HDC hdc = GetDC(nullptr);
    CDC* dc = CDC::FromHandle(hdc);
    if (!dc) return;
    CPen pen(PS_SOLID, 2, RGB(0, 0, 0));
    CPen* old_pen = dc->SelectObject(&pen);
    const int old_rop = dc->SetROP2(R2_NOT);
    for (int i = 0; i < 10; ++i) {
        // Truncated to whole pixels: a left edge going from 0 to 200 stands at 100 in step 5.
        const double t = i / 10.0;
        const RECT r{from.left + static_cast<LONG>((to.left - from.left) * t),
                     from.top + static_cast<LONG>((to.top - from.top) * t),
                     from.right + static_cast<LONG>((to.right - from.right) * t),
                     from.bottom + static_cast<LONG>((to.bottom - from.bottom) * t)};
        const POINT pts[5] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}, {r.left, r.top}};
        dc->Polyline(pts, 5);
        GdiFlush();
        surface->Wait(milliseconds);
        // The second pass over the same points inverts them back.
        dc->Polyline(pts, 5);
        GdiFlush();
    }
    dc->SetROP2(old_rop);
    // The local pen must leave the device context before it is destroyed at the end of the
    // function.
    dc->SelectObject(old_pen);
    ReleaseDC(nullptr, hdc);
}

void AnimateFromOrigin(HWND window, const RECT& origin, BOOL zoom) {
    if (IsRectEmpty(&origin)) return;
    RECT rect{};
    GetWindowRect(window, &rect);
    if (zoom)
        DrawZoomRects(origin, rect, 20);
    else
        DrawAnimatedRects(window, IDANI_CAPTION, &origin, &rect);
}

void AnimateToOrigin(HWND window, const RECT& placed, const RECT& origin, BOOL zoom) {
    if (IsRectEmpty(&origin)) return;
    RECT rect = placed;
    if (zoom) {
        rect.left -= 2;
        rect.top -= 2;
        rect.right += 2;
        rect.bottom += 2;
        DrawZoomRects(rect, origin, 20);
    } else {
        DrawAnimatedRects(window, IDANI_CAPTION, &rect, &origin);
    }
}
