#pragma once

#include <QLoggingCategory>

// Diagnostics of the application info ("brantle.appinfo"): a version block
// or a stored window placement that could not be read and was replaced by
// defaults. They never change behaviour.
Q_DECLARE_LOGGING_CATEGORY(lcAppInfo)
