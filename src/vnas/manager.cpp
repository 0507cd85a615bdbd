#include "vnas/vnas.h"
