// The class library's date-time value: a day count since 1899-12-30 as a double with a
// status, and its bridge to QDateTime (local time, to the second).
#pragma once

#include "platform/ui/wnd.h"
#include "platform/win32/oleauto.h"

class QDateTime;

class COleDateTime {
public:
    enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

    COleDateTime() = default;
    explicit COleDateTime(DATE date) : m_dt(date) {}
    // Invalid for an invalid QDateTime or a year outside 100..9999.
    explicit COleDateTime(const QDateTime& time);
    // The local time now, to the second.
    static COleDateTime GetCurrentTime();

    // An invalid QDateTime when the value is not valid.
    QDateTime ToQDateTime() const;
    DateTimeStatus GetStatus() const { return m_status; }
    void SetStatus(DateTimeStatus status) { m_status = status; }

    DATE m_dt = 0;
    DateTimeStatus m_status = valid;
};

// The date-time picker control.
class CDateTimeCtrl : public CWnd {
public:
    BOOL SetTime(const COleDateTime& time);
    BOOL GetTime(COleDateTime& time) const;
};

// Exchanges a picker's value with a date-time value (an invalid value leaves the picker).
void DDX_DateTimeCtrl(CDataExchange* dx, int id, COleDateTime& value);
