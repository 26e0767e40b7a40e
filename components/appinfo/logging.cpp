/*
 * Defines the lcAppInfo logging category that the header declares.
 */
#include "appinfo/logging.h"

Q_LOGGING_CATEGORY(lcAppInfo, "brantle.appinfo")
