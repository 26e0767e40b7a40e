#include "utils/lum_utils.h"
