// An owner-drawn list box whose items carry an icon from an image list, a word-wrapped
// text, a value, a pointer and an enabled state. Disabled items are drawn grey and their
// double-clicks do not reach the parent; items can be moved up, down, to the top or bottom.
#pragma once

#include "platform/ui/imagelist.h"
#include "platform/ui/wnd.h"
#include "shared/lists/list_ctrl.h"

#include <memory>
#include <unordered_map>

#define LB_ERR (-1)
#define LB_ERRSPACE (-2)

class CIconListBox : public CListBox {
public:
    CIconListBox() = default;
    ~CIconListBox() override;

    QWidget* CreateControlWidget(QWidget* parent) override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnDestroy() override;

    int AddItem(const char* text, int image);
    int InsertItem(int index, const char* text, int image);
    int DeleteItem(int index);
    int ReplaceItem(int index, const char* text, int image);
    void ResetContent();
    int SetItemValue(int index, int value);
    int GetItemValue(int index) const;
    // The item's pointer. For callers that keep a number per item, the int forms carry the
    // value as SetItemValue / GetItemValue do.
    int SetItemData(int index, void* data);
    void* GetItemDataPtr(int index) const;
    int SetItemData(int index, int value) { return SetItemValue(index, value); }
    int GetItemData(int index) const { return GetItemValue(index); }
    int SetItemImage(int index, int image, BOOL redraw = TRUE);
    int GetItemImage(int index, int* image) const;
    int EnableItem(int index, BOOL enable, BOOL redraw = TRUE);
    BOOL IsItemEnabled(int index) const;
    void SetSelectionMode(BYTE mode, BOOL redraw = TRUE);
    BYTE GetSelectionMode() const { return m_nSelectionMode; }
    void SetImageList(CImageList* list);
    int MoveItem(int from, int to, BOOL select = TRUE);
    int MoveUp(int index, BOOL select = TRUE);
    int MoveDown(int index, BOOL select = TRUE);
    int MoveTop(int index, BOOL select = TRUE);
    int MoveBottom(int index, BOOL select = TRUE);

    virtual void DrawItem(LPDRAWITEMSTRUCT dis);
    virtual void MeasureItem(LPMEASUREITEMSTRUCT mis);
    virtual int DrawSelection(int index, CDC* dc, const RECT* item, const RECT* area, BOOL disabled,
                              BOOL selected, COLORREF colour);
    virtual int DrawIconBackground(int index, CDC* dc, const RECT* item, const RECT* area, BOOL disabled,
                                   BOOL selected, COLORREF colour);
    virtual int DrawIcon(int index, CDC* dc, const RECT* item, const RECT* icon_area, int image,
                         BOOL disabled, BOOL selected);

    // Internal: the widget records where the last double-click happened.
    QPoint last_mouse_pos_;

protected:
    struct ItemRecord {
        int value = 0;
        void* data = nullptr;
        int image = 0;
        UINT format = 0;
        UINT state = 0; // bit 0: disabled
    };
    ItemRecord* RecordOf(int index) const;
    // The item's record, made (zeroed) when it has none; nullptr for an index out of range.
    ItemRecord* EnsureRecord(int index);
    void FreeRecord(int index);
    void Repaint();

    BYTE m_nSelectionMode = 0;
    CImageList* m_pImageList = nullptr;
    int m_nIconWidth = 0;
    int m_nIconHeight = 0;

private:
    std::unordered_map<ItemRecord*, std::unique_ptr<ItemRecord>> records_;
};
