// A word-wrapped block of text drawn into a box, with left, centred or right lines and an
// ellipsis when it does not fit; stored in the class library's archive format.
#pragma once

#include "platform/ui/archive.h"
#include "platform/ui/ui.h"

#include <vector>

class CParagraph : public CSerializable {
    DECLARE_SERIAL(CParagraph)
public:
    CParagraph();
    CParagraph(const CString& text, POINT origin, WORD width, WORD height);
    CParagraph(const char* text, POINT origin, WORD width, WORD height);
    ~CParagraph() override;

    void SetText(const CString& text);
    void SetText(const char* text);
    CString GetText() const { return m_strText; }
    const char* GetTextBuffer() const { return m_strText.c_str(); }
    void SetAlignment(int align) { m_nAlign = align; }
    POINT GetOrigin() const { return m_ptOrigin; }
    void SetOrigin(POINT p) { m_ptOrigin = p; }
    void SetOrigin(int x, int y) { m_ptOrigin = POINT{x, y}; }
    WORD GetWidth() const { return m_nWidth; }
    void SetWidth(WORD w) { m_nWidth = w; }
    WORD GetHeight() const { return m_nHeight; }
    void SetHeight(WORD h) { m_nHeight = h; }
    void SetFont(const char* face, int height, int bold);
    // Paints with the font and colours the device context holds.
    void Draw(CDC* dc);
    void Serialize(CArchive& ar) override;
    void ClearWords();
    const std::vector<CString>& GetWords() const { return m_words; }

    int m_nAlign = 0;
    std::vector<CString> m_words;
    CString m_strText;
    CFont m_font;
    BOOL m_bFontCreated = FALSE;
    CString m_strFontName;
    int m_nFontHeight = 0;
    int m_nFontWeight = 0;
    POINT m_ptOrigin{0, 0};
    WORD m_nWidth = 0;
    WORD m_nHeight = 0;

private:
    int LineLeft(int w) const;
    bool Fits(int x, int y, SIZE s) const;
};

// Reads a paragraph object (with its class record) from an archive.
CArchive& operator>>(CArchive& ar, CParagraph*& paragraph);
