// The resource libraries as built: each resource is there once. A second entry of the same
// type and number would be found or hidden depending on the table's order, so a dialog could
// show another part's picture or template without any test of that dialog noticing.
#include "platform/ui/resource_abi.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

TEST(ResourceTables, EveryTypeAndNumberOrNameIsThereOnce) {
    for (const char* library : {"libHVRes.so", "libBVAddRes.so"}) {
        SCOPED_TRACE(library);
        const std::string path = std::string(HV_BINARY_DIR) + "/bin/" + library;
        void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        auto get = reinterpret_cast<HvGetResourceTableFn>(dlsym(dl, "HvGetResourceTable"));
        ASSERT_NE(get, nullptr);
        const HvResourceTable* table = get();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->magic, HV_RESOURCE_MAGIC);
        EXPECT_GT(table->count, 0u);
        std::map<std::pair<unsigned, std::string>, int> seen;
        for (uint32_t i = 0; i < table->count; ++i) {
            const HvResourceEntry& e = table->entries[i];
            const std::string key = e.name ? std::string("name ") + e.name : std::to_string(e.id);
            ++seen[{e.type, key}];
        }
        for (const auto& [key, count] : seen)
            EXPECT_EQ(count, 1) << "type " << key.first << " " << key.second;
        dlclose(dl);
    }
}

} // namespace
