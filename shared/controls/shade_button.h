// The icon button with a generated shaded face: noise, shades, bumps or brushed metal in
// an 8-bit image whose palette runs from the button shadow over the face to the
// highlight colour, and a lighter copy shown while the mouse is over the button.
#pragma once

#include "shared/controls/dib.h"
#include "shared/controls/icon_button.h"

namespace hv::controls {
// The palette ramp of a face: shadow, face and highlight colours.
void BuildShadePalette(CDib& face, COLORREF shadow, COLORREF face_colour, COLORREF highlight);
// Fills the pixels of an 8-bit face of width x height with texture `type`, drawing its
// noise from crt_rand (not seeded here). Returns FALSE and leaves the face plain (every
// pixel 128) when the type cannot be made at that size.
BOOL GenerateShadeTexture(CDib& face, int type, BYTE granularity);
} // namespace hv::controls

class CShadeButton : public CIconButton {
public:
    enum {
        SHS_NOISE = 0,
        SHS_DIAGSHADE = 1,
        SHS_HSHADE = 2,
        SHS_VSHADE = 3,
        SHS_HBUMP = 4,
        SHS_VBUMP = 5,
        SHS_SOFTBUMP = 6,
        SHS_HARDBUMP = 7,
        SHS_METAL = 8
    };

    CShadeButton();
    ~CShadeButton() override;

    DWORD SetFlat(BOOL flat, BOOL repaint = TRUE) { return CIconButton::SetFlat(flat, repaint); }
    void SetShade(int type, BYTE granularity = 8, BYTE highlight = 10, BYTE colouring = 0,
                  COLORREF colour = 0);
    int PaintFace(CDC* dc, const RECT* rect) override;
    int PaintBorder(CDC* dc, const RECT* rect) override;

    CDib m_dNormal;
    CDib m_dHighlight;
};
