/*
 * Builds a modal Qt dialog for each secret request and hands back what was typed as UTF-8 bytes.
 * The two text functions turn the request's kind, name and flags into the prompt and an optional
 * warning, and the dialog function lays both out around a masked entry.
 */
#include "certificates/secret_prompt.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <openssl/crypto.h>

std::string SecretPromptText(const hv::certstore::SecretRequest& request) {
    // Any kind other than a key passphrase gets the PIN wording.
    if (request.kind == hv::certstore::SecretRequest::kKeyPassphrase)
        return "Enter the password that protects the private key of \"" + request.name + "\":";
    return "Enter the PIN of the smartcard or token \"" + request.name + "\":";
}

std::string SecretPromptWarning(const hv::certstore::SecretRequest& request) {
    if (request.kind != hv::certstore::SecretRequest::kTokenPin) return {};
    // Tested before the low-count flag, so a request carrying both flags shows the stronger
    // warning.
    if (request.flags & hv::certstore::kPinFinalTry)
        return "Warning: this is the last try. One more wrong PIN locks the smartcard.";
    if (request.flags & hv::certstore::kPinCountLow)
        return "Warning: a wrong PIN was entered before. Too many wrong PINs lock the smartcard.";
    return {};
}

bool AskForSecretInDialog(const hv::certstore::SecretRequest& request, std::string& secret) {
    // The cast also fails for a plain QCoreApplication, which cannot show widgets; the caller's
    // text is then untouched.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName("SecretPrompt");
    const bool pin = request.kind == hv::certstore::SecretRequest::kTokenPin;
    dialog.setWindowTitle(pin ? "Smartcard PIN" : "Private Key Password");
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QString::fromStdString(SecretPromptText(request)), &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    // The dialog owns its child widgets and lives until the function returns, so the entry can
    // still be read after exec() ends.
    auto* entry = new QLineEdit(&dialog);
    entry->setObjectName("Secret");
    entry->setEchoMode(QLineEdit::Password);
    layout->addWidget(entry);
    const std::string warningText = SecretPromptWarning(request);
    if (!warningText.empty()) {
        auto* warning = new QLabel(QString::fromStdString(warningText), &dialog);
        warning->setObjectName("Warning");
        warning->setWordWrap(true);
        warning->setStyleSheet("color: #b00000;");
        layout->addWidget(warning);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.setMinimumWidth(360);

    const bool ok = dialog.exec() == QDialog::Accepted;
    QString text = entry->text();
    QByteArray bytes = text.toUtf8();
    // Copied before the byte buffer is wiped below. The size counts bytes, not characters: "é1"
    // gives 3. On Cancel the caller's string keeps its old content.
    if (ok) secret.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    // Unlike a plain memset on a buffer about to die, this call is not optimised away.
    OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    text.fill(QChar(0));
    entry->setText(QString(entry->text().size(), QChar(0)));
    entry->clear();
    return ok;
}
