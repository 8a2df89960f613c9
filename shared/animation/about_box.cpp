#include "shared/animation/about_box.h"

#include "shared/animation/window_animator.h"
#include "shared/html/html_dialog.h"

namespace hv::shared {

RECT WindowOrScreenRect(HWND window) {
    RECT r{};
    if (window && ::GetWindowRect(window, &r)) return r;
    // The desktop window has no widget here: its rectangle is the screen's, where the
    // animation draws.
    return hv::ui::CurrentScreenSurface()->Bounds();
}

void ShowAnimatedPage(const std::string& page, const RECT& rect) {
    CHtmlDialog dialog(page.c_str(), FALSE, CWnd::FromHandle(GetActiveWindow()));
    CWindowAnimator animator;
    animator.SetEffect(0);
    animator.AnimateOpen(rect);
    dialog.DoModal();
    animator.AnimateClose(rect);
}

} // namespace hv::shared
