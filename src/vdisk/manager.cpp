#include "vdisk/vdisk.h"
