/*
 * Gives the window one shared set of button looks and label texts, each an inline constant, so
 * that all source files including the header use the same object and no separate definition is
 * needed.
 */
#pragma once
// Style sheets and texts the pulse test window's pages and operations share.

#include <QString>

namespace pulse_style {

// These sheets hold bare declarations without a selector, so Qt applies them to the widget they
// are set on and to its children.
inline const QString RUN_GREEN = QStringLiteral("background-color: #4CAF50; color: white; font-size: 15px; font-weight: bold;");
inline const QString RUN_RED = QStringLiteral("background-color: #f44336; color: white; font-size: 15px; font-weight: bold;");
inline const QString RUN_ORANGE = QStringLiteral("background-color: #FF9800; color: white; font-size: 15px; font-weight: bold;");
inline const QString RUN_GREY = QStringLiteral("background-color: #BDBDBD; color: white; font-size: 15px; font-weight: bold;");
inline const QString APPLY = QStringLiteral("background-color: #4CAF50; color: white; font-size: 14px; font-weight: bold;");
inline const QString READ = QStringLiteral("background-color: #2196F3; color: white; font-size: 14px; font-weight: bold;");
inline const QString BIAS_OFF_STYLE = QStringLiteral("background-color: #757575; color: white; font-weight: bold;");
inline const QString BIAS_ON_STYLE = QStringLiteral("background-color: #f44336; color: white; font-weight: bold;");
inline const QString BIAS_OFF = QStringLiteral("5V: 关");
inline const QString BIAS_ON = QStringLiteral("5V: 开");

}  // namespace pulse_style
