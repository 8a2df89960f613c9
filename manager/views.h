// The two views of the main frame and the removable-media setup dialog.
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/controls/shade_button.h"
#include "shared/htmlview/html_view.h"

#include <string>
#include <vector>

class QListWidget;

namespace hv::manager {

// The "Briefcase Manager Control Panel": the actions in a large-icon list, four buttons.
class CPlintharView : public CView {
public:
    DECLARE_DYNCREATE(CPlintharView)
    void OnDraw(CDC*) override {}
    void OnInitialUpdate() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL PreTranslateMessage(MSG* msg) override;

    // The list's events.
    void OnItemChanged(int index);
    void OnDoubleClick(int index);
    void OnEnter();
    void OnButton(UINT id);
    bool IsValid(int index) const;

    QListWidget* List() const { return list_; }
    int m_nCurrent = 0;
    std::vector<std::string> m_Texts;
    std::vector<UINT> m_Ids;

private:
    void Run(UINT action);
    CBannerCtrl banner_;
    QListWidget* list_ = nullptr;
    // Create, Launch, Open and Close: shaded icon buttons, the hand cursor and a blue text
    // under the pointer.
    CShadeButton m_Buttons[4];
};

// The program's information page "Help/hv.htm".
class CAboutView : public CDHTMLView {
public:
    DECLARE_DYNCREATE(CAboutView)
    void OnDraw(CDC*) override {}
    void OnInitialUpdate() override;
    // Pages stay in the view; documents it links to (the PDFs) go to the document opener.
    void OnBrowserEvent(DISPID id, void* frame, const std::string& url, bool* cancel) override;
};

class MobileUseSetupDlg : public CDialog {
public:
    explicit MobileUseSetupDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    CBannerCtrl m_Banner;
};

} // namespace hv::manager
