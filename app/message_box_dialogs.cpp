#include "message_box_dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

// Stays until the result arrives: Escape and the title bar's close button
// are refused; only finish() takes it down.
class ProgressDialog final : public QDialog {
public:
    ProgressDialog(QWidget* parent, const QString& title) : QDialog(parent) {
        setWindowTitle(title);
        setModal(true);
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint & ~Qt::WindowContextHelpButtonHint);
        auto* bar = new QProgressBar(this);
        bar->setRange(0, 0);
        bar->setAccessibleName(title);
        bar->setTextVisible(false);
        bar->setMinimumWidth(280);
        auto* box = new QVBoxLayout(this);
        box->addWidget(bar);
    }

    void finish() {
        finishing_ = true;
        close();
    }

    void reject() override {
        if (finishing_) QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (finishing_)
            QDialog::closeEvent(event);
        else
            event->ignore();
    }

private:
    bool finishing_ = false;
};

void showBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    // Enter and Escape both dismiss it, wherever the focus stands.
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    // The text carries the server's words and error texts: markup in it
    // must not be acted on (a link opened, an image file read).
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    box->show();
}

}  // namespace

void MessageBoxDialogs::error(QWidget* parent, const QString& text) {
    showBox(QMessageBox::Critical, parent, u"Erro"_s, text);
}

void MessageBoxDialogs::info(QWidget* parent, const QString& title, const QString& text) {
    showBox(QMessageBox::Information, parent, title, text);
}

std::function<void()> MessageBoxDialogs::progress(QWidget* parent, const QString& title) {
    QPointer<ProgressDialog> dialog = new ProgressDialog(parent, title);
    dialog->show();
    return [dialog] {
        if (dialog) dialog->finish();
    };
}

void MessageBoxDialogs::confirm(QWidget* parent, const QString& title, const QString& text,
                                std::function<void()> onYes) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    QObject::connect(box, &QMessageBox::finished, box, [onYes = std::move(onYes)](int result) {
        if (result == QMessageBox::Yes) onYes();
    });
    box->show();
}

void MessageBoxDialogs::chooseFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                                   std::function<void(const QString&)> onChosen) {
    auto* dialog = new QFileDialog(parent, title, folder, filter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [onChosen = std::move(onChosen)](const QString& file) { onChosen(file); });
    dialog->open();
}

void MessageBoxDialogs::attention(QWidget& window) {
    QApplication::alert(&window, 0);
}

void MessageBoxDialogs::notify(QSystemTrayIcon& tray, const QString& title, const QString& text, NotifyIcon icon) {
    switch (icon) {
        case NotifyIcon::Program:
            tray.showMessage(title, text, tray.icon());
            break;
        case NotifyIcon::Information:
            tray.showMessage(title, text, QSystemTrayIcon::Information);
            break;
        case NotifyIcon::Warning:
            tray.showMessage(title, text, QSystemTrayIcon::Warning);
            break;
    }
}

}  // namespace tessaly::app
