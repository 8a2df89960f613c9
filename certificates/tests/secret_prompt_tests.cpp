// The suite's PIN and passphrase dialog, driven headless.
#include "certificates/secret_prompt.h"

#include "platform/ui/testing/ui_testing.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace {
using hv::certstore::SecretRequest;
using hv::ui::testing::WhenModal;

// A token PIN request; `flags` carries the kPin bits that choose the warning line, and 0 asks for
// none.
SecretRequest Pin(unsigned flags = 0) {
    SecretRequest r;
    r.kind = SecretRequest::kTokenPin;
    r.name = "HV Test Token";
    r.flags = flags;
    return r;
}

TEST(SecretPrompt, OkHandsTheTypedSecretOver) {
    // The handler is set up before the dialog is asked for, because AskForSecretInDialog does not
    // return until the dialog closes. The handler therefore has to accept or reject it.
    WhenModal("secret-prompt-pin", [](QWidget* w) {
        auto* entry = w->findChild<QLineEdit*>("Secret");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
        // Without a PIN flag the warning label is not created at all, rather than left empty.
        EXPECT_EQ(w->findChild<QLabel*>("Warning"), nullptr);
        entry->setText("4711");
        static_cast<QDialog*>(w)->accept();
    });
    std::string secret;
    EXPECT_TRUE(AskForSecretInDialog(Pin(), secret));
    EXPECT_EQ(secret, "4711");
}

TEST(SecretPrompt, CancelGivesNothing) {
    WhenModal("secret-prompt-passphrase", [](QWidget* w) {
        // Text is typed before cancelling to show that it is dropped and does not reach the
        // caller.
        w->findChild<QLineEdit*>("Secret")->setText("typed");
        static_cast<QDialog*>(w)->reject();
    });
    SecretRequest r;
    r.kind = SecretRequest::kKeyPassphrase;
    r.name = "Key Holder";
    // A preset value shows that a cancelled dialog leaves the caller's string untouched.
    std::string secret = "unchanged";
    EXPECT_FALSE(AskForSecretInDialog(r, secret));
    EXPECT_EQ(secret, "unchanged");
    EXPECT_NE(SecretPromptText(r).find("Key Holder"), std::string::npos);
}

TEST(SecretPrompt, AWarningLineForALowCountOrTheFinalTry) {
    struct Case {
        unsigned flags;
        const char* screenshot;
        const char* expected;
    };
    // The second case sets both flags and expects the final-try text, so that warning takes
    // precedence over the low count.
    for (const Case& c :
         {Case{hv::certstore::kPinCountLow, "secret-prompt-count-low", "a wrong PIN was entered"},
          Case{hv::certstore::kPinFinalTry | hv::certstore::kPinCountLow, "secret-prompt-final-try",
               "last try"}}) {
        // Stays empty when there is no warning label, so the search below fails and prints what
        // was shown.
        std::string shown;
        WhenModal(c.screenshot, [&](QWidget* w) {
            auto* warning = w->findChild<QLabel*>("Warning");
            if (warning) shown = warning->text().toStdString();
            static_cast<QDialog*>(w)->reject();
        });
        std::string secret;
        EXPECT_FALSE(AskForSecretInDialog(Pin(c.flags), secret));
        EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
    }
    SecretRequest passphrase;
    passphrase.kind = SecretRequest::kKeyPassphrase;
    // The final-try flag is set on purpose: for a passphrase it has no effect on the warning.
    passphrase.flags = hv::certstore::kPinFinalTry;
    EXPECT_EQ(SecretPromptWarning(passphrase), "") << "key files have no PIN count";
}

} // namespace
