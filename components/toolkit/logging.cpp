/*
 * Defines the toolkit's logging category, which the header declares for other units.
 */
#include "toolkit/logging.h"

Q_LOGGING_CATEGORY(lcToolkit, "brantle.toolkit")
