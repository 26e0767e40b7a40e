/*
 * Defines the lcComm logging category under the name brantle.comm.
 */
#include "comm/logging.h"

Q_LOGGING_CATEGORY(lcComm, "brantle.comm")
