// Precompiled headers of the Qt-heavy targets: the Qt classes most files use, not whole
// modules (a module-wide header makes every file slower to compile than no header).
#pragma once
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
