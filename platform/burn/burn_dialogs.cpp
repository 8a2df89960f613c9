/*
 * Shows a modal dialog that runs one burn or erase on the GUI thread and returns the job's code.
 * InstallToolkitDialogs gives the toolkit two functions to open these dialogs and a wait hook; the
 * dialog in turn calls Burn or EraseMedium, and progress comes back through the progress hook. The
 * job blocks the click handler until it ends, so the window repaints only because the toolkit
 * calls the wait hook between its polls.
 */
#include "platform/burn/burn_dialogs.h"

#include "platform/burn/burn_toolkit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <functional>
#include <string>

namespace hv::burn {
namespace {

// GetText adds the stored detail only while this code is the toolkit's last failure, so ask before
// another toolkit call can fail. The size goes in as the buffer's capacity and comes back as the
// text's length.
std::string CodeText(int32_t code) {
    char text[2048] = {};
    int32_t size = sizeof text;
    GetText(code, text, &size);
    return text;
}

// One job (burn or erase) with its progress and result; the code stays BS_ERR_CANCELLED
// until the job has run.
class JobDialog : public QDialog {
public:
    JobDialog(QWidget* parent, const QString& title, const QString& action, bool erase) : QDialog(parent) {
        setObjectName(erase ? "EraseDialog" : "BurnDialog");
        setWindowTitle(title);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel("Writer:", this));
        writer_ = new QComboBox(this);
        writer_->setObjectName("writer");
        writer_->setMinimumWidth(280);
        // Stays -1 when no writer is selected; the box then shows none and the start button is
        // disabled.
        int current = -1;
        const std::vector<DeviceListing> texts = DeviceTexts(&current);
        for (const auto& t : texts)
            writer_->addItem(QString::fromStdString(t.text), QVariant(int(t.letter)));
        // Set before the signal is connected, so filling the box does not call SetDevice.
        writer_->setCurrentIndex(current);
        // The erase dialog works on the writer the program chose.
        writer_->setEnabled(!erase && texts.size() > 1);
        QObject::connect(writer_, &QComboBox::currentIndexChanged, this, [this](int i) {
            if (i >= 0) SetDevice(char(writer_->itemData(i).toInt()));
        });
        row->addWidget(writer_, 1);
        layout->addLayout(row);
        if (erase) {
            quick_ = new QRadioButton("Quick erase", this);
            quick_->setObjectName("quick");
            quick_->setChecked(true);
            full_ = new QRadioButton("Full erase", this);
            full_->setObjectName("full");
            layout->addWidget(quick_);
            layout->addWidget(full_);
        }
        progress_ = new QProgressBar(this);
        progress_->setObjectName("progress");
        progress_->setRange(0, 100);
        progress_->setValue(0);
        layout->addWidget(progress_);
        bytes_ = new QLabel("Bytes written: 0", this);
        bytes_->setObjectName("bytes");
        layout->addWidget(bytes_);
        result_ = new QLabel(this);
        result_->setObjectName("result");
        result_->setWordWrap(true);
        // Room for two lines is kept from the start, so a wrapped result does not push the buttons
        // down.
        result_->setMinimumHeight(result_->fontMetrics().height() * 2);
        layout->addWidget(result_);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        start_ = new QPushButton(action, this);
        start_->setObjectName("start");
        start_->setEnabled(current >= 0);
        start_->setDefault(true);
        close_ = new QPushButton("Close", this);
        close_->setObjectName("close");
        buttons->addWidget(start_);
        buttons->addWidget(close_);
        layout->addLayout(buttons);
        // The two lambdas have different types, so both are wrapped in std::function for the
        // conditional. full_ is read at the click and exists only in the erase dialog.
        QObject::connect(start_, &QPushButton::clicked, this, [this, erase] {
            Run(erase ? std::function<int32_t()>([this] { return EraseMedium(full_->isChecked()); })
                      : std::function<int32_t()>([] { return Burn(); }));
        });
        QObject::connect(close_, &QPushButton::clicked, this, [this] { done(Accepted); });
    }

    int32_t code() const { return code_; }

    // Escape arrives here, and is ignored during a job because the job still uses this dialog.
    void reject() override {
        if (!running_) QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* e) override {
        if (running_)
            e->ignore();
        else
            QDialog::closeEvent(e);
    }

private:
    // The start button is not enabled again, so each dialog runs at most one job; another needs a
    // new dialog.
    void Run(const std::function<int32_t()>& job) {
        running_ = true;
        for (QWidget* w :
             {static_cast<QWidget*>(start_), static_cast<QWidget*>(close_), static_cast<QWidget*>(writer_)})
            w->setEnabled(false);
        // Both pointers are null in the burn dialog.
        if (quick_) quick_->setEnabled(false), full_->setEnabled(false);
        result_->setText("Working...");
        SetProgressHook([this](float percent, double bytes) {
            progress_->setValue(int(percent));
            // Format 'f' with no decimals writes plain digits, such as 1048576, where the default
            // could switch to an exponent.
            bytes_->setText(QString("Bytes written: %1").arg(bytes, 0, 'f', 0));
        });
        code_ = job();
        // The hook holds this dialog's pointer, so it is removed before the dialog can be
        // destroyed.
        SetProgressHook(nullptr);
        result_->setText(QString::fromStdString(CodeText(code_)));
        running_ = false;
        close_->setEnabled(true);
        close_->setDefault(true);
        close_->setFocus();
    }

    QComboBox* writer_ = nullptr;
    QRadioButton* quick_ = nullptr;
    QRadioButton* full_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* bytes_ = nullptr;
    QLabel* result_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* close_ = nullptr;
    bool running_ = false;
    int32_t code_ = BS_ERR_CANCELLED;
};

int32_t RunJob(JobDialog& dlg) {
    dlg.exec();
    return dlg.code();
}

} // namespace

void WaitHandlingEvents() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

int32_t RunBurnDialog(QWidget* parent) {
    JobDialog dlg(parent, "Burn", "Burn", false);
    return RunJob(dlg);
}

// A null caption becomes an empty window title.
int32_t RunEraseDialog(const char* caption, QWidget* parent) {
    JobDialog dlg(parent, QString::fromUtf8(caption ? caption : ""), "Erase", true);
    return RunJob(dlg);
}

void InstallToolkitDialogs() {
    DialogUi ui;
    // The active window is looked up when the dialog opens, not when the hook is installed.
    ui.burn = [] { return RunBurnDialog(QApplication::activeWindow()); };
    ui.erase = [](const char* caption) { return RunEraseDialog(caption, QApplication::activeWindow()); };
    SetDialogUi(std::move(ui));
    SetWaitHook(&WaitHandlingEvents);
}

// Without these functions BurnDialog goes straight to Burn and EraseDialog to a quick erase,
// unless a dialog hook declines.
void RemoveToolkitDialogs() {
    SetDialogUi({});
    SetWaitHook(nullptr);
}

} // namespace hv::burn
