/*
 * Converts between QDateTime and the day-count value by way of SYSTEMTIME, in local time and whole
 * seconds. The picker control and the dialog exchange both go through these conversions, and the
 * status tells whether a value can be used.
 */
#include "platform/ui/ole_date.h"

#include <QDateTime>
#include <QDateTimeEdit>

COleDateTime::COleDateTime(const QDateTime& time) {
    if (!time.isValid()) {
        m_status = invalid;
        return;
    }
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    SYSTEMTIME st{};
    // WORD is unsigned, so a negative year would wrap: -1 would turn into 65535.
    st.wYear = static_cast<WORD>(d.year() < 0 ? 0 : d.year());
    st.wMonth = static_cast<WORD>(d.month());
    st.wDay = static_cast<WORD>(d.day());
    st.wHour = static_cast<WORD>(t.hour());
    st.wMinute = static_cast<WORD>(t.minute());
    st.wSecond = static_cast<WORD>(t.second());
    if (!SystemTimeToVariantTime(&st, &m_dt)) {
        m_dt = 0;
        m_status = invalid;
    }
}

COleDateTime COleDateTime::GetCurrentTime() {
    QDateTime now = QDateTime::currentDateTime();
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    return COleDateTime(now);
}

QDateTime COleDateTime::ToQDateTime() const {
    SYSTEMTIME st{};
    if (m_status != valid || !VariantTimeToSystemTime(m_dt, &st)) return {};
    return QDateTime(QDate(st.wYear, st.wMonth, st.wDay), QTime(st.wHour, st.wMinute, st.wSecond));
}

namespace {
// Gives nullptr when the widget is missing or is no QDateTimeEdit, which the callers test for.
QDateTimeEdit* Picker(HWND h) { return qobject_cast<QDateTimeEdit*>(hv::ui::WidgetOf(h)); }
} // namespace

BOOL CDateTimeCtrl::SetTime(const COleDateTime& time) {
    QDateTimeEdit* p = Picker(m_hWnd);
    const QDateTime t = time.ToQDateTime();
    if (!p || !t.isValid()) return FALSE;
    p->setDateTime(t);
    return TRUE;
}

// `time` is overwritten whenever the picker exists, even if the result is FALSE because the date
// could not be converted.
BOOL CDateTimeCtrl::GetTime(COleDateTime& time) const {
    QDateTimeEdit* p = Picker(m_hWnd);
    if (!p) return FALSE;
    time = COleDateTime(p->dateTime());
    return time.GetStatus() == COleDateTime::valid;
}

void DDX_DateTimeCtrl(CDataExchange* dx, int id, COleDateTime& value) {
    QDateTimeEdit* p = Picker(::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id));
    if (!p) return;
    // Saving copies the picker into `value`; otherwise `value` fills the picker.
    if (dx->m_bSaveAndValidate) {
        value = COleDateTime(p->dateTime());
    } else if (value.GetStatus() == COleDateTime::valid) {
        p->setDateTime(value.ToQDateTime());
    }
}
