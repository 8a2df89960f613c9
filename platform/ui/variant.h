// The UI layer's automation value lives beside the COM scalars (the page model needs it
// without Qt).
#pragma once

#include "platform/win32/variant.h"
