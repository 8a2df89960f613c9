#include "platform/ui/ole_date.h"

#include <QDateTime>

COleDateTime::COleDateTime(const QDateTime& time) {
    if (!time.isValid()) {
        m_status = invalid;
        return;
    }
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    SYSTEMTIME st{};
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
