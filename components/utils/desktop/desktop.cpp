#include "utils/desktop/desktop.h"
