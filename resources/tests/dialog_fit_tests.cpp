// Every dialog template of the resource libraries, built at its default size in the UI font:
// each control's own text fits the rectangle the template gives it (a text that does not is
// cut or elided on screen: "Encryption Algo…"), and no control lies over another (one that
// does takes the other's clicks, even when it shows nothing).
#include "platform/ui/resource_abi.h"
#include "platform/ui/resource_modules.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Why the control's text does not fit its rectangle; "" when it does.
std::string TextDoesNotFit(QWidget* control) {
    std::ostringstream why;
    const QFontMetrics fm(control->font());
    const QRect box = control->geometry();
    if (auto* label = qobject_cast<QLabel*>(control)) {
        if (label->text().isEmpty() || label->pixmap().cacheKey() != 0) return {};
        const QRect inside = label->contentsRect();
        if (label->wordWrap()) {
            // Qt wraps at word boundaries only: a word wider than the label is cut.
            for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                if (fm.horizontalAdvance(word) > inside.width())
                    why << "the word \"" << word.toStdString() << "\" needs " << fm.horizontalAdvance(word)
                        << " px of " << inside.width();
            const int needed = label->heightForWidth(box.width());
            if (needed > box.height()) why << "wrapped it needs " << needed << " px high of " << box.height();
        } else {
            int widest = 0;
            for (const QString& line : label->text().split('\n'))
                widest = std::max(widest, fm.horizontalAdvance(line));
            if (widest > inside.width()) why << "it needs " << widest << " px wide of " << inside.width();
            if (fm.height() > inside.height()) why << "it needs " << fm.height() << " px high of " << inside.height();
        }
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        if (button->text().isEmpty()) return {};
        int needed = fm.horizontalAdvance(QString(button->text()).remove('&'));
        if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
            const QStyle::PixelMetric indicator = qobject_cast<QCheckBox*>(button) ? QStyle::PM_IndicatorWidth
                                                                                    : QStyle::PM_ExclusiveIndicatorWidth;
            const QStyle::PixelMetric spacing = qobject_cast<QCheckBox*>(button) ? QStyle::PM_CheckBoxLabelSpacing
                                                                                  : QStyle::PM_RadioButtonLabelSpacing;
            needed += button->style()->pixelMetric(indicator, nullptr, button) +
                      button->style()->pixelMetric(spacing, nullptr, button);
        } else {
            needed += 2 * button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) + 2;
        }
        if (needed > box.width()) why << "it needs " << needed << " px wide of " << box.width();
        if (fm.height() > box.height()) why << "it needs " << fm.height() << " px high of " << box.height();
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        const int needed = fm.horizontalAdvance(group->title()) + 16;
        if (!group->title().isEmpty() && needed > box.width())
            why << "its title needs " << needed << " px wide of " << box.width();
    }
    return why.str();
}

QString ControlText(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(control)) return group->title();
    return {};
}

HINSTANCE ResourceLibrary() {
    HINSTANCE library = hv::ui::LoadResourceLibrary(std::string(HV_BINARY_DIR) + "/bin/libHVRes.so");
    return library ? library : hv::ui::LoadResourceLibrary("HVRes");
}

TEST(DialogTemplates, EveryControlTextFitsItsRectangleAtTheDefaultSize) {
    HINSTANCE library = ResourceLibrary();
    ASSERT_NE(library, nullptr);
    const std::vector<UINT> ids = hv::ui::ResourceIds(library, RT_DIALOG);
    ASSERT_FALSE(ids.empty());
    int checked = 0;
    for (UINT id : ids) {
        const HvResourceEntry* entry = hv::ui::FindResource(library, RT_DIALOG, id);
        ASSERT_NE(entry, nullptr);
        const auto& dialog = *static_cast<const HvDialogTemplate*>(entry->data);
        std::unique_ptr<QWidget> widget(hv::ui::BuildDialogWidget(dialog, nullptr, false));
        // The controls are the dialog's direct children, in the template's order.
        for (QWidget* control : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const std::string why = TextDoesNotFit(control);
            EXPECT_EQ(why, "") << "dialog " << id << " (\"" << (dialog.caption ? dialog.caption : "")
                               << "\"), control " << hv::ui::ControlId(control) << " \""
                               << ControlText(control).toStdString() << "\": " << why;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

// Group boxes, frames and lines are drawn around or between other controls and take no clicks
// meant for them; every other kind owns its rectangle.
bool FramesOthers(QWidget* control) {
    if (qobject_cast<QGroupBox*>(control)) return true;
    return control->metaObject() == &QFrame::staticMetaObject;
}

TEST(DialogTemplates, NoControlLiesOverAnother) {
    HINSTANCE library = ResourceLibrary();
    ASSERT_NE(library, nullptr);
    int pairs = 0;
    for (UINT id : hv::ui::ResourceIds(library, RT_DIALOG)) {
        const HvResourceEntry* entry = hv::ui::FindResource(library, RT_DIALOG, id);
        ASSERT_NE(entry, nullptr);
        const auto& dialog = *static_cast<const HvDialogTemplate*>(entry->data);
        std::unique_ptr<QWidget> widget(hv::ui::BuildDialogWidget(dialog, nullptr, false));
        // A control the template leaves hidden is shown by its dialog instead of another.
        std::vector<QWidget*> controls;
        for (QWidget* control : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!control->isHidden() && !FramesOthers(control)) controls.push_back(control);
        for (size_t a = 0; a < controls.size(); ++a) {
            for (size_t b = a + 1; b < controls.size(); ++b) {
                ++pairs;
                const QRect shared = controls[a]->geometry().intersected(controls[b]->geometry());
                EXPECT_TRUE(shared.isEmpty())
                    << "dialog " << id << " (\"" << (dialog.caption ? dialog.caption : "") << "\"): control "
                    << hv::ui::ControlId(controls[a]) << " \"" << ControlText(controls[a]).toStdString()
                    << "\" and control " << hv::ui::ControlId(controls[b]) << " \""
                    << ControlText(controls[b]).toStdString() << "\" share " << shared.width() << " x "
                    << shared.height() << " px at (" << shared.x() << ", " << shared.y() << ")";
            }
        }
    }
    EXPECT_GT(pairs, 1000);
}

} // namespace
