/*
 * Passes the panel's trace lines to a Qt logging category; the "%s" format keeps percent signs in
 * them literal.
 */
#include "control_panel/qt/trace_category.h"

#include "control_panel/panel/trace.h"

namespace kelvo::qt {

Q_LOGGING_CATEGORY(panelTrace, "kelvo.panel", QtInfoMsg)

namespace {

void TraceToCategory(const char* line) { qCDebug(panelTrace, "%s", line); }

}  // namespace

void InstallTraceCategory() { panel::SetTraceSink(&TraceToCategory); }

}  // namespace kelvo::qt
