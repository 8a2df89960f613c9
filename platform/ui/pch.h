// Precompiled headers of the Qt-heavy targets.
#pragma once
#include <QtCore>
#include <QtGui>
#include <QtWidgets>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
