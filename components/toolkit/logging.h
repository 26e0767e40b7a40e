#pragma once

#include <QLoggingCategory>

// Diagnostics of the component layer ("brantle.toolkit"): stored values that
// could not be applied and the like. They never change behaviour.
Q_DECLARE_LOGGING_CATEGORY(lcToolkit)
