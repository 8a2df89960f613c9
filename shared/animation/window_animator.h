// Outline animations around a window as it opens and closes, drawn by inversion on the
// screen surface (an overlay on a real display, an image in tests), so drawing a frame a
// second time erases it.
#pragma once

#include "platform/ui/ui.h"

class CWindowAnimator {
public:
    typedef LONG Fixed; // 16.16
    struct Matrix {
        Fixed m[9];
    };
    struct FrameRecord {
        BOOL opening = TRUE;
        RECT window{};
        int rotation = 0;
        int trail = 0;
        int frames = 0;
        int frame = 0;
        POINT half{};   // (right - centre x, top - centre y)
        POINT centre{};
        CDC* dc = nullptr;
        int state = 0;  // 0 prepare, 1 draw, 2 erase, 3 finish
        POINT points[16]{};
        POINT triangles[16][3]{};
        Matrix matrices[16]{};
    };
    typedef void (*FrameRoutine)(FrameRecord& record);

    CWindowAnimator();
    virtual ~CWindowAnimator();

    void SetEffect(int effect);
    void SetFrames(int frames, int trail);
    void AnimateOpen(const RECT& window);
    void AnimateClose(const RECT& window);

    // The frame routines of effects 0 to 4.
    static void SpinningRectangle(FrameRecord& r);
    static void CirclingRectangles(FrameRecord& r);
    static void ShrinkingGrid(FrameRecord& r);
    static void FlyingTriangles(FrameRecord& r);
    static void OrbitingRectangles(FrameRecord& r);
    static FrameRoutine RoutineOf(int effect);
    // Fills a record for a window as the animations do (without a device context).
    static FrameRecord MakeRecord(const RECT& window, BOOL opening, int rotation, int trail, int frames);

    RECT m_rcScreen;
    int m_nRotation = 0;
    int m_nTrail = 6;
    int m_nFrames = 50;
    int m_nDelay = 5;
    int m_nEffect = -1;
    FrameRoutine m_pfnFrame = nullptr;
    HDC m_hScreenDC = nullptr;
    CPen m_pen;

private:
    void Run(const RECT& window, BOOL opening);
};

// Ten outlines from one rectangle towards another (0.0 to 0.9 of the way), each drawn,
// kept for `milliseconds` and erased; the target itself is never drawn.
void DrawZoomRects(const RECT& from, const RECT& to, int milliseconds);

// The outline of a window coming from an origin rectangle as it opens, and going back to it
// as it closes: zooming rectangles of 20 milliseconds a step (the closing ones from 2 pixels
// outside the window) when `zoom` is set, else the system's caption animation. Nothing when
// the origin is empty. Closing starts from `placed`, where the window last stood.
void AnimateFromOrigin(HWND window, const RECT& origin, BOOL zoom);
void AnimateToOrigin(HWND window, const RECT& placed, const RECT& origin, BOOL zoom);
