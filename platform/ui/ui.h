// The class-library stand-in on Qt 6 Widgets, in one include.
#pragma once

#include "platform/ui/app.h"
#include "platform/ui/archive.h"
#include "platform/ui/cstring.h"
#include "platform/ui/gdi.h"
#include "platform/ui/html_host.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/resources.h"
#include "platform/ui/variant.h"
#include "platform/ui/win_types.h"
#include "platform/ui/wnd.h"
