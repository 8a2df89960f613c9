/*
 * Paints a bitmap with one colour left out and loads a bitmap together with its colour table, both
 * reaching the picture through ImageOfBitmap.
 */
#include "shared/periphery/splash_bitmaps.h"

#include "platform/ui/resources.h"

#include <QImage>
#include <QPainter>

void DrawTransparentBitmap(CDC* dc, CBitmap* bitmap, int x, int y, COLORREF transparent) {
    if (!dc || !dc->painter() || !bitmap) return;
    const QImage* source = hv::ui::ImageOfBitmap(bitmap->GetSafeHandle());
    if (!source || source->isNull()) return;
    // A masked copy: the key colour becomes fully transparent; the source stays as it is.
    QImage masked = source->convertToFormat(QImage::Format_ARGB32);
    const QRgb key = qRgb(GetRValue(transparent), GetGValue(transparent), GetBValue(transparent));
    for (int row = 0; row < masked.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(masked.scanLine(row));
        for (int col = 0; col < masked.width(); ++col) {
            // Alpha is masked off on both sides, so only red, green and blue decide: with the key
            // RGB(255, 0, 255) a pixel 0xFFFF00FF matches and becomes 0.
            if ((line[col] & 0x00FFFFFFu) == (key & 0x00FFFFFFu)) line[col] = 0;
        }
    }
    QPainter* p = dc->painter();
    const QPainter::CompositionMode mode = p->compositionMode();
    p->setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The casts keep the low 16 bits with their sign, so x = 65535 draws at -1.
    p->drawImage(static_cast<int16_t>(x), static_cast<int16_t>(y), masked);
    p->setCompositionMode(mode);
}

BOOL LoadBitmapWithPalette(UINT id, CBitmap& bitmap, std::vector<COLORREF>& palette) {
    // Emptied before the load, so a failed load hands back no colours from an earlier call.
    palette.clear();
    if (!bitmap.LoadBitmap(id)) return FALSE;
    const QImage* image = hv::ui::ImageOfBitmap(bitmap.GetSafeHandle());
    if (image && image->colorCount() > 0 && image->colorCount() <= 256) {
        for (QRgb c : image->colorTable())
            palette.push_back(RGB(static_cast<BYTE>(qRed(c)), static_cast<BYTE>(qGreen(c)), static_cast<BYTE>(qBlue(c))));
    }
    return TRUE;
}
