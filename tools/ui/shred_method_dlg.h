// The method editor: a custom method's name, its passes (a one- to three-byte pattern or
// pseudorandom data each) and whether they run in a random order. Pattern bytes are typed
// as eight binary digits in CBitPatternEdit, which only lets 0 and 1 overwrite in place.
#pragma once

#include "platform/ui/ui.h"
#include "shared/lists/list_ctrl.h"
#include "shredder/methods.h"

#include <string>
#include <vector>

class CBitPatternEdit : public CEdit {
public:
    void SetPatternByte(BYTE value);
    BYTE GetPatternByte() const;
    // Takes the edit's keys, mouse and drops (see above).
    void OnWidgetAttached() override;
};

class CShredMethodDlg : public CDialog {
public:
    explicit CShredMethodDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    BOOL LoadFromMethod(const CShredMethod& method);
    BOOL StoreToMethod(CShredMethod& method) const;
    static std::string Describe(const SHRED_PASS& pass);

    void RefreshList();
    void SelectPass(int index);
    void EnablePattern(BOOL enable);
    void UpdateSelectedPass();
    void OnPattern();
    void OnRandom();
    void OnUseSecond();
    void OnUseThird();
    void OnAdd();
    void OnInsert();
    void OnRemove();
    void OnMoveUp();
    void OnMoveDown();

    WORD m_nSelected = 0xFFFF;
    std::vector<SHRED_PASS> m_arrPasses;
    CBitPatternEdit m_edByte2;
    CBitPatternEdit m_edByte3;
    CBitPatternEdit m_edByte1;
    CListCtrl m_List;
    int m_bUseSecond = 0;
    int m_bUseThird = 0;
    CString m_strName;
    int m_bRandomOrder = 0;

private:
    bool m_bLoading = false;
};
