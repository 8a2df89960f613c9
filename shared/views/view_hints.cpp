/*
 * Fills hints with a value, text and sending view, then passes them to the sender's document,
 * which updates its other views.
 */
#include "shared/views/view_hints.h"

BOOL CHint::Set(int value, CString text, CView* sender) {
    if (!sender) return FALSE;
    m_nValue = value;
    m_pSender = sender;
    if (!sender->GetDocument()) return FALSE;
    m_strText = std::move(text);
    return TRUE;
}

BOOL CHint::Send(LPARAM hint_code) {
    if (!m_pSender) return FALSE;
    if (CDocument* doc = m_pSender->GetDocument()) doc->UpdateAllViews(m_pSender, hint_code, this);
    return TRUE;
}

BOOL CScreenHint::Set(int value, CString text, CView* sender) {
    // Passed by copy, since the next line still needs the text.
    const BOOL ok = CHint::Set(value, text, sender);
    if (ok) m_strScreenText = std::move(text);
    return ok;
}
