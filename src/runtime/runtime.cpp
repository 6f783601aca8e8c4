// FIXME: placeholder so the tree links until the pools land.
#include "runtime/runtime.h"
