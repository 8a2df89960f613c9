// What the desktop tests of the launched dialogs share: the shown controls by id, the
// screen's picture, and a reader that answers every message box as the user would.
#pragma once

#include "platform/testing/xvfb.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/testing/ui_testing.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <string>
#include <vector>

namespace hv::siblings::testing {

// The visible control with this id below `root` (the shown page's, in a wizard).
template <class T = QWidget> T* Control(QWidget* root, int id) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (hv::ui::ControlId(w) == id && w->isVisible())
            if (T* t = qobject_cast<T*>(w)) return t;
    return nullptr;
}

inline void SaveScreen(const std::string& name) {
    if (const hv::testing::XvfbServer* server = hv::testing::TestDesktopServer()) server->SaveScreen(name);
}

// Reads and closes every message box shown while it lives (after it has been on the screen
// long enough to be pictured), keeping its text. A message box gets its default button; a
// message page the first of `links` it has.
class Boxes {
public:
    explicit Boxes(std::string shot, std::vector<std::string> links = {"result:OK"})
        : shot_(std::move(shot)), links_(std::move(links)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    bool Saw(const std::string& text) const {
        for (const std::string& t : texts)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string all;
        for (const std::string& t : texts)
            all += "[" + t + "] ";
        return all;
    }
    std::vector<std::string> texts;

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("hvBoxAnswered").toBool()) return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        auto* page = box ? nullptr : modal->findChild<QTextBrowser*>();
        if (!box && !page) return; // the dialog under test
        if (!modal->property("hvBoxSeen").isValid()) {
            modal->setProperty("hvBoxSeen", true);
            seen_.start();
            return;
        }
        if (seen_.elapsed() < 300) return;
        modal->setProperty("hvBoxAnswered", true);
        texts.push_back(box ? box->text().toStdString() : page->toPlainText().toStdString());
        SaveScreen(shot_ + "_box" + std::to_string(texts.size()));
        if (box) {
            QAbstractButton* b = box->defaultButton();
            if (!b) b = box->buttons().value(0);
            if (b) b->click();
        } else {
            for (const std::string& link : links_)
                if (hv::ui::testing::ClickHtmlLink(modal, link)) break;
        }
    }
    std::string shot_;
    std::vector<std::string> links_;
    QTimer timer_;
    QElapsedTimer seen_;
};

// Chooses the first row of the list `id` whose first column is `text` ("" for the first
// row); the text of the row chosen ("" when there is none).
inline std::string ChooseRow(QWidget* root, int id, const std::string& text) {
    auto* list = Control<QTreeWidget>(root, id);
    if (!list) return {};
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        const std::string first = item->text(0).toStdString();
        if (!text.empty() && first != text) continue;
        list->setCurrentItem(item);
        item->setSelected(true);
        return first;
    }
    return {};
}

// Whether the button `id` of a dialog or sheet is shown and can be pressed.
inline bool Enabled(QWidget* sheet, int id) {
    auto* b = qobject_cast<QAbstractButton*>(hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(sheet), id)));
    return b && b->isVisible() && b->isEnabled();
}

// Presses a wizard button and waits for the page it leads to (the control `id` shown).
inline bool Press(QWidget* sheet, int button, int id) {
    if (!hv::ui::testing::ClickControl(sheet, button)) return false;
    return hv::ui::testing::WaitFor([&] { return Control(sheet, id) != nullptr; }, 30000);
}

} // namespace hv::siblings::testing
