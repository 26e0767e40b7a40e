#pragma once

#include <QLoggingCategory>

// Diagnostics of the communication components ("brantle.comm"): failures the
// components get past without an event of their own, such as a connection
// option the system refused. They never change behaviour.
Q_DECLARE_LOGGING_CATEGORY(lcComm)
