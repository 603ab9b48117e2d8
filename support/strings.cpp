// Bounded UCS-2 and ASCII string routines (to be written).
#include "strings.h"
