#pragma once
// The control panel's debug trace as the Qt logging category "kelvo.panel",
// off unless enabled (QT_LOGGING_RULES="kelvo.panel.debug=true").
#include <QLoggingCategory>

namespace kelvo::qt {

Q_DECLARE_LOGGING_CATEGORY(panelTrace)

// Routes the panel's trace lines to the category.
void InstallTraceCategory();

}  // namespace kelvo::qt
