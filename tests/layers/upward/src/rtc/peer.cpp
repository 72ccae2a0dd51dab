#include "e2e/keys.h"
