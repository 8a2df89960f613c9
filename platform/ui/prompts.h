// The class library's own prompt strings by number: what data exchange shows for a field
// it cannot read.
#pragma once

#include "platform/win32/win32.h"

#define AFX_IDP_PARSE_INT 0xF110
#define AFX_IDP_PARSE_REAL 0xF111
#define AFX_IDP_PARSE_UINT 0xF117

namespace hv::ui {
// The prompt's text; "" for a number that is none of them.
const char* PromptText(UINT id);
} // namespace hv::ui
