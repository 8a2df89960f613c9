// A resource module a program builds at run time (its texts, templates and drawn pictures),
// registered once under a path, for programs that ship no resource library of their own.
#pragma once

#include "platform/ui/resource_abi.h"
#include "platform/win32/win32.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class QImage;

namespace hv::ui {
// The builder keeps the pictures' bytes; the data added by address must live as long as the
// module, and so must the builder.
class ResourceTableBuilder {
public:
    // A cursor's hot spot (hot_x, hot_y) is the point of its image that clicks.
    void Add(uint16_t type, uint32_t id, const void* data, uint32_t size, int16_t hot_x = 0, int16_t hot_y = 0);
    // Adds the image as PNG bytes (RT_ICON, RT_BITMAP, RT_CURSOR).
    void AddImage(uint16_t type, uint32_t id, const QImage& image);
    // Registers what was added (RegisterResourceTable); nothing may be added afterwards.
    HINSTANCE Register(const std::string& path);

private:
    std::deque<std::string> images_; // stable addresses for the entries
    std::vector<HvResourceEntry> entries_;
    HvResourceTable table_{};
};
} // namespace hv::ui
