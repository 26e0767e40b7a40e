#pragma once

#include <QLoggingCategory>

// Diagnostics of the program itself ("brantle.app"): failures it gets past
// without a terminal line. They never change behaviour.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
