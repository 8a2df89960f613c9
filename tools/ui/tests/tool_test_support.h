// Shared set-up of the tool dialogs' tests: the HVRes resources in the module state and a
// folder of the test's own.
#pragma once

#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QTreeWidget>
#include <QWidget>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace tools_testing {

// The texts a shown window cuts: labels and buttons narrower than their text, list cells
// narrower than theirs, and labels drawn on the selection's colour rather than the window's
// own. One line each, "" when every text shows whole on the window's own background.
inline std::string CutOrHighlightedTexts(QWidget* window) {
    std::string found;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
        const QFontMetrics fm(label->font());
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height())
                found += "label \"" + label->text().toStdString() + "\" wrapped needs " + std::to_string(needed) +
                         " px high of " + std::to_string(label->height()) + "\n";
            continue;
        }
        int widest = 0;
        for (const QString& line : label->text().split('\n'))
            widest = std::max(widest, fm.horizontalAdvance(line));
        if (widest > label->contentsRect().width())
            found += "label \"" + label->text().toStdString() + "\" needs " + std::to_string(widest) + " px of " +
                     std::to_string(label->contentsRect().width()) + "\n";
        const QImage drawn = label->grab().toImage();
        if (!drawn.isNull() && drawn.pixelColor(drawn.width() - 1, drawn.height() - 1).rgb() ==
                                   label->palette().color(QPalette::Active, QPalette::Highlight).rgb())
            found += "label \"" + label->text().toStdString() + "\" is drawn as selected text\n";
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty() || button->parent() == nullptr ||
            qobject_cast<QHeaderView*>(button->parentWidget()))
            continue;
        const int needed = QFontMetrics(button->font()).horizontalAdvance(QString(button->text()).remove('&'));
        if (needed > button->width())
            found += "button \"" + button->text().toStdString() + "\" needs " + std::to_string(needed) + " px of " +
                     std::to_string(button->width()) + "\n";
    }
    for (QTreeWidget* list : window->findChildren<QTreeWidget*>()) {
        if (!list->isVisibleTo(window)) continue;
        const QFontMetrics fm(list->font());
        for (int r = 0; r < list->topLevelItemCount(); ++r)
            for (int c = 0; c < list->columnCount(); ++c) {
                const QTreeWidgetItem* item = list->topLevelItem(r);
                const int text = fm.horizontalAdvance(item->text(c));
                int room = list->header()->sectionSize(c) - 8;
                if (c == 0 && !item->icon(0).isNull()) room -= list->iconSize().width() + 4;
                // A column as wide as the list may cut a long path: the columns after it stay in reach.
                const bool widest = list->header()->sectionSize(c) >= list->width() - 8;
                if (!list->header()->isSectionHidden(c) && !widest && text > room)
                    found += "cell \"" + item->text(c).toStdString() + "\" needs " + std::to_string(text) +
                             " px of " + std::to_string(room) + "\n";
            }
    }
    return found;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class ToolDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test";
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
        state_.resources = res_;
        dir = hv::testing::MakeTempDir("tool");
    }
    void TearDown() override {
        scope_.reset();
        hv::ui::FreeResourceLibrary(res_);
    }
    // Runs the dialog; `body` runs once it is shown, then the dialog closes if still open.
    static INT_PTR Run(CDialog& dlg, const std::string& shot, const std::function<void(QWidget*)>& body) {
        bool ran = false;
        hv::ui::testing::WhenModal(
            shot,
            [&](QWidget* w) {
                ran = true;
                body(w);
                if (dlg.m_hWnd && w->isVisible()) dlg.EndDialog(IDCANCEL);
            },
            60000);
        const INT_PTR result = dlg.DoModal();
        EXPECT_TRUE(ran) << "the dialog did not show";
        return result;
    }

    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
    std::string dir;
};

} // namespace tools_testing
