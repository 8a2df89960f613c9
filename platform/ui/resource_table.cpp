/*
 * Collects resource entries in memory and hands them over as one table, with pictures first
 * encoded as PNG into strings the builder owns. Registration comes last because the table points
 * into the entry vector, which a later addition could reallocate.
 */
#include "platform/ui/resource_table.h"

#include "platform/ui/resource_modules.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace hv::ui {

void ResourceTableBuilder::Add(uint16_t type, uint32_t id, const void* data, uint32_t size, int16_t hot_x,
                               int16_t hot_y) {
    entries_.push_back(HvResourceEntry{type, 0, id, nullptr, data, size, hot_x, hot_y});
}

void ResourceTableBuilder::AddImage(uint16_t type, uint32_t id, const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    images_.push_back(bytes.toStdString());
    // Points into the stored string, since the local byte array dies on return.
    Add(type, id, images_.back().data(), static_cast<uint32_t>(images_.back().size()));
}

HINSTANCE ResourceTableBuilder::Register(const std::string& path) {
    table_ = HvResourceTable{HV_RESOURCE_MAGIC, 1, static_cast<uint32_t>(entries_.size()), entries_.data()};
    return RegisterResourceTable(&table_, path);
}

} // namespace hv::ui
