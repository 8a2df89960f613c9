/*
 * Splits a text into words once, when it is set, and lays those words out anew at each draw, so
 * the box can move or change size without touching the text. Draw gathers words into a line until
 * the box width is passed, and Fits decides when an ellipsis must end the text. Serialize stores
 * the text and the font's description and rebuilds the words and the font from them on loading.
 */
#include "shared/paragraph/paragraph.h"

IMPLEMENT_SERIAL(CParagraph, 0)

CParagraph::CParagraph() = default;

CParagraph::CParagraph(const CString& text, POINT origin, WORD width, WORD height)
    : m_ptOrigin(origin), m_nWidth(width), m_nHeight(height) {
    SetText(text);
    m_nAlign = 0;
}

CParagraph::CParagraph(const char* text, POINT origin, WORD width, WORD height)
    : CParagraph(CString(text), origin, width, height) {}

CParagraph::~CParagraph() { ClearWords(); }

void CParagraph::ClearWords() { m_words.clear(); }

void CParagraph::SetText(const char* text) { SetText(CString(text)); }

void CParagraph::SetText(const CString& text) {
    m_strText = text;
    ClearWords();
    // Runs of spaces become one; a line feed is a space of its own; returns are dropped.
    std::string norm;
    // Returns and line feeds do not reset the count, so spaces on both sides of a line feed are
    // still one run: "a \n b" becomes "a", two spaces and "b", which gives the words "a ", " " and
    // "b".
    int spaces = 0;
    for (char c : text) {
        if (c == '\n') {
            norm += ' ';
        } else if (c == '\r') {
            continue;
        } else if (c == ' ') {
            if (spaces == 0) norm += ' ';
            ++spaces;
        } else {
            norm += c;
            spaces = 0;
        }
    }
    // Every word keeps its one trailing space; the rest is the last word, even when empty.
    size_t pos = 0;
    for (;;) {
        const size_t sp = norm.find(' ', pos);
        if (sp == std::string::npos) {
            m_words.emplace_back(norm.substr(pos));
            break;
        }
        m_words.emplace_back(norm.substr(pos, sp - pos + 1));
        pos = sp + 1;
    }
}

void CParagraph::SetFont(const char* face, int height, int bold) {
    m_strFontName = face ? face : "";
    m_nFontHeight = height;
    m_nFontWeight = bold == 1 ? FW_BOLD : FW_NORMAL;
    m_font.DeleteObject();
    m_bFontCreated = m_font.CreateFont(height, 0, 0, 0, m_nFontWeight, FALSE, FALSE, FALSE, ANSI_CHARSET,
                                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                       DEFAULT_PITCH | FF_DONTCARE, m_strFontName.c_str());
}

// Draw passes its running x as w, so w already holds the 2-pixel left margin. With origin 0 and
// width 100, w = 42 gives 31 when centred, 56 when right-aligned and 2 for any other alignment
// value.
int CParagraph::LineLeft(int w) const {
    const int width = m_nWidth;
    if (m_nAlign == 1) return m_ptOrigin.x + (width - w) / 2 + 2;
    if (m_nAlign == 2) return m_ptOrigin.x + width - 2 - w;
    return m_ptOrigin.x + 2;
}

// True when the piece fits on this line or when one more line fits below. With 12-pixel lines in a
// box 30 high, y = 2 leaves room (2 + 24 < 30) but y = 14 does not (14 + 24 = 38), so there only
// the width counts.
bool CParagraph::Fits(int x, int y, SIZE s) const {
    return x + s.cx < static_cast<int>(m_nWidth) || y + 2 * s.cy < static_cast<int>(m_nHeight);
}

void CParagraph::Draw(CDC* dc) {
    if (!dc || m_words.empty()) return;
    const SIZE e = dc->GetTextExtent("...");
    int x = 2, y = 2;
    std::string line;
    for (size_t i = 0; i < m_words.size(); ++i) {
        const CString& word = m_words[i];
        const SIZE w = dc->GetTextExtent(word);
        // Looking one word ahead stops the text while there may still be room for the dots: they
        // follow this word if both fit, otherwise they take its place.
        if (i + 1 < m_words.size()) {
            const SIZE p{w.cx + dc->GetTextExtent(m_words[i + 1]).cx, w.cy};
            if (!Fits(x, y, p)) {
                const SIZE q{w.cx + e.cx, w.cy};
                if (Fits(x, y, q)) dc->TextOut(LineLeft(x + q.cx), m_ptOrigin.y + y, line + word + "...");
                else dc->TextOut(LineLeft(x + e.cx), m_ptOrigin.y + y, line + "...");
                return;
            }
        }
        if (!Fits(x, y, w)) {
            if (Fits(x, y, e)) dc->TextOut(LineLeft(x + e.cx), m_ptOrigin.y + y, line + "...");
            return;
        }
        // Fits has accepted this word although it is too wide for the line, so there is room for
        // the line it now moves to.
        if (x + w.cx > static_cast<int>(m_nWidth)) {
            dc->TextOut(LineLeft(x), m_ptOrigin.y + y, line);
            x = 2;
            y += w.cy;
            line.clear();
        }
        line += word;
        x += w.cx;
    }
    if (!line.empty()) dc->TextOut(LineLeft(x), m_ptOrigin.y + y, line);
}

void CParagraph::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        // The order and widths of these fields are the stored format, so the reading half below
        // has to change with them. The alignment is not part of it.
        ar << static_cast<int32_t>(m_ptOrigin.x) << static_cast<int32_t>(m_ptOrigin.y);
        ar << static_cast<uint16_t>(m_nWidth) << static_cast<uint16_t>(m_nHeight);
        ar << m_strText << m_strFontName;
        ar << static_cast<uint16_t>(m_nFontHeight & 0xFFFF) << static_cast<uint16_t>(m_nFontWeight & 0xFFFF);
        return;
    }
    int32_t x = 0, y = 0;
    uint16_t width = 0, height = 0, font_height = 0, font_weight = 0;
    CString text, face;
    ar >> x;
    m_ptOrigin.x = x;
    ar >> y;
    m_ptOrigin.y = y;
    ar >> width;
    m_nWidth = width;
    ar >> height;
    m_nHeight = height;
    ar >> text;
    m_strText = text;
    ar >> face;
    m_strFontName = face;
    ar >> font_height;
    m_nFontHeight = font_height;
    ar >> font_weight;
    m_nFontWeight = font_weight;
    SetText(text);
    SetFont(face.c_str(), font_height, font_weight == FW_BOLD ? 1 : 0);
}

CArchive& operator>>(CArchive& ar, CParagraph*& paragraph) {
    paragraph = static_cast<CParagraph*>(ar.ReadObject(RUNTIME_CLASS(CParagraph)));
    return ar;
}
