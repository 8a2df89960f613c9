// The standard controls' classes over their Qt widgets.
#include "platform/ui/wnd.h"

#include "platform/ui/resources.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <algorithm>

// ---- standard controls ------------------------------------------------------------------------------
HICON CStatic::SetIcon(HICON icon) {
    // The pixmap is made from the icon's image, so the label keeps a picture of its own and does
    // not hold on to the handle. A null icon leaves the label as it was, and the answer is null
    // either way.
    if (auto* l = qobject_cast<QLabel*>(widget()); l && icon) l->setPixmap(QPixmap::fromImage(*hv::ui::ImageOfIcon(icon)));
    return nullptr;
}
HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
    if (auto* l = qobject_cast<QLabel*>(widget()); l && bitmap)
        l->setPixmap(QPixmap::fromImage(*hv::ui::ImageOfBitmap(bitmap)));
    return nullptr;
}

int CButton::GetCheck() const { return static_cast<int>(::SendMessage(m_hWnd, BM_GETCHECK, 0, 0)); }
void CButton::SetCheck(int check) { ::SendMessage(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }
UINT CButton::GetButtonStyle() const { return GetStyle() & 0xFF; }

BOOL CEdit::SetReadOnly(BOOL read_only) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, read_only, 0)); }
void CEdit::LimitText(int max_chars) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(max_chars), 0); }
void CEdit::SetSel(int start, int end) {
    // `end` is exclusive while Qt takes a length: SetSel(2, 5) becomes setSelection(2, 3) and
    // marks characters 2, 3 and 4.
    if (auto* e = qobject_cast<QLineEdit*>(widget())) {
        // The pair (0, -1) means the whole text and must be tested first, or it would reach
        // setSelection with a length of -1.
        if (start == 0 && end == -1) e->selectAll();
        else if (start == -1) e->deselect();
        else e->setSelection(start, end - start);
    }
}
void CEdit::ReplaceSel(LPCTSTR text) {
    // Both Qt calls first delete the selected text, then insert at the cursor, so null text,
    // turned into an empty string, just removes the selection.
    if (auto* e = qobject_cast<QLineEdit*>(widget())) e->insert(QString::fromUtf8(text ? text : ""));
    else if (auto* p = qobject_cast<QPlainTextEdit*>(widget())) p->insertPlainText(QString::fromUtf8(text ? text : ""));
}

namespace {
// A combo box's and a list box's items, reached alike; `w` is null when the control's widget
// is of another kind.
struct ComboItems {
    // Null when the cast in ItemsOf fails. The members use it unchecked, so the templates below
    // test `w` before they call one.
    QComboBox* w;
    int Count() const { return w->count(); }
    void Insert(int index, const QString& text) const { w->insertItem(index, text); }
    void Remove(int index) const { w->removeItem(index); }
    int Current() const { return w->currentIndex(); }
    void SetCurrent(int index) const { w->setCurrentIndex(index); }
    QString Text(int index) const { return w->itemText(index); }
    QVariant Data(int index) const { return w->itemData(index); }
    void SetData(int index, const QVariant& data) const { w->setItemData(index, data); }
};
struct ListItems {
    QListWidget* w;
    int Count() const { return w->count(); }
    void Insert(int index, const QString& text) const { w->insertItem(index, text); }
    // takeItem hands the item over to the caller, so it must be deleted here; a combo box's
    // removeItem disposes of its item itself.
    void Remove(int index) const { delete w->takeItem(index); }
    int Current() const { return w->currentRow(); }
    void SetCurrent(int index) const { w->setCurrentRow(index); }
    // QListWidget::item is null for a row that does not exist; the empty answer matches what
    // itemText gives for a combo box.
    QString Text(int index) const { return w->item(index) ? w->item(index)->text() : QString(); }
    QVariant Data(int index) const {
        return w->item(index) ? w->item(index)->data(Qt::UserRole) : QVariant();
    }
    // No null test here: SetDataOf checks the index with Has before it calls this.
    void SetData(int index, const QVariant& data) const { w->item(index)->setData(Qt::UserRole, data); }
};
ComboItems ItemsOf(const CComboBox& c) {
    return {qobject_cast<QComboBox*>(c.widget())};
}
ListItems ItemsOf(const CListBox& l) {
    return {qobject_cast<QListWidget*>(l.widget())};
}

template <class Items> bool Has(Items items, int index) {
    return index >= 0 && index < items.Count();
}
// A negative index appends: with three items, -1 becomes 3, which is also the position answered.
// The AddString methods rely on this.
template <class Items> int InsertItem(Items items, int index, LPCTSTR text) {
    if (!items.w) return -1;
    if (index < 0) index = items.Count();
    items.Insert(index, QString::fromUtf8(text ? text : ""));
    return index;
}
// Answers the number of items left, not the index: deleting item 0 of three gives 2, and a bad
// index gives -1 with nothing removed.
template <class Items> int DeleteItem(Items items, int index) {
    if (!items.w || !Has(items, index)) return -1;
    items.Remove(index);
    return items.Count();
}
template <class Items> void ClearItems(Items items) {
    if (items.w) items.w->clear();
}
template <class Items> int CountOf(Items items) {
    return items.w ? items.Count() : -1;
}
template <class Items> int CurrentOf(Items items) {
    return items.w ? items.Current() : -1;
}
// -1 clears the selection and answers -1 (CB_ERR, LB_ERR) for both kinds. Any other index out of
// range clears a combo box's selection too, as the platform's combo box does, while a list box
// keeps its selection and only answers LB_ERR.
enum class OutOfRange { Clears, Keeps };
template <class Items> int Select(Items items, int index, OutOfRange rule) {
    if (!items.w) return -1;
    if (!Has(items, index)) {
        if (index == -1 || rule == OutOfRange::Clears) items.SetCurrent(-1);
        return -1;
    }
    items.SetCurrent(index);
    return index;
}
// `text` is overwritten in any case: a missing widget or an index out of range leaves it empty,
// with no error to the caller.
template <class Items> void TextOf(Items items, int index, CString& text) {
    text = items.w ? items.Text(index).toStdString() : std::string();
}
template <class Items> int SetDataOf(Items items, int index, DWORD_PTR data) {
    if (!items.w || !Has(items, index)) return -1;
    // The value is stored as a quint64 under Qt::UserRole, the default role of a combo box's item
    // data, so that DataOf can read either kind back the same way.
    items.SetData(index, QVariant::fromValue<quint64>(data));
    return 0;
}
// An item without data, an index out of range and a missing widget all give 0, so a stored 0 looks
// the same as nothing stored.
template <class Items> DWORD_PTR DataOf(Items items, int index) {
    return items.w ? static_cast<DWORD_PTR>(items.Data(index).template value<quint64>()) : 0;
}
} // namespace

int CComboBox::AddString(LPCTSTR text) {
    return InsertItem(ItemsOf(*this), -1, text);
}
int CComboBox::InsertString(int index, LPCTSTR text) {
    return InsertItem(ItemsOf(*this), index, text);
}
int CComboBox::DeleteString(int index) {
    return DeleteItem(ItemsOf(*this), index);
}
void CComboBox::ResetContent() {
    ClearItems(ItemsOf(*this));
}
int CComboBox::GetCount() const {
    return CountOf(ItemsOf(*this));
}
int CComboBox::GetCurSel() const {
    return CurrentOf(ItemsOf(*this));
}
int CComboBox::SetCurSel(int index) {
    return Select(ItemsOf(*this), index, OutOfRange::Clears);
}
void CComboBox::GetLBText(int index, CString& text) const {
    TextOf(ItemsOf(*this), index, text);
}
int CComboBox::FindStringExact(int start, LPCTSTR text) const {
    auto* c = ItemsOf(*this).w;
    if (!c) return -1;
    // The search begins after `start` and wraps round to end on it. With five items and start 2
    // the order is 3, 4, then 0, 1, 2; with start -1 this loop covers them all and the second does
    // nothing.
    for (int i = std::max(0, start + 1); i < c->count(); ++i)
        if (c->itemText(i).compare(QString::fromUtf8(text), Qt::CaseInsensitive) == 0) return i;
    for (int i = 0; i <= start && i < c->count(); ++i)
        if (c->itemText(i).compare(QString::fromUtf8(text), Qt::CaseInsensitive) == 0) return i;
    return -1;
}
int CComboBox::SetItemData(int index, DWORD_PTR data) {
    return SetDataOf(ItemsOf(*this), index, data);
}
DWORD_PTR CComboBox::GetItemData(int index) const {
    return DataOf(ItemsOf(*this), index);
}

int CListBox::AddString(LPCTSTR text) {
    return InsertItem(ItemsOf(*this), -1, text);
}
int CListBox::InsertString(int index, LPCTSTR text) {
    return InsertItem(ItemsOf(*this), index, text);
}
int CListBox::DeleteString(int index) {
    return DeleteItem(ItemsOf(*this), index);
}
void CListBox::ResetContent() {
    ClearItems(ItemsOf(*this));
}
int CListBox::GetCount() const {
    return CountOf(ItemsOf(*this));
}
int CListBox::GetCurSel() const {
    return CurrentOf(ItemsOf(*this));
}
int CListBox::SetCurSel(int index) {
    return Select(ItemsOf(*this), index, OutOfRange::Keeps);
}
void CListBox::GetText(int index, CString& text) const {
    TextOf(ItemsOf(*this), index, text);
}
int CListBox::SetItemData(int index, DWORD_PTR data) {
    return SetDataOf(ItemsOf(*this), index, data);
}
DWORD_PTR CListBox::GetItemData(int index) const {
    return DataOf(ItemsOf(*this), index);
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    if (auto* p = qobject_cast<QProgressBar*>(widget())) p->setRange(lower, upper);
}
int CProgressCtrl::SetPos(int pos) {
    auto* p = qobject_cast<QProgressBar*>(widget());
    if (!p) return 0;
    // Read before setValue, since the caller is owed the position that was in force until now.
    const int old = p->value();
    p->setValue(pos);
    return old;
}
int CProgressCtrl::GetPos() const {
    auto* p = qobject_cast<QProgressBar*>(widget());
    return p ? p->value() : 0;
}

