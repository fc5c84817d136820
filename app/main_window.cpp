/*
 * Passes each close event to the installed handler, or to QMainWindow without one.
 */
#include "main_window.h"

#include <QCloseEvent>

namespace tessaly::app {

MainWindow::MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closeHandler_)
        closeHandler_(event);
    else
        QMainWindow::closeEvent(event);
}

}  // namespace tessaly::app
