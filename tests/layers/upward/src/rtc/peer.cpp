#include "signaling/client.h"
