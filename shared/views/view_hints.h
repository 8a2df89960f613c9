// Hint objects for the document/view update: a view fills one and sends it, and the
// document hands it to its other views, which tell the kinds apart with dynamic_cast.
#pragma once

#include "platform/ui/docview.h"

class CHint : public CObject {
public:
    explicit CHint(int type) : m_nType(type) {}

    // FALSE without a sender. Otherwise keeps value and sender, and the text too when the
    // sender has a document (TRUE); a sender without one answers FALSE.
    virtual BOOL Set(int value, CString text, CView* sender);
    // FALSE without a sender; otherwise the sender's document (if any) updates its other
    // views with this hint, and the answer is TRUE.
    virtual BOOL Send(LPARAM hint_code);
    virtual int GetType() const { return m_nType; }

    CView* m_pSender = nullptr;
    CString m_strText;
    int m_nType;
    int m_nValue = 0;
};

class CScreenHint : public CHint {
public:
    static constexpr int kType = 5000;
    CScreenHint() : CHint(kType) {}
    BOOL Set(int value, CString text, CView* sender) override;
    CString m_strScreenText;
};

class CReportHint : public CHint {
public:
    using CHint::CHint;
};

class CRefreshHint : public CHint {
public:
    using CHint::CHint;
};
